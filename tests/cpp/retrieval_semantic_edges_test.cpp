/*
 * Tests the semantic search over causal edges: how entity words are pulled from text, how they
 * raise the cosine score, and what a search leaves behind in the store. Edges are recorded and
 * given hand-made vectors, so the expected scores can be worked out on paper. A search reads the
 * stored vectors, boosts edges whose words match the query, and queues an access count for the
 * hits it returns. That queue is written out when conn() is called, so the tests call it before
 * reading counts from SQL.
 */
#include "corelib/retrieval/semantic_edges.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "corelib/store/vectors.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/support/scoped_env.h"

using namespace qv;
using namespace qv::testing_causal;
using qv::testing::ScopedEnv;

namespace {

// Recording comes first because the embedding is stored under the new edge's id. Vectors may have
// any length, which lets a test mix dimensions.
int64_t edge_with_vector(const store::CausalStore& s, const std::string& d, const std::string& o,
                         const std::vector<float>& v, std::optional<std::string> tag = std::nullopt) {
    const auto rec = record(s, decision(d, o, "neutral", std::move(tag)));
    auto st = store::upsert_edge_embedding(s, rec.edge_id, "shared", v);
    EXPECT_TRUE(st.ok()) << st.error().to_string();
    return rec.edge_id;
}

std::vector<int64_t> ids_of(const std::vector<retrieval::ScoredEdge>& hits) {
    std::vector<int64_t> out;
    for (const auto& h : hits) out.push_back(h.edge.id);
    return out;
}

}  // namespace

TEST(RetrievalSemanticEdges, EntityWords) {
    // A capitalised word counts unless it opens the text or a sentence or follows a quote mark.
    // Results are lowercased, lose a final 's but keep an inner apostrophe, and keep repeats. Day
    // and month names, "I" and single letters are dropped, and leading digits are cut, so "3Com"
    // gives "com".
    const struct {
        const char* text;
        std::vector<std::string> want;
    } cases[] = {
        {"Redis is down", {}},
        {"we moved to Redis.", {"redis"}},
        {"fixed it. Redis works", {}},
        {"fixed it!\n  Redis works", {}},
        {"the log said \u201CKafka\u201D is slow", {}},
        {"the log said \"Kafka\" is slow", {}},
        {"ask Alice's fix", {"alice"}},
        {"ask O'Brien", {"o'brien"}},
        {"meet on Monday in May, I said", {}},
        {"please Deploy API now", {"deploy", "api"}},
        {"compare Postgres with Postgres", {"postgres", "postgres"}},
        {"bought 3Com gear", {"com"}},
        {"a X marks it", {}},
        {"", {}},
        {"   Leading blanks only", {}},
        {"all lowercase words here", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(retrieval::extract_entities(c.text), c.want) << c.text;
}

TEST(RetrievalSemanticEdges, RanksByBoostedCosine) {
    // The variable is unset for the whole test, so searches outside the boost loop use the default
    // boost whatever the caller's environment holds.
    ScopedEnv env{{"QUORVEL_ENTITY_BOOST", std::nullopt}};
    auto s = open_mem();
    const int64_t near = edge_with_vector(s, "tuned the cache", "latency dropped", {1, 0});
    const int64_t named = edge_with_vector(s, "moved queue to Kafka", "lag vanished", {0.6f, 0.8f});
    const int64_t other_dim = edge_with_vector(s, "other model", "three dims", {1, 0, 0});
    edge_with_vector(s, "tagged one", "kept apart", {1, 0}, "ops");
    // The row is inserted by hand because its blob has 5 bytes, which cannot be a whole number of
    // 4-byte floats.
    const int64_t bad_blob = record(s, decision("broken blob", "skipped")).edge_id;
    exec(s, "INSERT INTO edge_embeddings (edge_id, model, vector, created_at) VALUES (" + std::to_string(bad_blob) +
                ", 'shared', x'0102030405', 0)");

    const std::vector<float> q = {1, 0};
    // The stored values are floats, so the expected cosine starts from 0.6f and 0.8f widened to
    // double; plain 0.6 would differ in the last digits.
    const double cos_named =
        static_cast<double>(0.6f) / std::sqrt(static_cast<double>(0.6f) * 0.6f + static_cast<double>(0.8f) * 0.8f);
    // No entity in the query: plain cosine; without a tag every tag is read.
    auto plain = retrieval::search_edges_semantic(s, q, "how do we speed things up", std::nullopt, 10);
    ASSERT_TRUE(plain.ok()) << plain.error().to_string();
    ASSERT_EQ(plain->size(), 4u);  // the malformed blob is skipped
    // The edge tagged "ops" has the same vector and the same score of 1, so this also checks that
    // ties keep recording order. That edge takes index 1 and the Kafka edge index 2.
    EXPECT_EQ(plain->front().edge.id, near);
    EXPECT_DOUBLE_EQ((*plain)[2].score, cos_named);
    EXPECT_EQ((*plain)[2].edge.id, named);
    EXPECT_EQ(plain->back().edge.id, other_dim);
    // A vector of another dimension still appears in the result, with score 0.
    EXPECT_EQ(plain->back().score, 0.0);

    struct Case {
        std::optional<std::string> boost;
        double want_named;  // score of the Kafka edge for a query naming Kafka twice
    };
    // The factor is 1 + boost * matches, and the repeated Kafka counts as two matches. The default
    // of 0.5 gives 1 + 0.5 * 2 = 2, 1.5 gives 4 and -0.25 gives 0.5. Text that does not parse,
    // including " 1" with its leading blank, falls back to the default.
    const Case cases[] = {
        {std::nullopt, cos_named * 2.0}, {"0", cos_named},         {"abc", cos_named * 2.0},
        {" 1", cos_named * 2.0},         {"1.5", cos_named * 4.0}, {"-0.25", cos_named * 0.5},
    };
    for (const auto& c : cases) {
        // Only the environment changes between rounds, so the boost must be read afresh for each
        // search.
        ScopedEnv b{{"QUORVEL_ENTITY_BOOST", c.boost}};
        auto r = retrieval::search_edges_semantic(s, q, "compare Kafka with Kafka", std::nullopt, 10);
        ASSERT_TRUE(r.ok());
        // No expected score is negative, so -1 makes the check fail if the edge is absent from the
        // hits.
        double got = -1;
        for (const auto& h : *r) {
            if (h.edge.id == named) got = h.score;
        }
        EXPECT_NEAR(got, c.want_named, 1e-12) << c.boost.value_or("<unset>");
    }

    auto tagged = retrieval::search_edges_semantic(s, q, "", std::string("ops"), 10);
    ASSERT_TRUE(tagged.ok());
    ASSERT_EQ(tagged->size(), 1u);
    EXPECT_EQ(tagged->front().edge.task_tag, std::optional<std::string>("ops"));
}

TEST(RetrievalSemanticEdges, LimitsTiesAndAccessQueue) {
    auto s = open_mem();
    std::vector<int64_t> ids;
    // Identical vectors give identical scores, which leaves only read order to decide who makes
    // the limit.
    for (int i = 0; i < 4; ++i) ids.push_back(edge_with_vector(s, "d" + std::to_string(i), "o", {1, 1}));
    (void)s.conn();  // drain whatever recording queued

    auto none = retrieval::search_edges_semantic(s, std::vector<float>{1, 1}, "", std::nullopt, 0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(s.pending_access_count(), 0u);
    // Entity words in the query take the bounded path; a zero limit still keeps nothing.
    auto none_named = retrieval::search_edges_semantic(s, std::vector<float>{1, 1}, "we use Redis", std::nullopt, 0);
    ASSERT_TRUE(none_named.ok());
    EXPECT_TRUE(none_named->empty());
    EXPECT_EQ(s.pending_access_count(), 0u);

    // Empty query vector: every score 0, read order kept.
    auto zero = retrieval::search_edges_semantic(s, std::vector<float>{}, "", std::nullopt, 2);
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(ids_of(*zero), (std::vector<int64_t>{ids[0], ids[1]}));
    // Two of four edges were returned, and only those two are queued for counting.
    EXPECT_EQ(s.pending_access_count(), 2u);
    (void)s.conn();
    // The total of 2 also shows that recording the edges left their counts at 0.
    EXPECT_EQ(scalar(s, "SELECT SUM(access_count) FROM causal_edges"), 2);
}

TEST(RetrievalSemanticEdges, FullEntityCacheIsEmptiedWhole) {
    auto s = open_mem();
    const int64_t id = edge_with_vector(s, "moved to Redis", "faster", {1});
    // All filler entries share one empty word list, and their ids start at a million to stay clear
    // of the real edge's id.
    auto words = std::make_shared<const std::vector<std::string>>();
    for (int64_t i = 0; i < static_cast<int64_t>(store::ENTITY_CACHE_CAPACITY); ++i) {
        s.cache_entities(1'000'000 + i, words);
    }
    ASSERT_EQ(s.entity_cache_size(), store::ENTITY_CACHE_CAPACITY);
    auto r = retrieval::search_edges_semantic(s, std::vector<float>{1}, "ask about Redis", std::nullopt, 5);
    ASSERT_TRUE(r.ok());
    // The cache is full when the search needs room for the Redis edge, so every filler goes and
    // that one entry remains.
    EXPECT_EQ(s.entity_cache_size(), 1u);
    ASSERT_NE(s.cached_entities(id), nullptr);
    EXPECT_EQ(*s.cached_entities(id), std::vector<std::string>{"redis"});
    ASSERT_EQ(r->size(), 1u);
    // The cosine of equal vectors is 1 and one word matches, so the default boost gives 1 + 0.5 *
    // 1 = 1.5.
    EXPECT_DOUBLE_EQ(r->front().score, 1.5);
}

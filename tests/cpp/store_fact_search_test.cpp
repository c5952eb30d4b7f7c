/*
 * Checks keyword and vector search over stored facts, giving each test its own in-memory store.
 * The fixture's fact and vec helpers write rows, while bm25 and semantic run a search and reduce
 * the result to ids, or ids with scores, so a test can state the expected order as a plain list.
 * After a failed search both return an empty list, so the recorded test failure, not the list,
 * tells an error from a search without hits.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <string>
#include <vector>

#include "corelib/store/fact_search.h"
#include "corelib/util/clock.h"
#include "tests/cpp/store_rows_util.h"

namespace {

using namespace qv;
using namespace qv::testing_rows;
using Ids = std::vector<int64_t>;
using Vec = std::vector<float>;

struct StoreFactSearch : ::testing::Test {
    store::CausalStore s = open_mem();
    // The clock is set through a free function, not on the store, so a time left set would carry
    // over into later tests.
    void TearDown() override { clock::reset_now(); }

    int64_t fact(const std::string& key, const std::string& value, const char* scope = "user") {
        auto r = store::upsert_fact(s, key, value, scope, "agent", 0.8);
        // ASSERT macros need a void function, so a failed write is recorded here and the test goes
        // on with -1 as the id.
        if (!r.ok()) {
            ADD_FAILURE() << r.error().to_string();
            return -1;
        }
        return *r;
    }
    Ids bm25(std::string_view query, std::optional<std::string_view> scope = std::nullopt, uint64_t limit = 10) {
        auto r = store::search_facts_bm25(s, query, scope, limit);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        Ids ids;
        if (r.ok())
            for (const auto& f : *r) ids.push_back(f.id);
        return ids;
    }
    std::vector<std::pair<int64_t, double>> semantic(const Vec& q, std::optional<std::string_view> scope = std::nullopt,
                                                     uint64_t limit = 10) {
        auto r = store::search_facts_semantic(s, q, scope, limit);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        std::vector<std::pair<int64_t, double>> out;
        if (r.ok())
            for (const auto& h : *r) out.emplace_back(h.fact.id, h.score);
        return out;
    }
    // A failing ASSERT returns from this helper only; the calling test runs on.
    void vec(int64_t id, const Vec& v) { ASSERT_TRUE(store::upsert_fact_embedding(s, id, "m", v).ok()); }
};

TEST_F(StoreFactSearch, QueryWithoutTokensListsNewestFacts) {
    clock::set_now_for_tests(100);
    const int64_t a = fact("editor", "vim");
    clock::set_now_for_tests(200);
    const int64_t b = fact("shell", "zsh", "agent");
    clock::set_now_for_tests(300);
    const int64_t c = fact("theme", "dark");
    // Empty text, stop words alone and punctuation alone each leave no token, and all three must
    // take the same path: newest first, then scope and limit applied.
    for (const char* q : {"", "the of", "!!!"}) {
        EXPECT_EQ(bm25(q), (Ids{c, b, a})) << q;
        EXPECT_EQ(bm25(q, "user"), (Ids{c, a})) << q;
        EXPECT_EQ(bm25(q, std::nullopt, 2), (Ids{c, b})) << q;
        EXPECT_TRUE(bm25(q, std::nullopt, 0).empty()) << q;
    }
}

TEST_F(StoreFactSearch, KeywordRanking) {
    const int64_t db = fact("database", "postgres on port 5432");
    const int64_t cache = fact("cache", "redis");
    const int64_t both = fact("stack", "postgres and redis");
    const int64_t other_scope = fact("database", "postgres", "agent");
    const int64_t retired = fact("old_database", "postgres 9");
    // The value is false when no live fact was retired, so this also proves that the setup took
    // effect.
    ASSERT_TRUE(store::invalidate_fact(s, retired).value());

    // The shorter document holding the token ranks first.
    EXPECT_EQ(bm25("postgres"), (Ids{other_scope, both, db}));
    EXPECT_EQ(bm25("postgres", "user"), (Ids{both, db}));
    // Within the scope only the stack fact holds both words, so it must come first before the
    // limit of 1 cuts the list.
    EXPECT_EQ(bm25("redis postgres", "user", 1), Ids{both});
    EXPECT_EQ(bm25("redis"), (Ids{cache, both}));
    EXPECT_TRUE(bm25("kubernetes").empty());
    EXPECT_TRUE(bm25("postgres", std::nullopt, 0).empty());
}

// The fact postings are asked once per distinct token, so a query of more
// tokens (repeats included) than a statement may bind is answered as any
// other: the token past the limit finds its fact, and the repeats still
// weigh in the ranking.
TEST_F(StoreFactSearch, TokensPastTheParameterLimitAreSearchedAsAnyOthers) {
    const int64_t redis = fact("cache", "redis");
    const int64_t boot = fact("boot", "faster boot");
    int limit = 0;
    {
        auto pc = s.conn();
        ASSERT_TRUE(pc.ok());
        // A new value of -1 makes sqlite3_limit report the current limit without changing it.
        limit = sqlite3_limit(pc->conn().raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    }
    // This gives limit + 1 tokens but only two distinct ones, with the fresh word placed last,
    // where a search that stopped at the limit would miss it.
    std::vector<std::string> tokens(static_cast<size_t>(limit), "redis");
    tokens.emplace_back("faster");
    auto past = store::search_facts_bm25_tokens(s, tokens, std::nullopt, 5);
    ASSERT_TRUE(past.ok()) << past.error().to_string();
    ASSERT_EQ(past->size(), 2u);
    EXPECT_EQ(past->front().id, redis);
    EXPECT_EQ(past->back().id, boot);
}

TEST_F(StoreFactSearch, EqualScoresOrderByIdText) {
    // Eight fillers take ids 1 to 8, so the two facts under test get 9 and 10, the first ids whose
    // text order differs from their numeric order.
    for (int i = 1; i <= 8; ++i) fact(fmt::format("filler{}", i), "x");
    const int64_t nine = fact("color", "blue", "user");
    // The same key and value in another scope is a separate fact with the same words, which makes
    // the scores tie.
    const int64_t ten = fact("color", "blue", "session");
    ASSERT_EQ(nine, 9);
    ASSERT_EQ(ten, 10);
    // As text "10" sorts before "9", so the tie puts the larger id first.
    EXPECT_EQ(bm25("blue"), (Ids{10, 9}));
}

TEST_F(StoreFactSearch, SemanticOrderAndDimensions) {
    const int64_t aligned = fact("a", "1");
    const int64_t partly = fact("b", "2");
    const int64_t other_dim = fact("c", "3");
    const int64_t opposite = fact("d", "4");
    const int64_t malformed = fact("e", "5");
    const int64_t other_scope = fact("f", "6", "agent");
    fact("g", "no vector");
    // The user-scope vectors are written in the reverse of the expected ranking, so a search
    // returning them in order of writing would fail.
    vec(opposite, {-1, 0});
    vec(other_dim, {1, 0, 0});
    vec(partly, {1, 1});
    vec(aligned, {2, 0});
    vec(other_scope, {1, 0});
    // The blob is 10 bytes long, not a whole number of 4-byte floats, so it is inserted with SQL
    // directly.
    exec(s, fmt::format("INSERT INTO agent_facts_embeddings (fact_id, model, vector, created_at) "
                        "VALUES ({}, 'm', X'00000000000000000000', 1)",
                        malformed));

    const auto hits = semantic({1, 0}, "user");
    // Six user facts exist; the one without a vector and the one with the malformed blob are left
    // out without failing the search.
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[0].first, aligned);
    EXPECT_NEAR(hits[0].second, 1.0, 1e-12);
    EXPECT_EQ(hits[1].first, partly);
    // The score is the cosine: {1,1} against {1,0} gives 1 / (sqrt(2) * 1) = sqrt(0.5), and {2,0}
    // above gives 2 / (2 * 1) = 1, so length does not count.
    EXPECT_NEAR(hits[1].second, std::sqrt(0.5), 1e-12);
    EXPECT_EQ(hits[2].first, other_dim);  // another length scores 0
    EXPECT_EQ(hits[2].second, 0.0);
    EXPECT_EQ(hits[3].first, opposite);
    EXPECT_NEAR(hits[3].second, -1.0, 1e-12);

    EXPECT_EQ(semantic({1, 0}).size(), 5u);  // every scope
    EXPECT_EQ(semantic({1, 0}, std::nullopt, 2).size(), 2u);
    EXPECT_TRUE(semantic({1, 0}, std::nullopt, 0).empty());

    // An empty query vector scores everything 0, in database order.
    const auto flat = semantic({}, "user", 3);
    ASSERT_EQ(flat.size(), 3u);
    for (const auto& [id, score] : flat) EXPECT_EQ(score, 0.0) << id;
}

}  // namespace

/*
 * Checks how stored decision edges are searched: by ranked tokens, by LIKE pattern, and by word
 * overlap with a query. Store-backed cases write edges through record into an in-memory store and
 * compare the ids it returned with the hits. Some searches also queue access counts, which the
 * next connection checkout writes to the rows, so a test checks out a connection first when it
 * wants to measure one search's queue. The overlap helpers work on edges built by hand and need no
 * store.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include <sqlite3.h>

#include "corelib/store/edge_search.h"
#include "corelib/tokens/tokenizer.h"
#include "tests/cpp/decision_util.h"

namespace {

using namespace qv;
using namespace qv::testing_causal;
using Tag = std::optional<std::string>;

std::vector<int64_t> ids_of(const std::vector<store::ScoredEdge>& hits) {
    std::vector<int64_t> ids;
    for (const auto& h : hits) ids.push_back(h.edge.id);
    return ids;
}

// The read itself checks out a connection, so counts queued before the call are already included
// in the result.
int64_t access_count(const store::CausalStore& s, int64_t id) {
    return scalar(s, fmt::format("SELECT access_count FROM causal_edges WHERE id = {}", id));
}

// With no usable token left there is nothing to rank, so the search falls back to the tag's live
// edges by falling confidence, each with score 0.
TEST(StoreEdgeSearch, QueryWithoutTokensQueuesOnlyReturnedEdges) {
    auto s = open_mem();
    std::vector<int64_t> by_conf;  // tag t, highest confidence first
    for (int i = 1; i <= 5; ++i)
        by_conf.insert(
            by_conf.begin(),
            record(s, decision(fmt::format("t decision {}", i), "done", std::nullopt, "t", i / 10.0)).edge_id);
    // This edge at 0.99 and the retired one at 0.95 outrank the five t edges at 0.1 to 0.5, so a
    // missing tag or validity filter would put them first.
    record(s, decision("u decision", "done", std::nullopt, "u", 0.99));
    ASSERT_TRUE(
        store::invalidate_edge(s, record(s, decision("t retired", "done", std::nullopt, "t", 0.95)).edge_id).ok());

    for (const char* q : {"", "?!...", "it is a", "Of The"}) {
        for (size_t limit : {0, 2, 10}) {
            ASSERT_TRUE(s.conn().ok());  // drains earlier queues
            auto hits = store::search_causal_bm25(s, Tag("t"), q, limit);
            ASSERT_TRUE(hits.ok()) << hits.error().to_string();
            // Limits 0, 2 and 10 give 0, 2 and 5, and the queue must grow by that number of
            // returned edges.
            const size_t n = std::min<size_t>(limit, 5);
            EXPECT_EQ(ids_of(*hits), std::vector<int64_t>(by_conf.begin(), by_conf.begin() + n)) << q << limit;
            for (const auto& h : *hits) EXPECT_EQ(h.score, 0.0);
            EXPECT_EQ(s.pending_access_count(), n) << q << limit;
        }
    }
    ASSERT_TRUE(s.conn().ok());
    auto hits = store::search_causal_bm25(s, std::nullopt, "", 1);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].edge.from_text, "u decision");  // all tags without a tag
}

// The postings are asked once per distinct token, so a query of more
// tokens (repeats included) than a statement may bind is answered as any
// other: the token past the limit finds its edge, and the repeats still
// weigh in the ranking.
TEST(StoreEdgeSearch, TokensPastTheParameterLimitAreSearchedAsAnyOthers) {
    auto s = open_mem();
    const int64_t cache = record(s, decision("warm the cache", "quick start")).edge_id;
    const int64_t boot = record(s, decision("tune the boot", "faster boot faster")).edge_id;
    int limit = 0;
    {
        auto pc = s.conn();
        ASSERT_TRUE(pc.ok());
        // A new value of -1 makes sqlite3_limit report the current limit without changing it.
        limit = sqlite3_limit(pc->conn().raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    }
    // The list holds limit + 1 tokens but two distinct ones. "cache" counts limit times against a
    // single "faster", so the cache edge leads; the short query below weighs "faster" twice and
    // "cache" once, which turns the order round.
    std::vector<std::string> tokens(static_cast<size_t>(limit), "cache");
    tokens.emplace_back("faster");
    auto past = store::search_causal_bm25_tokens(s, std::nullopt, tokens, 5);
    ASSERT_TRUE(past.ok()) << past.error().to_string();
    EXPECT_EQ(ids_of(*past), (std::vector<int64_t>{cache, boot}));
    std::vector<std::string> few = {"faster", "faster", "cache"};
    auto short_query = store::search_causal_bm25_tokens(s, std::nullopt, few, 5);
    ASSERT_TRUE(short_query.ok());
    EXPECT_EQ(ids_of(*short_query), (std::vector<int64_t>{boot, cache}));
}

// BM25 scores depend on the corpus they are computed over. With 3 to 900 matching chunks the
// search scores against the edges touching those chunks; with fewer or more it scores against all
// live edges. The sizes tried include both bounds and a neighbour outside each.
TEST(StoreEdgeSearch, ScoresComeFromCandidateEdgesOnlyBetween3And900Chunks) {
    for (int chunks : {1, 2, 3, 900, 901}) {
        auto s = open_mem();
        for (int i = 0; i < 6; ++i) record(s, decision(fmt::format("noise d{}", i), fmt::format("noise o{} words", i)));
        // Each pair adds two matching chunks, and an odd size adds one more through an edge whose
        // outcome does not match: 901 is 450 pairs plus that edge.
        for (int i = 0; i < chunks / 2; ++i)
            record(s, decision(fmt::format("zephyr d{}", i), fmt::format("zephyr o{}", i)));
        if (chunks % 2) record(s, decision("zephyr odd", "plain outcome"));

        auto live = store::live_edges(s);
        ASSERT_TRUE(live.ok());
        // Rebuilds the corpus the search is expected to use. For 3 chunks it holds the two zephyr
        // edges; for 2 it holds one zephyr edge and the six noise edges.
        std::vector<store::CausalEdge> loaded;
        const bool narrowed = chunks >= 3 && chunks <= 900;
        for (const auto& e : *live) {
            if (!narrowed || e.from_text.starts_with("zephyr") || e.to_text.starts_with("zephyr")) loaded.push_back(e);
        }
        const auto tokens = patterns::tokenizer::tokenize("zephyr", true);
        const auto want = bm25::score(store::edge_bm25_corpus(loaded), tokens, 2000);

        auto hits = store::search_causal_bm25(s, std::nullopt, "Zephyr!", 2000);
        ASSERT_TRUE(hits.ok()) << hits.error().to_string();
        ASSERT_EQ(hits->size(), want.size()) << chunks;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(std::to_string((*hits)[i].edge.id), want[i].first) << chunks;
            EXPECT_DOUBLE_EQ((*hits)[i].score, want[i].second) << chunks;
        }
        EXPECT_EQ(s.pending_access_count(), 0u);  // the ranked path queues nothing
        EXPECT_TRUE(store::search_causal_bm25(s, std::nullopt, "zephyr", 0)->empty());
    }
}

TEST(StoreEdgeSearch, RankedSearchFiltersAndOrder) {
    auto s = open_mem();
    // A chunk that is the outcome of one edge and the decision of another finds both.
    const auto a = record(s, decision("alpha start", "bridge point", std::nullopt, "t1"));
    const auto b = record(s, decision("bridge point", "omega end", std::nullopt, "t1"));
    const auto c = record(s, decision("gamma start", "delta end", std::nullopt, "t1"));
    // Matches two query words under the right tag, so only its invalidation keeps it out; the t2
    // edge matches as well and is held back by its tag alone.
    const auto retired = record(s, decision("bridge retired", "delta old", std::nullopt, "t1"));
    const auto other = record(s, decision("bridge elsewhere", "gamma other", std::nullopt, "t2"));
    ASSERT_TRUE(store::invalidate_edge(s, retired.edge_id).ok());

    auto hits = store::search_causal_bm25(s, Tag("t1"), "bridge gamma delta", 10);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    auto ids = ids_of(*hits);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int64_t>{a.edge_id, b.edge_id, c.edge_id}));
    for (const auto& h : *hits) {  // whole records, as the edge reader gives them
        const auto full = store::edge_by_id(s, h.edge.id);
        ASSERT_TRUE(full.ok() && full->has_value());
        const auto& e = **full;
        EXPECT_EQ(std::tie(h.edge.from_id, h.edge.from_text, h.edge.to_id, h.edge.to_text, h.edge.task_tag,
                           h.edge.discovered_at, h.edge.confidence),
                  std::tie(e.from_id, e.from_text, e.to_id, e.to_text, e.task_tag, e.discovered_at, e.confidence));
    }
    hits = store::search_causal_bm25(s, std::nullopt, "bridge", 10);
    ids = ids_of(*hits);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int64_t>{a.edge_id, b.edge_id, other.edge_id}));

    // Hits beyond one statement's worth of ids.
    auto big = open_mem();
    // The edges share one outcome chunk but each has its own decision chunk, and the limit of 5000
    // cuts nothing off.
    for (int i = 0; i < 1200; ++i) record(big, decision(fmt::format("common {}", i), "result"));
    hits = store::search_causal_bm25(big, std::nullopt, "common", 5000);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    EXPECT_EQ(hits->size(), 1200u);

    // Equal scores: the id text decides, so 10 comes before 9.
    auto t = open_mem();
    // Fillers take ids 1 to 8, which puts the twins at 9 and 10, the first neighbours whose order
    // as text differs from their order as numbers.
    for (int i = 1; i <= 8; ++i) record(t, decision(fmt::format("filler {}", i), "filler outcome"));
    EXPECT_EQ(record(t, decision("twin words", "twin result")).edge_id, 9);
    EXPECT_EQ(record(t, decision("twin words", "twin result")).edge_id, 10);
    hits = store::search_causal_bm25(t, std::nullopt, "twin", 10);
    EXPECT_EQ(ids_of(*hits), (std::vector<int64_t>{10, 9}));
}

// In a query, % and _ keep their LIKE meaning: "user_id" also finds "userXid", and "s%g" runs from
// the s of "Use" to the g of "sampling". Case is folded for ASCII letters only, so the two
// spellings of the umlaut stay apart. An empty or absent query returns all live edges.
TEST(StoreEdgeSearch, LikeSearchWildcardsAndCase) {
    auto s = open_mem();
    const char* texts[] = {"Use 50% sampling", "user_id index",           "userXid cache",
                           "Redis Cluster",    "\xC3\x84rger with cache", "\xC3\xA4rger small"};
    std::map<std::string, int64_t> id;
    // Confidence falls from 0.9 in steps of 0.1, so the array order is also the result order
    // expected in the cases.
    double conf = 0.9;
    for (const char* t : texts) {
        id[t] = record(s, decision(t, "n/a", std::nullopt, std::nullopt, conf)).edge_id;
        conf -= 0.1;
    }
    ASSERT_TRUE(store::invalidate_edge(s, record(s, decision("user_id retired", "n/a")).edge_id).ok());
    using Q = std::optional<std::string>;
    struct Case {
        Q query;
        std::vector<const char*> want;  // by confidence
    };
    const Case cases[] = {
        {"50%", {"Use 50% sampling"}},
        {"user_id", {"user_id index", "userXid cache"}},
        {"s%g", {"Use 50% sampling"}},
        {"redis CLUSTER", {"Redis Cluster"}},
        {"\xC3\xA4rger", {"\xC3\xA4rger small"}},
        {"", {texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]}},
        {std::nullopt, {texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(s.conn().ok());
        auto got = store::search_causal_like(s, std::nullopt, c.query);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        std::vector<int64_t> want;
        for (auto t : c.want) want.push_back(id[t]);
        std::vector<int64_t> ids;
        for (const auto& e : *got) ids.push_back(e.id);
        EXPECT_EQ(ids, want) << c.query.value_or("(none)");
        EXPECT_EQ(s.pending_access_count(), want.size());
    }
    // Every search checks out a connection, which counts what earlier ones queued.
    const int64_t before = access_count(s, id["userXid cache"]);
    auto found = store::search_causal_like(s, std::nullopt, Q("cache"));
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(access_count(s, id["userXid cache"]), before + 1);
    // Queued twice between two checkouts: counted once.
    const auto content = *store::read_content_id(s);
    store::queue_access_bumps(s, content, *found);
    store::queue_access_bumps(s, content, *found);
    EXPECT_EQ(access_count(s, id["userXid cache"]), before + 2);
}

TEST(StoreEdgeSearch, QueryOverlapRanking) {
    auto edge = [](int64_t id, std::string from, std::string to, double conf) {
        store::CausalEdge e;
        e.id = id;
        e.from_text = std::move(from);
        e.to_text = std::move(to);
        e.confidence = conf;
        return e;
    };
    const auto q = patterns::tokenizer::tokenize("cache cache redis", true);
    // The tokens keep both "cache" entries, so one matching word in the edge counts 2.
    EXPECT_EQ(store::query_overlap(edge(1, "warm the cache", "faster", 0.5), q), 2u);
    EXPECT_EQ(store::query_overlap(edge(1, "the", "of", 0.5), q), 0u);
    EXPECT_EQ(store::query_overlap(edge(1, "redis cache", "", 0.5), {}), 0u);

    std::vector<store::CausalEdge> out{edge(99, "already", "there", 0.1)};
    // Ranked edges are appended behind what out already holds, so 99 stays first. Overlap decides
    // before confidence: 3 and 2 both score 2 and are split by 0.7 against 0.5, while 1 scores 1
    // and comes last despite 0.9.
    store::rank_by_overlap({edge(1, "redis", "x", 0.9), edge(2, "cache", "y", 0.5), edge(3, "cache", "z", 0.7)}, q,
                           out);
    std::vector<int64_t> order;
    for (const auto& e : out) order.push_back(e.id);
    EXPECT_EQ(order, (std::vector<int64_t>{99, 3, 2, 1}));

    // Filtering keeps the input order: edge 1 stays ahead of 3 though its overlap is lower, and
    // edge 2 shares no token and is dropped.
    auto kept = store::retain_overlapping(
        {edge(1, "redis", "x", 0.9), edge(2, "none", "y", 0.5), edge(3, "cache", "z", 0.7)}, q);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].id, 1);
    EXPECT_EQ(kept[1].id, 3);
}

}  // namespace

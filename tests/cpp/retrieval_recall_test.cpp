#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corelib/memory/causal_recall.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/unified_recall.h"
#include "corelib/observability/metrics.h"
#include "corelib/retrieval/seeds.h"
#include "corelib/store/audit.h"
#include "corelib/store/facts.h"
#include "corelib/store/refresh_beside.h"
#include "corelib/util/json.h"
#include "corelib/util/log.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/graph_rows_util.h"

namespace qv::memory {
namespace {

using testing_causal::decision;
using testing_causal::exec;
using testing_causal::record;
using testing_causal::rows;
using testing_causal::scalar;

std::shared_ptr<Memory> open_memory() {
    auto m = Memory::open_in_memory("core");
    if (!m.ok()) ADD_FAILURE() << m.error().to_string();
    return std::move(m).value();
}

// Value of one series line of the registry's exposition text; 0 when absent.
uint64_t metric(const std::string& series) {
    const std::string text = observability::registry().render_metrics();
    const std::string prefix = series + " ";
    for (size_t pos = 0; pos < text.size();) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string_view line(text.data() + pos, eol - pos);
        if (line.starts_with(prefix)) return std::stoull(std::string(line.substr(prefix.size())));
        pos = eol + 1;
    }
    return 0;
}

std::string search(const std::shared_ptr<Memory>& m, const std::string& q, bool explain = false) {
    return ops::search_memory(m, {.query = q, .explain = explain});
}

TEST(RetrievalRecall, EmptyStoreFallsBackAndAudits) {
    auto m = open_memory();
    EXPECT_EQ(search(m, "anything about deploys"),
              "[unified/bm25] 📭 No memories found matching your query in any layer.");
    auto audit = store::recent_recalls(m->store(), 10);
    ASSERT_TRUE(audit.ok()) << audit.error().to_string();
    ASSERT_EQ(audit->size(), 1u);
    const auto& row = audit->front();
    EXPECT_EQ(row.query, "anything about deploys");
    EXPECT_EQ(row.server, "core");
    EXPECT_EQ(row.mode, "bm25");
    EXPECT_EQ(row.result_count, 0);
    EXPECT_EQ(row.seeds.dump(), "[]");
    EXPECT_EQ(row.results.dump(), "[]");
    EXPECT_GE(row.latency_ms, 0.0);
}

TEST(RetrievalRecall, GraphPathSpreadsAndCounts) {
    auto m = open_memory();
    record(m->store(), decision("switch the deploy to blue green", "rollout finished without downtime", "positive"));
    record(m->store(), decision("rollout finished without downtime", "customers stopped complaining", "positive"));

    const uint64_t bm25_before = metric("quorvel_recall_seeds_total{source=\"bm25\"}");
    const uint64_t seed_hits_before = metric("quorvel_recall_results_total{layer=\"causal\",source=\"seed\"}");
    const uint64_t observed_before = metric("quorvel_recall_activated_nodes_count");

    const std::string text = search(m, "blue green deploy", true);
    EXPECT_TRUE(text.starts_with("[unified/spread] Found ")) << text;
    EXPECT_NE(text.find("🔗 Causal lessons ("), std::string::npos) << text;
    EXPECT_NE(text.find("\"switch the deploy to blue green\" →(caused)→ \"rollout finished without downtime\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    ↳ [seed]\n"), std::string::npos) << text;
    // The second lesson is reached only through the shared chunk.
    EXPECT_NE(text.find("    ↳ [spread hop=1 via caused←\"switch the deploy to blue green\"]\n"), std::string::npos)
        << text;

    EXPECT_GT(metric("quorvel_recall_seeds_total{source=\"bm25\"}"), bm25_before);
    EXPECT_GT(metric("quorvel_recall_results_total{layer=\"causal\",source=\"seed\"}"), seed_hits_before);
    EXPECT_EQ(metric("quorvel_recall_activated_nodes_count"), observed_before + 1);

    auto audit = store::recent_recalls(m->store(), 1);
    ASSERT_TRUE(audit.ok());
    EXPECT_EQ(audit->front().mode, "spread");
    ASSERT_TRUE(audit->front().seeds.is_array());
    ASSERT_FALSE(audit->front().seeds.empty());
    EXPECT_EQ(audit->front().seeds[0]["source"], "bm25");
    EXPECT_GT(audit->front().activated_nodes, 0);
    // The activated ids were queued as co-occurrence pairs.
    EXPECT_FALSE(m->pending_pairs().empty());
}

TEST(RetrievalRecall, UnreachableSeedsDoNotRebuildEveryRecall) {
    auto m = open_memory();
    record(m->store(), decision("cache the ghost lookups", "ghost pages load fast", "positive"));
    // A posting of a fact row that is gone, and one of a chunk that never
    // existed: both seed, neither can ever be placed in the graph.
    exec(m->store(), "INSERT INTO bm25_index (token, chunk_id) VALUES ('ghost', 'fact:999'), ('ghost', 'x-missing')");

    auto seeds = retrieval::gather_recall_seeds(m->store(), "ghost", std::nullopt, std::nullopt);
    std::vector<std::string> ids;
    for (const auto& s : seeds) ids.push_back(s.id);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "fact:999"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "x-missing"), 1);

    ASSERT_TRUE(retrieval::causal_recall(*m, "ghost", std::nullopt, std::nullopt, 10));
    const uint64_t epoch = m->graph_epoch();
    for (int i = 0; i < 3; ++i) {
        auto r = retrieval::causal_recall(*m, "ghost", std::nullopt, std::nullopt, 10);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->edges.size(), 1u);
    }
    EXPECT_EQ(m->graph_epoch(), epoch);
}

TEST(RetrievalRecall, KeywordSeedsRankByDistinctSharedTokens) {
    auto m = open_memory();
    auto user = store::upsert_fact(m->store(), "alpha", "beta", "user", "test", 0.5);
    auto agent = store::upsert_fact(m->store(), "alpha", "gamma", "agent", "test", 0.5);
    auto retired = store::upsert_fact(m->store(), "alpha", "delta", "user", "test", 0.5);
    ASSERT_TRUE(user.ok() && agent.ok() && retired.ok());
    ASSERT_TRUE(store::invalidate_fact(m->store(), *retired).ok());
    // Chunk postings need no chunk row; 20 one-token chunks fill the tail.
    exec(m->store(),
         "INSERT INTO bm25_index (token, chunk_id) VALUES ('alpha', 'c-b'), ('beta', 'c-b'), "
         "('gamma', 'c-b'), ('alpha', 'c-a'), ('beta', 'c-a'), ('gamma', 'c-z')");
    for (int i = 10; i < 30; ++i) {
        exec(m->store(), "INSERT INTO bm25_index (token, chunk_id) VALUES ('gamma', 'c-t" + std::to_string(i) + "')");
    }
    const std::string fu = "fact:" + std::to_string(*user), fa = "fact:" + std::to_string(*agent);
    struct Case {
        const char* query;
        std::optional<std::string> scope;
        std::vector<std::string> head;  // first ids, in order
        size_t size;
    };
    const Case cases[] = {
        // Three shared tokens, then two (facts and chunks by id), then one.
        {"alpha beta gamma alpha", std::nullopt, {"c-b", "c-a", fu, fa, "c-t10", "c-t11"}, 16},
        // A fact of another scope drops out; chunks are never filtered.
        {"alpha beta gamma", std::string("agent"), {"c-b", "c-a", fa, "c-t10"}, 16},
        {"the of and", std::nullopt, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const uint64_t bm25_before = metric("quorvel_recall_seeds_total{source=\"bm25\"}");
        auto seeds = retrieval::gather_recall_seeds(m->store(), c.query, std::nullopt, c.scope);
        ASSERT_EQ(seeds.size(), c.size);
        for (size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(seeds[i].id, c.head[i]) << i;
        for (const auto& s : seeds) EXPECT_EQ(s.source, "bm25");
        EXPECT_EQ(metric("quorvel_recall_seeds_total{source=\"bm25\"}"), bm25_before + c.size);
    }
}

// A query with more posted tokens than the stage streams at once (and many
// that have no postings) ranks as a short one: most distinct shared tokens
// first, ties by id, retired facts left out, strengths their share of the
// query's distinct tokens; read in SQL (on several connections of the
// pool, which for a store in memory must all see its one database), and
// from the postings a file store's copy holds.
TEST(RetrievalRecall, KeywordSeedsOfManyPostedTokensRankAsOfFew) {
    const struct {
        bool held;
        bool in_memory;
    } variants[] = {{false, false}, {true, false}, {false, true}};
    for (const auto [held, in_memory] : variants) {
        SCOPED_TRACE(held ? "postings held" : in_memory ? "postings in SQL, in memory" : "postings in SQL");
        testing_graph::TempDir dir;
        std::shared_ptr<Memory> m;
        if (in_memory) {
            m = open_memory();
        } else {
            auto opened = Memory::open(dir.db(), "core");
            ASSERT_TRUE(opened.ok());
            m = std::move(opened).value();
        }
        auto retired = store::upsert_fact(m->store(), "key", "value", "user", "test", 0.5);
        ASSERT_TRUE(retired.ok());
        ASSERT_TRUE(store::invalidate_fact(m->store(), *retired).ok());
        const std::string gone = "fact:" + std::to_string(*retired);
        std::string rows;
        auto post = [&](const std::string& token, const std::string& id) {
            rows += fmt::format("{}('{}', '{}')", rows.empty() ? "" : ", ", token, id);
        };
        std::string query;
        for (int k = 0; k < 70; ++k) {
            const std::string token = fmt::format("w{:02}", k);
            post(token, "c-all");
            post(token, gone);
            if (k < 35) {
                post(token, "c-half-b");
                post(token, "c-half-a");
            }
            if (k < 20) post(token, fmt::format("c-one-{:02}", k));
            query += token + " " + fmt::format("absent{} absent{} ", k, k + 70) + (k % 7 == 0 ? "w00 " : "");
        }
        exec(m->store(), "INSERT INTO bm25_index (token, chunk_id) VALUES " + rows);
        // 70 posted tokens and 140 without postings.
        const float top = 210.0f;
        const std::pair<std::string, float> want[] = {
            {"c-all", 70 / top},   {"c-half-a", 35 / top}, {"c-half-b", 35 / top}, {"c-one-00", 1 / top},
            {"c-one-01", 1 / top}, {"c-one-02", 1 / top},  {"c-one-03", 1 / top},  {"c-one-04", 1 / top},
            {"c-one-05", 1 / top}, {"c-one-06", 1 / top},  {"c-one-07", 1 / top},  {"c-one-08", 1 / top},
            {"c-one-09", 1 / top}, {"c-one-10", 1 / top},  {"c-one-11", 1 / top},  {"c-one-12", 1 / top},
        };
        if (held) {
            // An episode of words the query lacks, whose recalls bring the copy.
            record(m->store(), decision("anchor step", "anchor result"));
            for (uint32_t i = 0; i <= kQuietLookupsBeforeCopy + 1; ++i)
                (void)retrieval::causal_recall(*m, "anchor", std::nullopt, std::nullopt, 5);
            store::wait_for_refreshes();  // the copy is read beside the recalls
            ASSERT_TRUE(m->live_edges().holds_copy());
        }
        bool asked = false;
        const retrieval::PostingSource source = [&](sqlite::Connection& conn,
                                                    const std::vector<std::string_view>& tokens) {
            auto lists = m->live_edges().postings(m->store(), conn, tokens);
            asked = asked || lists.has_value();
            return lists;
        };
        retrieval::PreparedQuery prepared(query);
        retrieval::SemanticScans scans;
        auto seeds = retrieval::gather_recall_seeds(m->store(), prepared, std::nullopt, std::nullopt, scans,
                                                    held ? source : retrieval::PostingSource());
        EXPECT_EQ(asked, held);
        ASSERT_EQ(seeds.size(), std::size(want));
        for (size_t i = 0; i < seeds.size(); ++i) {
            EXPECT_EQ(seeds[i].id, want[i].first);
            EXPECT_EQ(seeds[i].strength, want[i].second) << seeds[i].id;
        }
    }
}

// A posting under an id that begins with "fact:" in any letter case is left
// out only when the fact row it names (leading digits) is retired or, with a
// scope, of another scope; one naming no fact row seeds like a chunk's.
TEST(RetrievalRecall, FactPostingsDropOnlyForARetiredOrOutOfScopeFactRow) {
    auto m = open_memory();
    for (const char* scope : {"user", "user", "user", "agent"}) {
        ASSERT_TRUE(store::upsert_fact(m->store(), fmt::format("key{}", rows(m->store(), "agent_facts")), "value",
                                       scope, "test", 0.5)
                        .ok());
    }
    ASSERT_TRUE(store::invalidate_fact(m->store(), 3).ok());
    exec(m->store(), "DELETE FROM agent_facts WHERE id = 2");
    exec(m->store(),
         "INSERT INTO bm25_index (token, chunk_id) VALUES ('zebra', 'fact:1'), ('zebra', 'fact:2'), "
         "('zebra', 'fact:3'), ('zebra', 'FaCt:4'), ('zebra', 'fact:77'), ('zebra', 'FACT:78'), "
         "('zebra', 'Fact:79x'), ('zebra', 'fact:3x'), ('zebra', 'c-chunk')");
    struct Case {
        std::optional<std::string> scope;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {std::nullopt, {"FACT:78", "FaCt:4", "Fact:79x", "c-chunk", "fact:1", "fact:2", "fact:77"}},
        {std::string("user"), {"FACT:78", "Fact:79x", "c-chunk", "fact:1", "fact:2", "fact:77"}},
        {std::string("agent"), {"FACT:78", "FaCt:4", "Fact:79x", "c-chunk", "fact:2", "fact:77"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope.value_or("no scope"));
        std::vector<std::string> gathered;
        for (const auto& s : retrieval::gather_recall_seeds(m->store(), "zebra", std::nullopt, c.scope)) {
            gathered.push_back(s.id);
        }
        EXPECT_EQ(gathered, c.ids);
    }
}

TEST(RetrievalRecall, KeywordSeedStrengthIsTheShareOfQueryTokens) {
    auto m = open_memory();
    exec(m->store(),
         "INSERT INTO bm25_index (token, chunk_id) VALUES ('alpha', 'c-all'), ('beta', 'c-all'), ('gamma', 'c-all'), "
         "('alpha', 'c-two'), ('beta', 'c-two'), ('gamma', 'c-one')");
    auto seeds = retrieval::gather_recall_seeds(m->store(), "alpha beta gamma alpha", std::nullopt, std::nullopt);
    ASSERT_EQ(seeds.size(), 3u);
    const std::pair<const char*, float> want[] = {{"c-all", 1.0f}, {"c-two", 2.0f / 3}, {"c-one", 1.0f / 3}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seeds[i].id, want[i].first);
        EXPECT_FLOAT_EQ(seeds[i].strength, want[i].second) << want[i].first;
    }
}

// The ranking fault itself: seeds that share an outcome sum up in it, and an
// edge that only touches that outcome must still come after every edge that
// matched the query directly; equal matches go to the edge matched at both
// ends, whatever the ids and confidences say.
TEST(RetrievalRecall, DirectMatchesAreNotOutrankedByWhatTheyReach) {
    auto m = open_memory();
    auto id = [&](const char* d, const char* o) {
        return record(m->store(), decision(d, o, std::nullopt, std::nullopt, 1.0)).edge_id;
    };
    // Reached only: its decision shares no word with the query.
    const int64_t reached = id("unrelated gardening chore", "shared hub outcome");
    // One query word each; both lead to the hub, which sums them.
    const int64_t half_a = id("alpha pipeline step", "shared hub outcome");
    const int64_t half_b = id("beta pipeline step", "shared hub outcome");
    // Both query words in the decision; recorded first, so lower id.
    const int64_t plain = id("alpha beta rollout one", "quiet result");
    // The same decision match, and its outcome matches too.
    const int64_t both = id("alpha beta rollout two", "beta result");

    auto r = retrieval::causal_recall(*m, "alpha beta", std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(r);
    std::vector<int64_t> order;
    for (const auto& e : r->edges) order.push_back(e.edge.id);
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], both);
    EXPECT_EQ(order[1], plain);
    EXPECT_EQ(std::set<int64_t>(order.begin() + 2, order.begin() + 4), (std::set<int64_t>{half_a, half_b}));
    EXPECT_EQ(order[4], reached);
    // The hub holds more activation than any seed, yet its edge comes last.
    EXPECT_EQ(r->edges[4].trace.hop, 1);
}

TEST(RetrievalRecall, ScopeNarrowsFactsAndLimitZeroReturnsNothing) {
    auto m = open_memory();
    record(m->store(), decision("descale the kettle", "kettle boils faster", "positive"));
    ASSERT_TRUE(store::upsert_fact(m->store(), "kettle_brand", "smeg", "user", "test", 0.8).ok());
    ASSERT_TRUE(store::upsert_fact(m->store(), "kettle_spot", "counter", "session", "test", 0.8).ok());
    struct Case {
        uint64_t limit;
        std::optional<std::string> scope;
        bool returned;
        std::vector<std::string> fact_scopes;  // in result order
        size_t edges;
    };
    const Case cases[] = {
        {10, std::nullopt, true, {"user", "session"}, 1},
        {10, std::string("session"), true, {"session"}, 1},
        {1, std::nullopt, true, {"user"}, 1},
        // The edge statement still runs (LIMIT 10) and counts as an access.
        {0, std::nullopt, false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.limit << "/" << c.scope.value_or("-"));
        exec(m->store(), "UPDATE causal_edges SET access_count = 0");
        auto r = retrieval::causal_recall(*m, "kettle", std::nullopt, c.scope, c.limit);
        ASSERT_EQ(r.has_value(), c.returned);
        std::vector<std::string> scopes;
        if (r)
            for (const auto& f : r->facts) scopes.push_back(f.fact.scope);
        EXPECT_EQ(scopes, c.fact_scopes);
        EXPECT_EQ(r ? r->edges.size() : 0u, c.edges);
        EXPECT_EQ(scalar(m->store(), "SELECT access_count FROM causal_edges"), 1);
    }
}

// In memory every recall looks the edges up in SQL; a file store that stays
// unchanged answers from its copy of the live edges after a while. Every
// recall of both must read and count the same edges.
TEST(RetrievalRecall, AnEdgeWhoseChunkRowIsGoneGivesItsPlaceToTheNext) {
    for (bool file : {false, true}) {
        SCOPED_TRACE(file ? "file store" : "in memory");
        testing_graph::TempDir dir;
        auto opened = file ? Memory::open(dir.db(), "core") : Memory::open_in_memory("core");
        ASSERT_TRUE(opened.ok());
        auto m = std::move(opened).value();
        std::vector<int64_t> ids;  // equal matches, so by confidence: best first
        for (int i = 0; i < 12; ++i) {
            const std::string n = std::to_string(i);
            ids.push_back(record(m->store(), decision("kettle step " + n, "result " + n, std::nullopt, std::nullopt,
                                                      0.9 - 0.01 * i))
                              .edge_id);
        }
        // The best edge loses its outcome chunk, as in a file written without
        // foreign keys.
        exec(m->store(),
             "PRAGMA foreign_keys=OFF; DELETE FROM chunks WHERE id = (SELECT to_id FROM causal_edges WHERE id = " +
                 std::to_string(ids[0]) + "); PRAGMA foreign_keys=ON");
        auto recall = [&] {
            auto r = retrieval::causal_recall(*m, "kettle", std::nullopt, std::nullopt, 5);
            ASSERT_TRUE(r);
            std::vector<int64_t> got;
            for (const auto& e : r->edges) got.push_back(e.edge.id);
            EXPECT_EQ(got, std::vector<int64_t>(ids.begin() + 1, ids.begin() + 6));
            // Still twice the limit of edges read, each counted as accessed.
            EXPECT_EQ(m->store().pending_access_count(), 10u);
        };
        for (uint32_t i = 0; i <= kQuietLookupsBeforeCopy + 1; ++i) recall();
        store::wait_for_refreshes();  // the copy is read beside the recalls
        recall();
        EXPECT_EQ(m->live_edges().holds_copy(), file);
    }
}

TEST(RetrievalRecall, TimeWindowOrdersEdges) {
    testing_causal::FixedNow now(clock::days_from_civil(2026, 3, 31) * 86400 + 43200);
    auto m = open_memory();
    const int64_t today = clock::now_secs() - 3600;
    const int64_t last_week = clock::days_from_civil(2026, 3, 25) * 86400;
    auto rec = [&](const char* d, int64_t t) {
        auto r = decision(d, std::string(d) + " made the build fail", "negative");
        r.event_time = t;
        record(m->store(), r);
    };
    rec("pin the compiler version", today);
    rec("vendor openssl sources", last_week);
    rec("enable link time optimisation everywhere", today - 60);
    rec("switch linker to mold", last_week + 60);

    auto event_times = [&](const char* q) {
        auto r = retrieval::causal_recall(*m, q, std::nullopt, std::nullopt, 10);
        std::vector<int64_t> t;
        if (r)
            for (const auto& e : r->edges) t.push_back(e.edge.event_time);
        return t;
    };
    EXPECT_EQ(event_times("what made the build fail last week"),
              (std::vector<int64_t>{last_week + 60, last_week, today, today - 60}));
}

TEST(RetrievalRecall, RrfFuseOrders) {
    struct Case {
        std::vector<std::vector<std::string>> lists;
        std::vector<std::string> keys;
        std::vector<double> scores;
    };
    const Case cases[] = {
        {{{"a", "b"}, {"b"}}, {"b", "a"}, {1.0 / 62 + 1.0 / 61, 1.0 / 61}},
        {{{"fact:1"}, {"causal:2"}, {"causal:3"}}, {"fact:1", "causal:2", "causal:3"}, {1.0 / 61, 1.0 / 61, 1.0 / 61}},
        {{{}, {"x", "y", "z"}}, {"x", "y", "z"}, {1.0 / 61, 1.0 / 62, 1.0 / 63}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        auto fused = ops::rrf_fuse(c.lists);
        ASSERT_EQ(fused.size(), c.keys.size());
        for (size_t i = 0; i < fused.size(); ++i) {
            EXPECT_EQ(fused[i].first, c.keys[i]);
            EXPECT_DOUBLE_EQ(fused[i].second, c.scores[i]);
        }
    }
}

TEST(RetrievalRecall, EveryHundredthAuditInsertPrunes) {
    auto m = open_memory();
    exec(m->store(),
         "INSERT INTO recall_audit (created_at, query, server, mode, seeds_json, activated_nodes, max_hop,"
         " results_json, latency_ms, result_count) VALUES (1000, 'old', 'core', 'bm25', '[]', 0, 0, '[]', 1.0, 0)");
    RECALL_AUDIT_WRITES.store(kAuditPruneEvery - 2);
    search(m, "first");  // the 99th insert
    EXPECT_EQ(scalar(m->store(), "SELECT COUNT(*) FROM recall_audit WHERE query = 'old'"), 1);
    search(m, "second");  // the 100th prunes
    EXPECT_EQ(scalar(m->store(), "SELECT COUNT(*) FROM recall_audit WHERE query = 'old'"), 0);
    EXPECT_EQ(rows(m->store(), "recall_audit"), 2);
    EXPECT_EQ(RECALL_AUDIT_WRITES.load(), 0u);
}

TEST(RetrievalRecall, AuditJsonColumnsAreTheLibrarysBytes) {
    // Whatever the texts hold, the stored JSON reads back and dumps to the
    // same bytes: escapes, non-ASCII and repaired bytes as the library writes them.
    const std::string texts[] = {"kettle \"quoted\" and \\ back", "kettle line\nfeed\ttab\x01",
                                 "kettle caf\xC3\xA9 \xE2\x86\x92", "kettle bad \xFF byte"};
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        auto m = open_memory();
        record(m->store(), decision(t, t + " outcome"));
        record(m->store(), decision("kettle plain", t + " shared"));
        search(m, "kettle", true);
        auto pc = m->store().conn();
        ASSERT_TRUE(pc.ok());
        auto stmt = (*pc)->prepare("SELECT seeds_json, results_json FROM recall_audit");
        ASSERT_TRUE(stmt.ok());
        ASSERT_TRUE(*stmt->step());
        for (int col = 0; col < 2; ++col) {
            const std::string stored = stmt->column_text(col);
            auto parsed = json::parse_ordered(stored);
            ASSERT_TRUE(parsed.ok()) << stored;
            EXPECT_NE(stored, "[]");
            EXPECT_EQ(json::dump(*parsed), stored);
        }
    }
}

TEST(RetrievalRecall, AuditFailureLeavesRecallIntact) {
    auto m = open_memory();
    auto fact = store::upsert_fact(m->store(), "editor", "helix", "user", "test", 0.9);
    ASSERT_TRUE(fact.ok());
    exec(m->store(), "DROP TABLE recall_audit");
    std::string logged;
    log::configure("warn", false, false);
    log::set_sink_for_tests([&](std::string_view l) { logged.append(l); });
    const uint64_t errors_before = metric("quorvel_recall_audit_errors_total");
    const std::string text = search(m, "editor helix");
    log::set_sink_for_tests({});
    log::reinit_from_env_for_tests();
    EXPECT_NE(text.find("editor = \"helix\""), std::string::npos) << text;
    EXPECT_EQ(metric("quorvel_recall_audit_errors_total"), errors_before + 1);
    EXPECT_NE(logged.find("recall audit write failed (recall unaffected): no such table: recall_audit"),
              std::string::npos)
        << logged;
}

}  // namespace
}  // namespace qv::memory

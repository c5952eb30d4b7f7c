// invalidate_decision and invalidate_pattern: answers, influence warnings and
// the live graph; and the live graph after record_decision retires a
// decision's earlier negative outcome.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/support/scoped_env.h"

namespace qv {
namespace {

using memory::ops::invalidate_decision;
using memory::ops::invalidate_pattern;
using testing_graph::add_chunk;
using testing_graph::add_meta;
using testing_graph::exec;
using testing_graph::quote;

// Active graph edges (built and overlay) from one chunk to another.
size_t active_edges(memory::Memory& m, const std::string& from, const std::string& to) {
    // A result of 0 has three causes: no graph, a chunk the graph does not know, or no active
    // edge. A test that expects 0 after a change says more if it has first seen 1.
    auto g = m.lock_graph();
    if (!g) return 0;
    const auto f = g->find(from);
    const auto t = g->find(to);
    if (!f || !t) return 0;
    size_t n = 0;
    // The built edges leaving node f lie in targets from row_ptr[f] up to, but not including,
    // row_ptr[f + 1]. With row_ptr {0, 2, 5}, node 1 owns entries 2, 3 and 4. Each comparison adds
    // 0 or 1.
    for (uint32_t e = g->row_ptr[*f]; e < g->row_ptr[*f + 1]; ++e) n += g->targets[e] == *t && g->active[e];
    // Overlay edges are kept apart from the built arrays, keyed by their source node, so both
    // places have to be counted.
    if (auto it = g->overlay_out.find(*f); it != g->overlay_out.end()) {
        for (const auto& o : it->second) n += o.node == *t && o.active;
    }
    return n;
}

std::string text_of(const store::CausalStore& s, const std::string& sql) {
    // Declared before the statement so that it is destroyed after it; the statement is prepared on
    // this connection.
    auto pc = s.conn();
    if (!pc.ok()) return "<error>";
    auto st = pc->conn().prepare(sql);
    if (!st.ok() || !st->step().ok()) return "<error>";
    return st->column_text(0);
}

// Rows are mostly inserted by plain SQL, so a test can choose edge ids and influence lists freely.
// Such inserts do not go through the memory's operations, which is why tests that look at the live
// graph call ensure_graph after them.
class OpsInvalidate : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = memory::Memory::open_in_memory("core");
        ASSERT_TRUE(m.ok());
        m_ = *m;
    }
    // Looks m_ up on each call, so it follows along when a test runs SetUp again or puts another
    // memory in m_.
    const store::CausalStore& s() { return m_->store(); }
    // The chunk ids are quoted here, but influenced goes into the statement as it stands. It has
    // to be a complete SQL value, either NULL or a quoted list such as '[42]'.
    void edge(int64_t id, const std::string& from, const std::string& to, const std::string& influenced = "NULL") {
        exec(s(),
             "INSERT INTO causal_edges (id, from_id, to_id, relation, confidence, event_time, discovered_at, "
             "influenced_by) VALUES (" +
                 std::to_string(id) + ", " + quote(from) + ", " + quote(to) + ", 'caused', 0.8, 1, 1, " + influenced +
                 ")");
    }
    // Edge 42 and `influenced` later decisions (ids 100, 101, ...) naming it.
    void worked_example(int influenced) {
        add_chunk(s(), "d42", "use the blue-green deploy", 1);
        add_chunk(s(), "o42", "zero downtime", 1);
        edge(42, "d42", "o42");
        for (int i = 0; i < influenced; ++i) {
            const std::string id = std::to_string(100 + i);
            add_chunk(s(), "d" + id, "later decision " + id, 1);
            add_chunk(s(), "o" + id, "later outcome " + id, 1);
            edge(100 + i, "d" + id, "o" + id, "'[42]'");
        }
    }

    testing::IsolatedSettings settings_;
    std::shared_ptr<memory::Memory> m_;
};

TEST_F(OpsInvalidate, WorkedExampleAndSecondCall) {
    add_chunk(s(), "d42", "use the blue-green deploy", 1);
    add_chunk(s(), "o42", "zero downtime", 1);
    add_chunk(s(), "d57", "ship canary builds", 1);
    add_chunk(s(), "o57", "fewer rollbacks", 1);
    add_chunk(s(), "d63", "drop the staging soak", 1);
    add_chunk(s(), "o63", "faster releases", 1);
    edge(42, "d42", "o42");
    edge(57, "d57", "o57", "'[42]'");
    // Edge 42 is second in this list, so the warning has to come from membership in the list and
    // not from its first entry.
    edge(63, "d63", "o63", "'[1, 42]'");
    // The graph has to exist before the edge is retired, so that there is a live edge to switch
    // off.
    m_->ensure_graph();
    ASSERT_EQ(active_edges(*m_, "d42", "o42"), 1u);
    const uint64_t gen = m_->graph_generation();

    EXPECT_EQ(invalidate_decision(m_, {.edge_id = 42, .reason = std::string("flaky evidence")}),
              "✅ Invalidated edge #42: \"use the blue-green deploy\" →(caused)→ \"zero downtime\" (reason: flaky "
              "evidence). It will no longer appear in search/trace results, but is kept for audit.\n⚠️ This edge "
              "influenced 2 later decision(s): #57 \"ship canary builds\" → \"fewer rollbacks\", #63 \"drop the "
              "staging soak\" → \"faster releases\" — consider reviewing them.");
    // Activation no longer spreads over the retired edge.
    EXPECT_EQ(active_edges(*m_, "d42", "o42"), 0u);
    // One invalidation moves the generation on by exactly one.
    EXPECT_EQ(m_->graph_generation(), gen + 1);

    // A repeated call is refused but still names both texts.
    EXPECT_EQ(invalidate_decision(m_, {.edge_id = 42}),
              "❌ Edge #42 was already invalidated: \"use the blue-green deploy\" →(caused)→ \"zero downtime\"");
    EXPECT_EQ(invalidate_decision(m_, {.edge_id = -3}), "❌ Edge #-3 not found.");
}

TEST_F(OpsInvalidate, InfluenceWarningListsFiveAtMost) {
    const std::string kept = ". It will no longer appear in search/trace results, but is kept for audit.";
    struct Case {
        int influenced;
        std::optional<std::string> reason;
        std::string tail;
    };
    // The second row separates an empty reason from an absent one: the empty string still prints
    // "(reason: )". With 7 influenced decisions the list runs from #100 to #104 and the other two
    // become "(+2 more)".
    const Case cases[] = {
        {0, std::nullopt, kept},
        {0, std::string(), " (reason: )" + kept},
        {5, std::nullopt, "#104 \"later decision 104\" → \"later outcome 104\" — consider reviewing them."},
        {7, std::nullopt, "#104 \"later decision 104\" → \"later outcome 104\" (+2 more) — consider reviewing them."},
    };
    for (const auto& c : cases) {
        // A fresh memory for each case, since worked_example inserts the same chunk and edge ids
        // again.
        SetUp();
        worked_example(c.influenced);
        const std::string out = invalidate_decision(m_, {.edge_id = 42, .reason = c.reason});
        // Keeps the unsigned subtraction on the next line from wrapping.
        ASSERT_GE(out.size(), c.tail.size());
        EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail) << out;
        if (c.influenced) {
            // The number given is the full count, 7 in the last case, even though only five are
            // listed.
            EXPECT_NE(out.find(std::to_string(c.influenced) + " later decision(s): #100 "), std::string::npos);
        }
    }
}

TEST_F(OpsInvalidate, PatternEdges) {
    add_chunk(s(), "d1", "cache the index", 1);
    add_chunk(s(), "d2", "cache the manifest", 1);
    // The pattern edges are addressed below by insertion order: this one is 1 and the one from d3
    // is 2.
    add_meta(s(), "d1", "d2", 0.7);
    add_chunk(s(), "d3", "gone soon", 1);
    add_meta(s(), "d3", "d2", 0.7);
    // With foreign keys off, the chunk goes while pattern edge 2 stays behind and points at
    // nothing.
    exec(s(), "PRAGMA foreign_keys = OFF; DELETE FROM chunks WHERE id = 'd3'");
    m_->ensure_graph();

    EXPECT_EQ(invalidate_pattern(m_, {.edge_id = 1, .reason = std::string("coincidence")}),
              "✅ Invalidated pattern edge #1: \"cache the index\" --[similar_to]--> \"cache the manifest\" (reason: "
              "coincidence). It will no longer appear in search_patterns or spreading activation, but is kept for "
              "audit.");
    EXPECT_EQ(active_edges(*m_, "d1", "d2"), 0u);
    EXPECT_EQ(invalidate_pattern(m_, {.edge_id = 1}),
              "❌ Pattern edge #1 was already invalidated: \"cache the index\" --[similar_to]--> \"cache the "
              "manifest\"");
    // An edge with a missing end gets the same answer as an id that was never there.
    EXPECT_EQ(invalidate_pattern(m_, {.edge_id = 2}), "❌ Pattern edge #2 not found.");
    EXPECT_EQ(invalidate_pattern(m_, {.edge_id = 99}), "❌ Pattern edge #99 not found.");
}

// A positive outcome retires the decision's earlier negative edge in the
// store; an in-memory memory has no write probe, so the write itself must
// switch the edge off in the live graph.
TEST_F(OpsInvalidate, PositiveOutcomeRetiresNegativeEdgeInLiveGraph) {
    settings_.set("QUORVEL_NO_LLM_POLARITY", "1");
    const auto first = memory::ops::record_decision(
        m_, {.decision = "pin the toolchain", .outcome = "build failed", .relation = "caused", .task_tag = "ci"});
    ASSERT_EQ(first.rfind("✅", 0), 0u) << first;
    m_->ensure_graph();
    // record_decision picks the chunk ids itself, so they are read back from the store. The edge
    // is number 1 because the store was empty.
    const std::string from = text_of(s(), "SELECT from_id FROM causal_edges WHERE id = 1");
    const std::string to = text_of(s(), "SELECT to_id FROM causal_edges WHERE id = 1");
    ASSERT_EQ(active_edges(*m_, from, to), 1u);

    // Same decision text and same tag as the first record; only the outcome changes from failure
    // to success.
    const auto second = memory::ops::record_decision(
        m_, {.decision = "pin the toolchain", .outcome = "build passed", .relation = "caused", .task_tag = "ci"});
    ASSERT_EQ(second.rfind("✅", 0), 0u) << second;
    // The row is kept and marked as ended by valid_to, not deleted.
    EXPECT_EQ(text_of(s(), "SELECT valid_to IS NOT NULL FROM causal_edges WHERE id = 1"), "1");
    // The test asks for no ensure_graph after the second write, so it does not itself prompt a
    // rebuild that could hide a missed patch.
    EXPECT_EQ(active_edges(*m_, from, to), 0u);
}

// How the graph holds the edges when one is invalidated.
enum class Held { Built, Patched, RebuiltAfter };

// Runs each test once for each Held state, so the same expectations have to hold whether the
// retired edge sits in the built arrays, came in as a patch, or is known only from the store.
class OpsInvalidateGraph : public OpsInvalidate, public ::testing::WithParamInterface<Held> {
protected:
    // Goes through the operation, unlike edge, because the Patched state needs writes that reach a
    // graph already in place.
    void record(const std::string& decision, const std::string& outcome, const std::string& relation) {
        const auto out = memory::ops::record_decision(
            m_, {.decision = decision, .outcome = outcome, .relation = relation, .task_tag = "t"});
        ASSERT_EQ(out.rfind("✅", 0), 0u) << out;
    }
    // Records, then invalidates `retire` with the graph in the state under test.
    void invalidate_with_graph(const std::function<void()>& records, std::initializer_list<int64_t> retire) {
        settings_.set("QUORVEL_NO_LLM_POLARITY", "1");
        if (GetParam() == Held::Patched) m_->ensure_graph();  // the records reach it as live patches
        records();
        if (GetParam() == Held::Built) m_->ensure_graph();
        // Edge ids follow the order of the record calls, starting at 1 in the empty store, so the
        // callers can name them in advance.
        for (int64_t id : retire) ASSERT_EQ(invalidate_decision(m_, {.edge_id = id}).rfind("✅", 0), 0u);
        // A new memory over the same store takes nothing from the old graph, so it can learn of
        // the invalidations only from the stored rows.
        if (GetParam() == Held::RebuiltAfter) m_ = memory::Memory::create(m_->store(), "core");
    }
    std::string search(const std::string& query) { return memory::ops::search_causal(m_, {.query = query}); }
};

// Only the retired edge goes dark: another relation between the same two
// chunks keeps spreading.
TEST_P(OpsInvalidateGraph, OnlyTheRetiredRelationGoesDark) {
    // Both records share their texts and differ in relation, which gives edges 1 and 2 between the
    // same two chunks. Only edge 1 is retired.
    invalidate_with_graph(
        [&] {
            record("pick alpha", "beta happens", "caused");
            record("pick alpha", "beta happens", "enabled");
        },
        {1});
    const std::string from = text_of(s(), "SELECT from_id FROM causal_edges WHERE id = 2");
    const std::string to = text_of(s(), "SELECT to_id FROM causal_edges WHERE id = 2");
    // In the RebuiltAfter state the memory is new, and active_edges would give 0 if it found no
    // graph.
    m_->ensure_graph();
    // A count of 2 would mean the retired edge still spreads, and 0 that its neighbour was
    // switched off with it.
    EXPECT_EQ(active_edges(*m_, from, to), 1u);
    EXPECT_NE(search("pick alpha").find("\"beta happens\""), std::string::npos) << search("pick alpha");
}

// A chunk whose every causal edge is retired is neither seeded nor shown by
// the graph recall; one with another live edge stays, and a new edge brings
// a retired chunk back.
TEST_P(OpsInvalidateGraph, ChunksWithoutALiveEdgeLeaveTheGraphRecall) {
    // Retiring edges 1 and 3 leaves only "adopt gamma" to "epsilon follows". The chunks "delta
    // result", "choose zeta quorum lattice" and "eta appears" then have no live edge, while "adopt
    // gamma" keeps one.
    invalidate_with_graph(
        [&] {
            record("adopt gamma", "delta result", "caused");
            record("adopt gamma", "epsilon follows", "caused");
            record("choose zeta quorum lattice", "eta appears", "caused");
        },
        {1, 3});
    // Each query aims at a retired chunk by its own words, and none of the three retired texts may
    // appear in any of the answers.
    for (const char* query : {"zeta", "eta appears", "delta result"}) {
        const std::string out = search(query);
        for (const char* gone : {"choose zeta", "eta appears", "delta result"}) {
            EXPECT_EQ(out.find(gone), std::string::npos) << query << ": " << out;
        }
    }
    // The same rule in the other direction, tracing back from an outcome to its causes.
    for (const char* outcome : {"eta appears", "delta result"}) {
        const std::string out = memory::ops::trace_cause(m_, {.outcome_description = outcome});
        EXPECT_EQ(out.find(std::string("\"") + outcome + "\""), std::string::npos) << out;
    }
    const std::string kept = search("gamma");
    EXPECT_NE(kept.find("\"adopt gamma\""), std::string::npos) << kept;
    EXPECT_NE(kept.find("\"epsilon follows\""), std::string::npos) << kept;
    EXPECT_EQ(kept.find("delta result"), std::string::npos) << kept;

    // A fact sharing its words links to it, but brings no causal edge back.
    ASSERT_EQ(memory::ops::record_fact(m_, {.key = "plan", .value = "zeta quorum lattice early"}).rfind("✅", 0), 0u);
    EXPECT_EQ(search("zeta").find("\"choose zeta"), std::string::npos) << search("zeta");

    record("choose zeta quorum lattice", "theta follows", "caused");
    EXPECT_NE(search("zeta").find("\"choose zeta"), std::string::npos) << search("zeta");
}

std::string held_name(const ::testing::TestParamInfo<Held>& info) {
    // Indexed by the enumerator's value, so the order has to match Held: Patched is 1 and gives
    // "Patched". A new state needs its name here, or the lookup runs past the end of the array.
    const char* names[] = {"Built", "Patched", "RebuiltAfter"};
    return names[static_cast<int>(info.param)];
}

// A new Held value is not picked up by itself; it has to be added to this list to be run.
INSTANTIATE_TEST_SUITE_P(GraphStates, OpsInvalidateGraph,
                         ::testing::Values(Held::Built, Held::Patched, Held::RebuiltAfter), held_name);

}  // namespace
}  // namespace qv

/*
 * Builds small causal graphs in the fixture's store and compares the exact text that
 * trace_cause_chain and trace_cause return for them. Chunks are the nodes, and an edge runs from a
 * cause to its outcome with a confidence, while a trace walks the other way, from the outcome back
 * to causes. The tests also read access_count from causal_edges, because a trace writes to the
 * edges it reports. Since counts carry over from call to call within a test, the order of the
 * calls matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "corelib/embed/embed.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/util/numbers.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/memory_ops_fixture.h"

using namespace qv;
using namespace qv::testing_graph;
using memory::ops::trace_cause;
using memory::ops::trace_cause_chain;

namespace {

// Adds nothing to the shared fixture, which supplies the store and m_; it only gives these tests a
// suite name of their own.
class OpsTrace : public MemoryOpsTest {};

}  // namespace

TEST_F(OpsTrace, ChainsKeepTheConfidenceFloor) {
    // out <-0.8- mid <-0.7- root <-0.95- origin ; out2 <-0.8- mid2 <-0.6- root2
    const char* chunks[][2] = {{"out", "final outage"},   {"mid", "middle step"},    {"root", "root change"},
                               {"origin", "origin plan"}, {"out2", "second outage"}, {"mid2", "other step"},
                               {"root2", "other root"}};
    int64_t t = 1;
    for (auto& c : chunks) add_chunk(s(), c[0], c[1], t++);
    // The queries below pick edges by id, 1 for mid to out and 5 for root2 to mid2, so these calls
    // must keep their order.
    add_edge(s(), "mid", "out", "caused", 0.8, 10);
    add_edge(s(), "root", "mid", "enabled", 0.7, 11);
    add_edge(s(), "origin", "root", "caused", 0.95, 12);
    add_edge(s(), "mid2", "out2", "caused", 0.8, 13);
    add_edge(s(), "root2", "mid2", "caused", 0.6, 14);

    // "outage" matches both outcomes, but a chain's confidence is the product of its edges and
    // must reach 0.5. 0.8 x 0.7 gives 56% and a further x 0.95 gives 53.2%, shown as 53%, while
    // 0.8 x 0.6 = 0.48 drops out. The longer chain comes first although its confidence is lower,
    // and the header shows the defaults for depth and floor.
    EXPECT_EQ(trace_cause_chain(m_, {.outcome_description = "outage"}),
              "Found 2 causal chain(s) (showing 2, max_depth=3, min_conf=0.5):\n\n"
              "Chain 1 (chain confidence: 53%):\n"
              "  hop 1: \"middle step\"\n         →(caused)→ \"final outage\"\n         edge confidence: 80%\n"
              "  hop 2: \"root change\"\n         →(enabled)→ \"middle step\"\n         edge confidence: 70%\n"
              "  hop 3: \"origin plan\"\n         →(caused)→ \"root change\"\n         edge confidence: 95%\n"
              "\n"
              "Chain 2 (chain confidence: 56%):\n"
              "  hop 1: \"middle step\"\n         →(caused)→ \"final outage\"\n         edge confidence: 80%\n"
              "  hop 2: \"root change\"\n         →(enabled)→ \"middle step\"\n         edge confidence: 70%\n"
              "\n");
    // Every hop of every chain counted as accessed; the 0.8 x 0.6 chain was never found.
    EXPECT_EQ(scalar("SELECT access_count FROM causal_edges WHERE id = 1"), 1);
    // Edge 1 is a hop of both chains yet was counted once, so the count goes up per call and not
    // per appearance.
    EXPECT_EQ(scalar("SELECT access_count FROM causal_edges WHERE id = 5"), 0);

    const std::string empty = "📭 No multi-hop causal chains found. Try widening max_depth or lowering min_confidence.";
    // Each of the next three calls breaks one condition: 0.48 is under the floor of 0.5, a depth
    // of 1 leaves no room for a second hop, and at 0.99 even the first edge of 0.8 fails.
    EXPECT_EQ(trace_cause_chain(
                  m_, {.outcome_description = "second outage", .max_depth = 3, .min_confidence = 0.5, .limit = 5}),
              empty);
    EXPECT_EQ(trace_cause_chain(
                  m_, {.outcome_description = "final outage", .max_depth = 1, .min_confidence = 0.5, .limit = 5}),
              empty);
    EXPECT_EQ(trace_cause_chain(
                  m_, {.outcome_description = "final outage", .max_depth = 3, .min_confidence = 0.99, .limit = 5}),
              empty);
    // With the floor at 0.45 the 0.48 chain is found. A limit of 0 cuts only what is printed, so
    // the header still counts one chain.
    EXPECT_EQ(trace_cause_chain(
                  m_, {.outcome_description = "second outage", .max_depth = 2, .min_confidence = 0.45, .limit = 0}),
              "Found 1 causal chain(s) (showing 0, max_depth=2, min_conf=0.45):\n\n");
    // A number that is no number is refused, naming the argument; nothing is read.
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        EXPECT_EQ(trace_cause_chain(m_, {.outcome_description = "final outage", .min_confidence = bad}),
                  fmt::format("❌ Invalid min_confidence '{}' — use a finite number", num::shortest(bad)));
    }
    // Still 1 from the first call: neither the traces of this outcome that found nothing nor the
    // refused ones touched the edge.
    EXPECT_EQ(scalar("SELECT access_count FROM causal_edges WHERE id = 1"), 1);
}

// Guards against a walk that grows without bound in a graph full of cycles, where neither the
// confidence floor nor the requested depth stops it.
TEST_F(OpsTrace, CyclesEndPromptlyWhateverTheDepth) {
    // A clique of seven chunks, every ordered pair linked with confidence 1.
    constexpr int kNodes = 7;
    for (int i = 0; i < kNodes; ++i) add_chunk(s(), "n" + std::to_string(i), "node " + std::to_string(i), i + 1);
    int64_t t = 10;
    for (int i = 0; i < kNodes; ++i)
        for (int j = 0; j < kNodes; ++j)
            if (i != j) add_edge(s(), "n" + std::to_string(i), "n" + std::to_string(j), "caused", 1.0, t++);

    // With every edge at 1.0 no product ever falls below the floor. The requested depth of 1000000
    // is cut to 10, and the count stops at 50, although 1950 paths of two to six hops lead to node
    // 0 (30 + 120 + 360 + 720 + 720).
    auto text = trace_cause_chain(
        m_, {.outcome_description = "node 0", .max_depth = 1000000, .min_confidence = 0.5, .limit = 1});
    // Paths never revisit a chunk, so the longest chain has six hops.
    EXPECT_EQ(
        text.rfind("Found 50 causal chain(s) (showing 1, max_depth=10, min_conf=0.5):\n\nChain 1 (chain confidence: "
                   "100%):\n",
                   0),
        0u)
        << text.substr(0, 200);
    // The single chain shown is one of the longest, six hops through all seven chunks; the depth
    // of 10 would have allowed more.
    EXPECT_NE(text.find("  hop 6: "), std::string::npos);
    EXPECT_EQ(text.find("  hop 7: "), std::string::npos);
}

// An outcome description is matched against the text at the outcome end of an edge, not the
// decision end. The second pair is the counterexample, with "outage" and "drill" only in its
// decision.
TEST_F(OpsTrace, TraceCauseMatchesOutcomesOnly) {
    add_chunk(s(), "d1", "tune pool size", 1);
    add_chunk(s(), "o1", "final outage", 2);
    add_chunk(s(), "d2", "outage drill", 3);
    add_chunk(s(), "o2", "team ready", 4);
    add_edge(s(), "d1", "o1", "caused", 0.8, 10);
    add_edge(s(), "d2", "o2", "caused", 0.9, 11);
    // "%" is a wildcard of the text match; no node text holds the raw pattern,
    // so the graph recall yields nothing.
    EXPECT_EQ(trace_cause(m_, {.outcome_description = "fin%outage"}),
              "Traced 1 possible cause(s):\n\n1. (#1) \"tune pool size\"\n   →(caused)→ \"final outage\"\n"
              "   confidence: 80%\n\n");
    // "drill%" would match "outage drill", but that chunk is only ever a cause, so nothing is
    // found.
    EXPECT_EQ(trace_cause(m_, {.outcome_description = "drill%"}), "📭 No past decisions found that match this outcome.");
    // One from the "fin%outage" trace, which listed this edge; the search that found nothing added
    // none.
    EXPECT_EQ(scalar("SELECT access_count FROM causal_edges WHERE id = 1"), 1);
    // With a node holding the text, the graph recall answers (reverse).
    EXPECT_EQ(trace_cause(m_, {.outcome_description = "final outage"}).rfind("[hippocampus/reverse/l1] Activated ", 0),
              0u);
}

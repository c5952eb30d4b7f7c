/*
 * Builds small causal graphs in memory and compares what refute_edge reports for the edge from X
 * to Y with expected details, scores and verdicts, then tests how five verdicts become a letter
 * grade. Node and edge lists go through graph(), pos() turns the two ids into the edge position
 * that refute_edge takes, and check() picks one result by its name. Each case builds its own
 * graph, so the order of the cases does not matter.
 */
#include <gtest/gtest.h>

#include "corelib/hippocampus/graph.h"
#include "corelib/retrieval/refutation.h"

using namespace qv;
using hippocampus::EdgeInput;
using hippocampus::EdgeKind;
using hippocampus::HippocampusGraph;
using hippocampus::NodeInput;
using retrieval::RefutationVerdict;
using V = RefutationVerdict;

namespace {

// A created_at of 0 counts as no time at all: the "no times" case expects an inconclusive temporal
// check from it.
NodeInput node(const std::string& id, int64_t created_at = 0) {
    NodeInput n;
    n.id = id;
    n.text = id;
    n.created_at = created_at;
    return n;
}

// All edges get weight 1.0 and kind Caused, so cases differ only in their shape and node times.
HippocampusGraph graph(std::vector<NodeInput> nodes, const std::vector<std::pair<std::string, std::string>>& edges) {
    std::vector<EdgeInput> in;
    for (const auto& [f, t] : edges) in.push_back(EdgeInput{f, t, 1.0f, true, EdgeKind::Caused});
    return hippocampus::assemble_graph(nodes, in);
}

// Forward position of the edge from -> to.
uint32_t pos(const HippocampusGraph& g, const std::string& from, const std::string& to) {
    // Both ids must be nodes of the graph, because the results of find are dereferenced directly.
    const uint32_t f = *g.find(from), t = *g.find(to);
    // The edges leaving f occupy targets from row_ptr[f] up to, but not including, row_ptr[f + 1].
    // The position p counts across the whole array, not within the row.
    for (uint32_t p = g.row_ptr[f]; p < g.row_ptr[f + 1]; ++p)
        if (g.targets[p] == t) return p;
    // ADD_FAILURE records the problem without stopping, so the caller goes on with position 0.
    ADD_FAILURE() << from << "->" << to;
    return 0;
}

// The result refers into r, so r must outlive it. A name that matches no check throws, which gtest
// reports as a failure of the running test.
const retrieval::RefutationCheck& check(const retrieval::EdgeRefutation& r, const std::string& name) {
    for (const auto& c : r.checks)
        if (name == c.name) return c;
    throw std::runtime_error(name);
}

}  // namespace

TEST(RetrievalRefutation, ChecksOnSmallGraphs) {
    struct Case {
        const char* what;
        std::vector<NodeInput> nodes;
        std::vector<std::pair<std::string, std::string>> edges;
        const char* check;
        std::string detail;
        float score;
        V verdict;
    };
    std::vector<NodeInput> xy{node("X", 100), node("Y", 200)};
    // The confounder score is shared neighbours over all neighbours of X and Y, in either edge
    // direction and without the pair itself: s, a1 to a5 and s, b1 to b4 make 10 with 1 shared,
    // hence 0.1. The placebo scores fit 1 / (rate + 0.1): 10 when no placebo reaches Y, and 1 /
    // 1.1 without samples, as if the rate were 1. The temporal score is effect time minus cause
    // time, so 200 - 300 gives -100.
    const Case cases[] = {
        {"three neighbours in all",
         {node("X"), node("Y"), node("a"), node("b"), node("c")},
         {{"X", "Y"}, {"X", "a"}, {"Y", "b"}, {"c", "Y"}},
         "confounder",
         "Only 3 shared neighbors — too sparse to judge overlap",
         0.5f,
         V::Inconclusive},
        {"one of ten shared",
         {node("X"), node("Y"), node("s"), node("a1"), node("a2"), node("a3"), node("a4"), node("a5"), node("b1"),
          node("b2"), node("b3"), node("b4")},
         {{"X", "Y"},
          {"X", "s"},
          {"Y", "s"},
          {"X", "a1"},
          {"X", "a2"},
          {"X", "a3"},
          {"X", "a4"},
          {"X", "a5"},
          {"Y", "b1"},
          {"Y", "b2"},
          {"Y", "b3"},
          {"Y", "b4"}},
         "confounder",
         "Moderate overlap (J=0.100)",
         0.1f,
         V::Inconclusive},
        {"triangle corroborates",
         {node("X"), node("Z"), node("Y")},
         {{"X", "Y"}, {"X", "Z"}, {"Z", "Y"}},
         "corroboration",
         "1 alternative paths found",
         1.0f,
         V::Pass},
        {"lone edge uncorroborated",
         xy,
         {{"X", "Y"}},
         "corroboration",
         "No alternative path — direct edge not structurally corroborated",
         0.0f,
         V::Inconclusive},
        {"no placebo sample", xy, {{"X", "Y"}}, "placebo", "Only 0 placebo samples", 1.0f / 1.1f, V::Inconclusive},
        {"placebos never reach Y",
         {node("X"), node("Y"), node("p1"), node("q1"), node("p2"), node("q2"), node("p3"), node("q3")},
         {{"X", "Y"}, {"p1", "q1"}, {"p2", "q2"}, {"p3", "q3"}},
         "placebo",
         "Specificity 10.0x: X reaches Y but random nodes rarely do",
         10.0f,
         V::Pass},
        {"lone edge has no backdoor",
         xy,
         {{"X", "Y"}},
         "backdoor",
         "No backdoor path: edge is structurally necessary",
         0.0f,
         V::Pass},
        {"second parent opens a backdoor",
         {node("X"), node("Y"), node("Z")},
         {{"X", "Y"}, {"Z", "Y"}},
         "backdoor",
         "Backdoor path exists: association likely confounded, not causal",
         1.0f,
         V::Fail},
        {"cause first",
         xy,
         {{"X", "Y"}},
         "temporal",
         "Cause precedes effect (t_cause=100 < t_effect=200)",
         100.0f,
         V::Pass},
        {"effect first",
         {node("X", 300), node("Y", 200)},
         {{"X", "Y"}},
         "temporal",
         "Effect precedes cause (t_cause=300 > t_effect=200): temporally impossible",
         -100.0f,
         V::Fail},
        {"same second",
         {node("X", 5), node("Y", 5)},
         {{"X", "Y"}},
         "temporal",
         "Simultaneous timestamps (t=5): temporal order unresolvable",
         0.0f,
         V::Inconclusive},
        {"no times",
         {node("X", 0), node("Y", 200)},
         {{"X", "Y"}},
         "temporal",
         "No temporal data on one or both endpoints",
         200.0f,
         V::Inconclusive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto g = graph(c.nodes, c.edges);
        auto r = retrieval::refute_edge(g, pos(g, "X", "Y"));
        // One named check is compared per case; the other four may come out either way on the same
        // graph.
        const auto& ch = check(r, c.check);
        EXPECT_EQ(ch.detail, c.detail);
        EXPECT_NEAR(ch.score, c.score, 1e-5);
        EXPECT_EQ(ch.verdict, c.verdict);
    }
}

// The rows fit a rule that counts fails first: one gives D even beside four passes, two give F.
// Without a fail, five passes give A, four give B, and both three and none give C.
TEST(RetrievalRefutation, GradeFromPassesAndFails) {
    struct Case {
        std::array<V, 5> verdicts;
        char want;
    };
    const Case cases[] = {
        {{V::Pass, V::Pass, V::Pass, V::Pass, V::Pass}, 'A'},
        {{V::Pass, V::Pass, V::Inconclusive, V::Pass, V::Pass}, 'B'},
        {{V::Inconclusive, V::Pass, V::Inconclusive, V::Pass, V::Pass}, 'C'},
        {{V::Inconclusive, V::Inconclusive, V::Inconclusive, V::Inconclusive, V::Inconclusive}, 'C'},
        {{V::Pass, V::Pass, V::Pass, V::Fail, V::Pass}, 'D'},
        {{V::Fail, V::Pass, V::Pass, V::Fail, V::Pass}, 'F'},
    };
    for (const auto& c : cases) {
        std::array<retrieval::RefutationCheck, 5> checks;
        // Only the verdicts are filled in, so the grade has to follow from them without names or
        // scores.
        for (size_t i = 0; i < 5; ++i) checks[i].verdict = c.verdicts[i];
        EXPECT_EQ(retrieval::refutation_grade(checks), c.want);
    }

    // A triangle: corroborated and in time order, but Z is a second parent of Y.
    auto g = graph({node("X", 100), node("Z", 150), node("Y", 200)}, {{"X", "Y"}, {"X", "Z"}, {"Z", "Y"}});
    auto r = retrieval::refute_edge(g, pos(g, "X", "Y"));
    const char* names[] = {"confounder", "corroboration", "placebo", "backdoor", "temporal"};
    const V verdicts[] = {V::Inconclusive, V::Pass, V::Inconclusive, V::Fail, V::Pass};
    for (size_t i = 0; i < 5; ++i) {
        // The order of the checks is part of the contract here, and the lookup of checks[2] as the
        // placebo below relies on it.
        EXPECT_STREQ(r.checks[i].name, names[i]);
        EXPECT_EQ(r.checks[i].verdict, verdicts[i]) << names[i];
    }
    EXPECT_EQ(r.checks[2].detail, "Only 1 placebo samples");
    // Two passes, two inconclusive and one fail: the single backdoor fail decides the grade.
    EXPECT_EQ(r.grade, 'D');
}

/*
 * Checks in-place changes to a loaded graph: adding nodes, adding or switching off edges, and
 * retiring facts without a rebuild. The first tests patch a bare graph and read its arrays; the
 * later ones go through a Memory, whose generation counter shows how many patch passes ran. Loaded
 * edges stay in the row arrays while patched edges go to overlay lists kept in both directions.
 * Nodes are retired by a mark and keep their index, so they can be revived.
 */
#include <gtest/gtest.h>

#include "corelib/hippocampus/patches.h"
#include "corelib/memory/graph_patches.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/write_probe.h"
#include "tests/cpp/graph_rows_util.h"

using namespace qv;
using namespace qv::hippocampus;
using namespace qv::testing_graph;

namespace {

NodeInput chunk(std::string id, std::string text) {
    NodeInput n;
    n.id = std::move(id);
    n.text = std::move(text);
    return n;
}

// A memory over an in-memory store whose graph holds d1 -> o1 (caused) and
// d1 -> o1 (prevented), plus o2.
std::shared_ptr<memory::Memory> memory_with_graph() {
    auto m = memory::Memory::open_in_memory("core");
    EXPECT_TRUE(m.ok());
    const auto& s = (*m)->store();
    // These rows must be in the store before ensure_graph, which loads them into the row arrays.
    // Edges patched in later show up in the overlay lists instead, and the tests below rely on
    // that split.
    add_chunk(s, "d1", "switch logging to json lines", 1);
    add_chunk(s, "o1", "log parser broke", 2);
    add_chunk(s, "o2", "alerts went quiet", 3);
    add_edge(s, "d1", "o1", "caused", 0.8, 10);
    add_edge(s, "d1", "o1", "prevented", 0.5, 11);
    (*m)->ensure_graph();
    EXPECT_TRUE((*m)->graph_installed());
    return *m;
}

store::CausalEdge causal(std::string from, std::string from_text, std::string to, std::string to_text,
                         std::string relation, double confidence) {
    store::CausalEdge e;
    e.from_id = std::move(from);
    e.from_text = std::move(from_text);
    e.to_id = std::move(to);
    e.to_text = std::move(to_text);
    e.relation = std::move(relation);
    e.confidence = confidence;
    e.task_tag = "ops";
    e.event_time = 77;
    return e;
}

}  // namespace

TEST(HippocampusPatches, LabelledNodesAndOverlayEdges) {
    auto g = assemble_graph({chunk("a", "alpha"), chunk("b", "beta")}, {});
    // An id the graph already holds gives back its old index, and the new text is dropped.
    EXPECT_EQ(add_labelled_node(g, chunk("a", "changed")), 0u);
    EXPECT_EQ(g.texts[0], "alpha");
    const uint32_t c = add_labelled_node(g, chunk("c", "gamma gamma delta"));
    // A fact becomes a node whose text is "key: value", whose tag is the key and whose q-value is
    // the confidence.
    const uint32_t f = add_labelled_node(g, fact_node_input(3, "gamma", "delta", "user", 0.9));
    EXPECT_EQ(c, 2u);
    EXPECT_EQ(f, 3u);
    EXPECT_EQ(g.node_count, 4u);
    // Row pointers need node_count + 1 entries, so each added node must extend both directions by
    // one. All stay 0 because no loaded edge exists.
    EXPECT_EQ(g.row_ptr, (std::vector<uint32_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(g.row_ptr_rev.size(), 5u);
    EXPECT_EQ(g.term_index.at("gamma"), std::vector<uint32_t>{2});  // the fact node is not indexed
    EXPECT_EQ(g.texts[f], "gamma: delta");
    EXPECT_EQ(g.task_tags[f], "gamma");
    EXPECT_FLOAT_EQ(g.q_values[f], 0.9f);

    g.retired.insert(0);
    // Adding an edge at node 0 also takes away the retired mark set just above. The second call, a
    // prevented edge at 0.5, leaves the weight -0.15, that is 0.5 times -0.3, and both direction
    // lists must carry it.
    add_overlay_edge(g, 0, 1, EdgeKind::Caused, 0.8f);
    add_overlay_edge(g, 0, 1, EdgeKind::Prevented, 0.5f);  // refreshes: new weight, first kind
    ASSERT_EQ(g.overlay_out.at(0).size(), 1u);
    ASSERT_EQ(g.overlay_in.at(1).size(), 1u);
    EXPECT_EQ(g.overlay_out.at(0)[0].kind, EdgeKind::Caused);
    EXPECT_FLOAT_EQ(g.overlay_out.at(0)[0].weight, -0.15f);
    EXPECT_FLOAT_EQ(g.overlay_in.at(1)[0].weight, -0.15f);
    EXPECT_FALSE(g.retired.count(0));
}

TEST(HippocampusPatches, DeactivateEdgeCounts) {
    auto g = assemble_graph({chunk("d", "d"), chunk("o", "o"), chunk("x", "x")},
                            {{"d", "o", 0.9f, true, EdgeKind::Caused}, {"d", "o", 0.9f, true, EdgeKind::Prevented}});
    add_overlay_edge(g, 0, 2, EdgeKind::Caused, 1.0f);
    struct Case {
        const char* from;
        const char* to;
        std::optional<EdgeKind> kind;
        size_t want;
    };
    const Case cases[] = {
        {"d", "ghost", std::nullopt, 0},    {"d", "o", EdgeKind::Prevented, 1},  // only the retired relation
        {"d", "o", EdgeKind::Prevented, 0},                                      // already off
        {"d", "x", std::nullopt, 2},                                             // overlay: forward and reverse entries
        {"d", "x", std::nullopt, 0},        {"d", "o", std::nullopt, 1},         // the caused edge is still live
    };
    // All cases work on the same graph, so their order matters: the last d -> o call counts 1 only
    // because the prevented edge is already off.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + "->" + c.to);
        EXPECT_EQ(deactivate_edge(g, c.from, c.to, c.kind), c.want);
    }
}

TEST(HippocampusPatches, FactPatchesOnAnInstalledGraph) {
    auto m = memory_with_graph();
    const uint64_t gen = m->graph_generation();
    // Two facts of one scope share a scope node; 3 shared terms give fact links of 0.48.
    add_fact_node(*m, 41, "logging", "json lines parser", "user", 0.8);
    add_fact_node(*m, 42, "alerts", "paging", "user", 0.7);
    // One step for each add, although the first one also had to create the scope node.
    EXPECT_EQ(m->graph_generation(), gen + 2);
    {
        // The graph handle lives only in this block, so it is gone before the next patch needs the
        // graph.
        auto g = m->lock_graph();
        const uint32_t s = g->id_index.at("scope:user");
        const uint32_t f41 = g->id_index.at("fact:41");
        ASSERT_EQ(g->overlay_out.at(s).size(), 2u);
        EXPECT_EQ(g->overlay_out.at(s)[0].weight, 0.0f);
        const auto& links = g->overlay_out.at(f41);
        ASSERT_EQ(links.size(), 1u);
        EXPECT_EQ(g->ids[links[0].node], "d1");
        EXPECT_FLOAT_EQ(links[0].weight, 0.48f);
        EXPECT_EQ(g->overlay_in.at(f41).size(), 2u);                    // from the scope and from d1
        EXPECT_FALSE(g->overlay_out.count(g->id_index.at("fact:42")));  // shares nothing
    }
    // Retiring: an empty list is a no-op; unknown ids are passed over.
    retire_fact_nodes(*m, {});
    EXPECT_EQ(m->graph_generation(), gen + 2);
    // One call is one step however many ids it names, and the unknown 999 does not stop 41 from
    // being retired.
    retire_fact_nodes(*m, {41, 999});
    EXPECT_EQ(m->graph_generation(), gen + 3);
    {
        auto g = m->lock_graph();
        EXPECT_TRUE(g->retired.count(g->id_index.at("fact:41")));
    }
    // Recording it again revives it and keeps its old text.
    add_fact_node(*m, 41, "logging", "other", "user", 0.1);
    auto g = m->lock_graph();
    const uint32_t f41 = g->id_index.at("fact:41");
    // The node kept its index and its place in id_index while retired, so recording the fact only
    // has to clear the mark.
    EXPECT_FALSE(g->retired.count(f41));
    EXPECT_EQ(g->texts[f41], "logging: json lines parser");
}

TEST(HippocampusPatches, PatchesRerunWhenABuildLandsAtMostFourPasses) {
    struct Case {
        int epoch_moves;  // passes during which a build is "installed"
        uint64_t passes;
    };
    // With 3 moves, passes one to three each see the epoch change and the fourth stands, which
    // makes 4. With 100 moves the fourth pass is disturbed too, but the patch stops there instead
    // of looping on.
    const Case cases[] = {{0, 1}, {1, 2}, {3, 4}, {100, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.epoch_moves);
        auto m = memory_with_graph();
        int moves = 0;
        set_patch_pass_hook_for_tests([&](memory::Memory& mm) {
            // The hook runs once in each pass, so moves counts passes and only the first
            // epoch_moves of them are disturbed.
            if (moves++ < c.epoch_moves) mm.raise_graph_epoch_for_tests();
        });
        const uint64_t gen = m->graph_generation();
        add_fact_node(*m, 5, "k", "v", "user", 0.5);
        EXPECT_EQ(m->graph_generation() - gen, c.passes);
        // Starts the count again so that the retire meets the same disturbance as the add. The
        // generation is still measured from before the add, hence twice the passes.
        moves = 0;
        retire_fact_nodes(*m, {5});
        EXPECT_EQ(m->graph_generation() - gen, 2 * c.passes);
        // The hook is global and its lambda refers to locals of this iteration, so it must be
        // cleared before they go out of scope.
        set_patch_pass_hook_for_tests(nullptr);
    }
}

TEST(HippocampusPatches, NoGraphNoChange) {
    auto m = memory::Memory::open_in_memory("core");
    ASSERT_TRUE(m.ok());
    // ensure_graph was not called, and a patch does not build a graph on its own. Each call has to
    // return quietly and leave the generation at 0.
    add_fact_node(**m, 1, "k", "v", "user", 0.5);
    retire_fact_nodes(**m, {1});
    add_causal_edge(**m, causal("d9", "x", "o9", "y", "caused", 1.0));
    EXPECT_EQ((*m)->graph_generation(), 0u);
    EXPECT_FALSE((*m)->graph_installed());
}

TEST(HippocampusPatches, CausalEdgesAndDeltas) {
    auto m = memory_with_graph();
    // Between known nodes: one overlay edge, no node; twice still one.
    add_causal_edge(*m, causal("d1", "-", "o2", "-", "prevented", 0.5));
    add_causal_edge(*m, causal("d1", "-", "o2", "-", "prevented", 0.5));
    {
        auto g = m->lock_graph();
        EXPECT_EQ(g->node_count, 3u);
        const auto& out = g->overlay_out.at(g->id_index.at("d1"));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_FLOAT_EQ(out[0].weight, -0.15f);
    }
    // A delta: new edge to a new chunk (+1), a new fact (+1), a retired fact the graph holds (+1),
    // a retired relation that finds its edge (+1), and one that finds nothing (+0).
    add_fact_node(*m, 8, "k", "v", "user", 0.5);
    // Both counters are read after fact 8 is added, so that only the delta's own work is measured.
    const uint64_t pending = m->pending_writes();
    const uint64_t gen = m->graph_generation();
    memory::WriteDelta delta;
    delta.edges.push_back(causal("d1", "-", "o7", "new outcome", "caused", 0.9));
    delta.facts.push_back({9, "key", "value", "user", "agent", 0.6, 1, 1});
    delta.retired_facts = {8};
    delta.retired_edges = {{"d1", "o1", std::string("prevented"), {}}, {"o2", "o1", std::string("caused"), {}}};
    apply_write_delta(*m, delta);
    // Pending writes count what changed, 1 + 1 + 1 + 1 + 0 = 4, so the relation that matched no
    // edge adds nothing.
    EXPECT_EQ(m->pending_writes() - pending, 4u);
    // Only a lower bound, because the generation counts passes and a patch may need more than one.
    EXPECT_GE(m->graph_generation() - gen, 5u);
    auto g = m->lock_graph();
    const uint32_t o7 = g->id_index.at("o7");
    EXPECT_EQ(g->texts[o7], "new outcome");
    // The edge carries the tag "ops", but the chunk node made for its far end stays untagged. Its
    // creation time does come from the edge's event time, 77.
    EXPECT_FALSE(g->task_tags[o7].has_value());
    EXPECT_EQ(g->created_at[o7], 77);
    // Unlike a fact node, a chunk node added by a patch is entered in the term index, so its words
    // can be looked up.
    EXPECT_EQ(g->term_index.at("outcome").back(), o7);
    // The entries from row_ptr[d1] up to row_ptr[d1 + 1] are the loaded edges of d1. The patched
    // edge to o7 is in the overlay, so the loop meets just the two d1 -> o1 edges.
    const uint32_t d1 = g->id_index.at("d1");
    // Only the prevented edge of d1 -> o1 went dark; the caused one stays live.
    for (uint32_t e = g->row_ptr[d1]; e < g->row_ptr[d1 + 1]; ++e) {
        EXPECT_EQ(g->active[e] != 0, g->kinds[e] == EdgeKind::Caused);
    }
    // A retired fact can still be looked up by id; only the mark shows that it is out of use.
    EXPECT_TRUE(g->retired.count(g->id_index.at("fact:8")));
}

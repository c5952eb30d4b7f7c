/*
 * Checks how assemble_graph turns node and edge lists into compressed rows, forward by source and
 * in reverse by target, and how the term index over chunk texts is built. node and edge make short
 * inputs. expect_mirrored walks the reverse rows and matches each entry with its forward edge; the
 * hand-written shape test and the random graphs both use it. The remaining tests pin the weight
 * factors of the edge kinds, which nodes feed the term index, and that building the index in two
 * ranges and merging them gives the same postings as one pass.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "corelib/hippocampus/graph.h"

using namespace qv::hippocampus;

namespace {

NodeInput node(std::string id, std::string text = "") {
    NodeInput n;
    n.id = std::move(id);
    n.text = std::move(text);
    return n;
}

// The defaults give an active Caused edge, whose factor of 1 makes its weight equal its
// confidence.
EdgeInput edge(std::string from, std::string to, float conf = 1.0f, EdgeKind kind = EdgeKind::Caused,
               bool active = true) {
    return {std::move(from), std::move(to), conf, active, kind};
}

// Every CSR edge has exactly one reverse entry pointing back at it.
void expect_mirrored(const HippocampusGraph& g) {
    // The sizes are checked before front, back and the loops rely on them. A failed ASSERT leaves
    // only this helper, so the calling test carries on.
    ASSERT_EQ(g.row_ptr.size(), g.node_count + 1);
    ASSERT_EQ(g.row_ptr_rev.size(), g.node_count + 1);
    ASSERT_EQ(g.row_ptr.front(), 0u);
    ASSERT_EQ(g.row_ptr_rev.front(), 0u);
    ASSERT_EQ(g.row_ptr.back(), g.targets.size());
    ASSERT_EQ(g.row_ptr_rev.back(), g.rev_sources.size());
    ASSERT_TRUE(std::is_sorted(g.row_ptr.begin(), g.row_ptr.end()));
    ASSERT_TRUE(std::is_sorted(g.row_ptr_rev.begin(), g.row_ptr_rev.end()));
    std::vector<int> seen(g.targets.size(), 0);
    for (uint32_t j = 0; j < g.node_count; ++j) {
        for (uint32_t r = g.row_ptr_rev[j]; r < g.row_ptr_rev[j + 1]; ++r) {
            uint32_t e = g.rev_edges[r];
            // Must be fatal: the edge number indexes seen, targets and weights just below.
            ASSERT_LT(e, g.targets.size());
            ++seen[e];
            EXPECT_EQ(g.targets[e], j);
            uint32_t i = g.rev_sources[r];
            // An edge's source is not stored with it in the forward arrays; it follows from the
            // row whose range holds the edge number.
            EXPECT_TRUE(g.row_ptr[i] <= e && e < g.row_ptr[i + 1]) << "edge " << e << " not in row of " << i;
            EXPECT_EQ(g.rev_weights[r], g.weights[e]);
        }
    }
    // A count of 0 means the reverse rows miss the edge, and 2 means they list it twice.
    for (size_t e = 0; e < seen.size(); ++e) EXPECT_EQ(seen[e], 1) << "edge " << e;
}

}  // namespace

TEST(HippocampusGraph, EdgeKindsAndWeights) {
    struct Case {
        const char* relation;
        EdgeKind kind;
        float confidence;
        float weight;
        const char* name;
    };
    // Matching is case-sensitive, and a relation that is not recognised, even an empty one,
    // becomes NoEffect. Both spellings of co-occurrence parse to one kind, whose name has the
    // underscore.
    const Case cases[] = {
        {"caused", EdgeKind::Caused, 0.8f, 0.8f, "caused"},
        {"enabled", EdgeKind::Enabled, 0.8f, 0.4f, "enabled"},
        {"prevented", EdgeKind::Prevented, 0.9f, -0.27f, "prevented"},
        {"no_effect", EdgeKind::NoEffect, 0.9f, 0.0f, "no_effect"},
        {"Caused", EdgeKind::NoEffect, 0.9f, 0.0f, "no_effect"},
        {"", EdgeKind::NoEffect, 0.9f, 0.0f, "no_effect"},
        {"similar_to", EdgeKind::NoEffect, 0.9f, 0.0f, "no_effect"},
        {"fact", EdgeKind::Fact, 0.6f, 0.48f, "fact"},
        {"meta", EdgeKind::Meta, 0.5f, 0.3f, "meta"},
        {"co_occurrence", EdgeKind::CoOccurrence, 0.25f, 0.25f, "co_occurrence"},
        {"co-occurrence", EdgeKind::CoOccurrence, 0.25f, 0.25f, "co_occurrence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relation);
        EdgeKind k = edge_kind_from_relation(c.relation);
        EXPECT_EQ(k, c.kind);
        EXPECT_EQ(edge_kind_name(k), c.name);
        // With one edge the result sits in slot 0. base_weights keeps the raw confidence while
        // weights has the factor applied: prevented at 0.9 gives -0.3 * 0.9 = -0.27. A no_effect
        // edge weighs 0 but still takes a slot.
        auto g = assemble_graph({node("d"), node("o")}, {edge("d", "o", c.confidence, k)});
        ASSERT_EQ(g.edge_count(), 1u);
        EXPECT_EQ(g.base_weights[0], c.confidence);
        EXPECT_FLOAT_EQ(g.weights[0], c.weight);
        // Computed in f32, as the product of the f32 factor and base weight.
        EXPECT_EQ(g.weights[0], edge_kind_factor(k) * c.confidence);
    }
    EXPECT_EQ(edge_weight(EdgeKind::Prevented, 0.9f), -0.3f * 0.9f);
    // Pins the numeric values, so inserting or reordering kinds shows up here. The random test
    // also casts the numbers 0 to 6 to kinds.
    EXPECT_EQ(static_cast<int>(EdgeKind::Fact), 4);
    EXPECT_EQ(static_cast<int>(EdgeKind::CoOccurrence), 6);
}

TEST(HippocampusGraph, AssemblyShapes) {
    auto empty = assemble_graph({}, {});
    EXPECT_EQ(empty.node_count, 0u);
    // Even with no nodes the row pointers hold one 0, which keeps their size at node_count + 1.
    EXPECT_EQ(empty.row_ptr, std::vector<uint32_t>{0});
    EXPECT_EQ(empty.row_ptr_rev, std::vector<uint32_t>{0});
    EXPECT_TRUE(empty.targets.empty() && empty.id_index.empty() && empty.term_index.empty());

    // Nodes: a=0, b=1, c=2, a again=3 (the id maps to the later node).
    auto g = assemble_graph({node("a"), node("b"), node("c"), node("a")},
                            {
                                edge("c", "b", 0.5f),                           // from c
                                edge("a", "b", 0.9f, EdgeKind::Caused, false),  // invalidated, from a(3)
                                edge("b", "missing"),                           // dropped
                                edge("b", "b"),                                 // self loop
                                edge("a", "b", 0.9f),                           // parallel
                                edge("b", "c", 0.4f, EdgeKind::Prevented),
                            });
    EXPECT_EQ(g.node_count, 4u);
    EXPECT_EQ(g.id_index.at("a"), 3u);
    // Row i spans entries i to i + 1: the first a has no edges because its id now means node 3, b
    // has two, c one and a(3) two. That makes five of the six inputs, as the edge to "missing" is
    // dropped.
    EXPECT_EQ(g.row_ptr, (std::vector<uint32_t>{0, 0, 2, 3, 5}));
    // Node b's out-edges keep edge-list order: self loop, then b->c.
    EXPECT_EQ(g.targets[0], 1u);
    EXPECT_EQ(g.targets[1], 2u);
    EXPECT_FLOAT_EQ(g.weights[1], -0.12f);
    // Node a(3): the invalidated edge then its parallel twin.
    EXPECT_EQ(g.targets[3], 1u);
    EXPECT_EQ(g.targets[4], 1u);
    // Invalidated edges keep their slot and are only flagged, and parallel edges are not merged.
    EXPECT_EQ(g.active[3], 0);
    EXPECT_EQ(g.active[4], 1);
    // Reverse row of b lists sources ascending: b(1), c(2), a(3), a(3).
    std::vector<uint32_t> rev_b(g.rev_sources.begin() + g.row_ptr_rev[1], g.rev_sources.begin() + g.row_ptr_rev[2]);
    EXPECT_EQ(rev_b, (std::vector<uint32_t>{1, 2, 3, 3}));
    expect_mirrored(g);
}

TEST(HippocampusGraph, TermIndexHoldsChunkNodesOnce) {
    auto g = assemble_graph({node("d1", "Redis cache cache for the sessions"), node("fact:1", "cache: redis"),
                             node("scope:user", "[user scope]"), node("o1", "the cache warmed")},
                            {});
    // Node 0 repeats the word but is listed once, and the fact at position 1 is left out although
    // its text has it.
    EXPECT_EQ(g.term_index.at("cache"), (std::vector<uint32_t>{0, 3}));
    EXPECT_EQ(g.term_index.at("redis"), (std::vector<uint32_t>{0}));
    // Both chunks contain "the", so its absence comes from the stop words; "scope" and "user" are
    // absent because a scope node is not a chunk.
    EXPECT_FALSE(g.term_index.count("the"));
    EXPECT_FALSE(g.term_index.count("scope"));
    EXPECT_FALSE(g.term_index.count("user"));
}

TEST(HippocampusGraph, RandomGraphsMirrorEveryEdge) {
    // The fixed seed lets a failing round be repeated with the same build.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 20; ++round) {
        const int n = 1 + static_cast<int>(rng() % 60);
        std::vector<NodeInput> nodes;
        // Drawing ids from a range of n + 5 makes duplicates likely, which tests that edges go to
        // the later node.
        for (int i = 0; i < n; ++i) nodes.push_back(node("n" + std::to_string(rng() % (n + 5))));
        std::vector<EdgeInput> edges;
        const int m = static_cast<int>(rng() % 400);
        for (int k = 0; k < m; ++k) {
            // Edge ends come from n + 8 ids, wider than the node range, so some name no node and
            // must be dropped. About one edge in five is inactive.
            edges.push_back(edge("n" + std::to_string(rng() % (n + 8)), "n" + std::to_string(rng() % (n + 8)),
                                 static_cast<float>(rng() % 100) / 100.0f, static_cast<EdgeKind>(rng() % 7),
                                 rng() % 5 != 0));
        }
        auto g = assemble_graph(nodes, edges);
        SCOPED_TRACE(round);
        expect_mirrored(g);
        // Every edge whose two ends are nodes is kept.
        size_t kept = 0;
        // Each edge adds 0 or 1. The active flag plays no part, since inactive edges are kept too.
        for (const auto& e : edges) kept += g.id_index.count(e.from_id) && g.id_index.count(e.to_id);
        EXPECT_EQ(g.edge_count(), kept);
    }
}

// The load builds the term index in two halves on two workers; every split
// must give what adding each chunk's postings in order gives.
TEST(HippocampusGraph, TermIndexInHalvesEqualsPostingsAddedInOrder) {
    const std::vector<std::string> ids = {"d1", "o1", "fact:9", "d2", "scope:user", "o2", "d3", "o3"};
    const std::vector<std::string> texts = {
        "Redis cache cache for the sessions", "getUserName on the HTTPServer", "cache: redis", "", "[user scope]",
        "CACHE warmed, redis REDIS",          "café naïve 東京 deploy",        "the a of"};
    TermIndex expected;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (is_chunk_node_id(ids[i])) add_term_postings(expected, texts[i], static_cast<uint32_t>(i));
    }
    // Guards the reference itself: if it were empty, the comparisons below could pass without
    // proving anything.
    ASSERT_EQ(expected.at("cache"), (std::vector<uint32_t>{0, 5}));
    // The first and last splits leave one half empty.
    for (size_t split = 0; split <= ids.size(); ++split) {
        SCOPED_TRACE(split);
        TermIndex index = index_chunk_terms(ids, texts, 0, split);
        // The second half must use positions in the whole list, not in its own range, and be
        // merged after the first to stay ascending. Split 3 gives "cache" {0} and {5}, merged to
        // {0, 5}.
        merge_term_postings(index, index_chunk_terms(ids, texts, split, ids.size()));
        EXPECT_EQ(index, expected);
    }
}

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "corelib/hippocampus/load.h"
#include "corelib/hippocampus/q_neighbourhood.h"
#include "corelib/retrieval/qvalues.h"
#include "corelib/store/live_edge_snapshot.h"
#include "tests/cpp/consolidate_util.h"
#include "tests/cpp/graph_rows_util.h"

using namespace qv;
using namespace qv::testing_graph;

namespace {

// Decisions at and off the default q-value, tied and retired first edges,
// live and retired meta links, co-occurrence links (one to no chunk), an
// edge back to another decision and one to itself.
void fill(const store::CausalStore& s) {
    add_chunk(s, "d1", "use redis cache layer", 10);
    add_chunk(s, "d2", "shard the queue", 20, "0.3");
    add_chunk(s, "d3", "pin the compiler", 30);
    add_chunk(s, "d4", "retry uploads", 35);
    add_chunk(s, "o1", "outcome one", 40);
    add_chunk(s, "o2", "outcome two", 41, "0.95");
    add_chunk(s, "o3", "outcome three", 42, "0.1");
    add_chunk(s, "o4", "outcome four", 43, "0.7");
    add_chunk(s, "o5", "outcome five", 44, "1.0");
    add_chunk(s, "o6", "outcome six", 45, "0.99");
    add_chunk(s, "lonely", "no edges at all", 46, "0.4");
    // d1: a first edge at the default, then two at one event time (the
    // lower id decides; the retired one counts as well).
    add_edge(s, "d1", "o1", "caused", 0.5, 90);
    add_edge(s, "d1", "o2", "enabled", 0.6, 100);
    add_edge(s, "d1", "o3", "caused", 0.8, 100, std::nullopt, int64_t{110});
    add_edge(s, "d2", "o4", "caused", 0.9, 100);
    add_meta(s, "d2", "d1", 0.6);
    add_meta(s, "d2", "o5", 0.6, int64_t{70});
    add_cooccurrence(s, "d2", "o6", 0.2);
    add_cooccurrence(s, "d2", "ghost", 0.2);
    add_edge(s, "d3", "d1", "caused", 0.6, 90);
    add_edge(s, "d3", "d3", "no_effect", 0.5, 95);
    add_edge(s, "d4", "o5", "prevented", 0.5, 80);
}

}  // namespace

TEST(HippocampusQNeighbourhood, LearningMatchesTheWholeGraph) {
    auto sr = store::CausalStore::open_in_memory();
    ASSERT_TRUE(sr.ok());
    fill(*sr);
    // In learning order: repeats, a node learnt after a node that reads it,
    // a chunk without edges and ids that name no chunk.
    const std::vector<std::string> ids = {"d1", "o1", "d2", "o4", "d3", "d1", "d4", "lonely", "ghost", "missing"};
    auto whole = hippocampus::load_graph_from_store(*sr);
    ASSERT_TRUE(whole.ok()) << whole.error().to_string();
    auto part = hippocampus::load_q_neighbourhood(*sr, ids, nullptr, true);
    ASSERT_TRUE(part.ok()) << part.error().to_string();
    ASSERT_TRUE(part->has_value());
    hippocampus::HippocampusGraph& g = (*part)->graph;
    for (const auto& id : ids) {
        const bool learnt = retrieval::learn_q_value(*whole, id, 0.1f, 0.9f);
        EXPECT_EQ(retrieval::learn_q_value(g, id, 0.1f, 0.9f), learnt) << id;
    }
    EXPECT_FALSE(g.find("ghost"));
    for (size_t k = 0; k < g.node_count; ++k) {
        const auto at = whole->find(g.ids[k]);
        ASSERT_TRUE(at) << g.ids[k];
        EXPECT_EQ(g.q_values[k], whole->q_values[*at]) << g.ids[k];  // bit for bit
    }
    // Every node the whole graph changed is in the part.
    auto before = hippocampus::load_graph_from_store(*sr);
    ASSERT_TRUE(before.ok());
    for (size_t k = 0; k < whole->node_count; ++k) {
        if (whole->q_values[k] != before->q_values[k]) {
            EXPECT_TRUE(g.find(whole->ids[k])) << whole->ids[k];
        }
    }
    // Beside it: every chunk the whole load gives another value than the
    // stored one, with that value.
    std::vector<std::pair<std::string, float>> differ;
    for (size_t k = 0; k < before->node_count; ++k) {
        const double stored =
            testing_consolidate::real_of(*sr, "SELECT q_value FROM chunks WHERE id = " + quote(before->ids[k]));
        if (static_cast<double>(before->q_values[k]) != stored)
            differ.emplace_back(before->ids[k], before->q_values[k]);
    }
    auto changes = (*part)->loaded_changes;
    std::sort(differ.begin(), differ.end());
    std::sort(changes.begin(), changes.end());
    EXPECT_EQ(changes, differ);
    EXPECT_EQ(std::count_if(differ.begin(), differ.end(), [](const auto& c) { return c.first == "d1"; }), 1);
}

TEST(HippocampusQNeighbourhood, StoresOnlyTheWholeLoadReadsExactly) {
    struct Case {
        const char* name;
        std::function<void(const store::CausalStore&)> add;
        bool by_key;
    };
    const Case cases[] = {
        {"plain", [](const store::CausalStore&) {}, true},
        {"retired fact", [](const store::CausalStore& s) { add_fact(s, 1, "db", "redis", "agent", 0.8, 5); }, true},
        {"live fact", [](const store::CausalStore& s) { add_fact(s, 1, "db", "redis", "agent", 0.8); }, false},
        {"text q-value", [](const store::CausalStore& s) { add_chunk(s, "odd", "odd", 50, "'high'"); }, false},
        {"text edge time",
         [](const store::CausalStore& s) {
             exec(s, "UPDATE causal_edges SET valid_to = 'later' WHERE from_id = 'd4'");
         },
         false},
        {"blob retired edge end",
         [](const store::CausalStore& s) {
             exec(
                 s,
                 "PRAGMA foreign_keys=OFF; UPDATE causal_edges SET to_id = CAST(to_id AS BLOB) WHERE valid_to IS NOT NULL; PRAGMA foreign_keys=ON");
         },
         false},
        {"text meta confidence",
         [](const store::CausalStore& s) { exec(s, "UPDATE meta_causal_edges SET confidence = 'x'"); }, false},
        {"text co-occurrence weight",
         [](const store::CausalStore& s) { exec(s, "UPDATE cooccurrence_edges SET weight = 'x'"); }, false},
    };
    for (const auto& c : cases) {
        auto sr = store::CausalStore::open_in_memory();
        ASSERT_TRUE(sr.ok());
        fill(*sr);
        c.add(*sr);
        auto part = hippocampus::load_q_neighbourhood(*sr, {"d1", "d2"});
        ASSERT_TRUE(part.ok()) << c.name << ": " << part.error().to_string();
        EXPECT_EQ(part->has_value(), c.by_key) << c.name;
        auto conn = sr->conn();
        ASSERT_TRUE(conn.ok());
        EXPECT_TRUE(conn->conn().autocommit()) << c.name;
        // Held live edges stand in for the live rows' check, not the others'.
        store::LiveEdgeSnapshot live(*sr);
        ASSERT_TRUE(live.edges().ok()) << c.name;
        auto held = live.complete_edges();
        ASSERT_TRUE(held.ok() && *held) << c.name;
        auto beside = hippocampus::load_q_neighbourhood(*sr, {"d1", "d2"}, &live);
        ASSERT_TRUE(beside.ok()) << c.name;
        EXPECT_EQ(beside->has_value(), c.by_key) << c.name;
    }
}

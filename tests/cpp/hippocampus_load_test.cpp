#include <gtest/gtest.h>

#include "corelib/hippocampus/load.h"
#include "corelib/util/clock.h"
#include "corelib/util/text.h"
#include "tests/cpp/graph_rows_util.h"

using namespace qv;
using namespace qv::hippocampus;
using namespace qv::testing_graph;

namespace {

hippocampus::HippocampusGraph load(const store::CausalStore& s) {
    auto g = load_graph_from_store(s);
    EXPECT_TRUE(g.ok()) << g.error().to_string();
    return g.ok() ? std::move(g).value() : hippocampus::HippocampusGraph{};
}

// Kinds and targets of node `id`'s forward row, as "kind>target".
std::vector<std::string> row(const HippocampusGraph& g, const std::string& id) {
    uint32_t i = g.id_index.at(id);
    std::vector<std::string> out;
    for (uint32_t e = g.row_ptr[i]; e < g.row_ptr[i + 1]; ++e) {
        out.push_back(std::string(edge_kind_name(g.kinds[e])) + (g.active[e] ? ">" : "-off>") + g.ids[g.targets[e]]);
    }
    return out;
}

}  // namespace

TEST(HippocampusLoad, EmptyDatabaseGivesEmptyGraph) {
    auto s = store::CausalStore::open_in_memory();
    ASSERT_TRUE(s.ok());
    clock::set_now_for_tests(1'800'000'000);
    auto conn = s->conn();
    ASSERT_TRUE(conn.ok());
    auto loaded = load_graph(conn->conn());
    clock::reset_now();
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_EQ(loaded->graph.node_count, 0u);
    EXPECT_EQ(loaded->build_time, 1'800'000'000);
    EXPECT_TRUE(conn->conn().autocommit());
}

TEST(HippocampusLoad, NodePlacementQValuesTagsAndSources) {
    auto sr = store::CausalStore::open_in_memory();
    ASSERT_TRUE(sr.ok());
    const auto& s = *sr;
    // Chunks, oldest first: d1 d2 d3 d4 then the outcomes.
    add_chunk(s, "d1", "use redis cache layer", 10);
    add_chunk(s, "d2", "shard the queue", 20);
    add_chunk(s, "d3", "pin the compiler", 30, "0.3");
    add_chunk(s, "d4", "retry uploads", 40);
    for (int i = 1; i <= 6; ++i) add_chunk(s, "o" + std::to_string(i), "outcome " + std::to_string(i), 50 + i);
    // d1: 0.9 (earlier) then 0.7 -> 0.9; tags a (earlier) then b.
    add_edge(s, "d1", "o1", "caused", 0.9, 100, "a");
    add_edge(s, "d1", "o2", "enabled", 0.7, 200, "b");
    // d2: 0.5 first leaves it open, 0.8 decides; an untagged earlier edge does not block tag c.
    add_edge(s, "d2", "o3", "caused", 0.5, 150);
    add_edge(s, "d2", "o4", "prevented", 0.8, 250, "c");
    // d3 stored at 0.3 keeps it.
    add_edge(s, "d3", "o5", "caused", 0.9, 120);
    // An invalidated edge is inactive but still passes its tag and confidence.
    add_edge(s, "d4", "o6", "no_effect", 0.6, 90, "z", 500);
    // Facts: two in scope user (one node, placed before the first), one retired, one custom scope.
    add_fact(s, 7, "lang", "en", "user", 0.9);
    add_fact(s, 8, "editor", "vim", "user", 0.7);
    add_fact(s, 9, "old", "gone", "user", 0.5, 400);
    add_fact(s, 10, "redis", "cache layer", "team:a", 0.6);
    // Meta edges: live between nodes, to a missing id, retired.
    add_meta(s, "d1", "d2", 0.5);
    add_meta(s, "d1", "ghost", 0.5);
    add_meta(s, "d2", "d3", 0.5, 300);
    // Co-occurrence: between nodes, and to a missing id.
    add_cooccurrence(s, "o1", "o2", 0.3);
    add_cooccurrence(s, "o1", "ghost", 0.3);

    auto g = load(s);
    const std::vector<std::string> ids = {"d1", "d2", "d3",         "d4",     "o1",     "o2",           "o3",     "o4",
                                          "o5", "o6", "scope:user", "fact:7", "fact:8", "scope:team:a", "fact:10"};
    ASSERT_EQ(g.ids, ids);

    struct NodeCase {
        std::string id;
        float q;
        std::optional<std::string> tag;
    };
    const NodeCase nodes[] = {
        {"d1", 0.9f, "a"},          {"d2", 0.8f, "c"},
        {"d3", 0.3f, std::nullopt}, {"d4", 0.6f, "z"},
        {"o1", 0.5f, "a"},          {"o2", 0.5f, "b"},
        {"o3", 0.5f, std::nullopt}, {"o6", 0.5f, "z"},
        {"fact:7", 0.9f, "lang"},   {"scope:user", 0.5f, std::nullopt},
    };
    for (const auto& n : nodes) {
        SCOPED_TRACE(n.id);
        uint32_t i = g.id_index.at(n.id);
        EXPECT_FLOAT_EQ(g.q_values[i], n.q);
        EXPECT_EQ(g.task_tags[i], n.tag);
    }
    const uint32_t f7 = g.id_index.at("fact:7");
    EXPECT_EQ(g.texts[f7], "lang: en");
    EXPECT_EQ(g.scopes[f7], "user");
    EXPECT_EQ(g.created_at[f7], 0);
    EXPECT_EQ(g.texts[g.id_index.at("scope:user")], "[user scope]");
    EXPECT_EQ(g.created_at[g.id_index.at("d2")], 20);

    EXPECT_EQ(row(g, "d1"), (std::vector<std::string>{"caused>o1", "enabled>o2", "meta>d2", "fact>fact:10"}));
    EXPECT_EQ(row(g, "d2"), (std::vector<std::string>{"caused>o3", "prevented>o4"}));
    EXPECT_EQ(row(g, "d4"), (std::vector<std::string>{"no_effect-off>o6"}));
    EXPECT_EQ(row(g, "o1"), (std::vector<std::string>{"co_occurrence>o2"}));
    EXPECT_EQ(row(g, "scope:user"), (std::vector<std::string>{"no_effect>fact:7", "no_effect>fact:8"}));
    // The team:a fact shares three words with d1, tagged "a": linked both ways, last.
    EXPECT_EQ(row(g, "fact:10"), (std::vector<std::string>{"fact>d1"}));
    EXPECT_EQ(row(g, "scope:team:a"), (std::vector<std::string>{"no_effect>fact:10"}));
    const uint32_t scope_edge = g.row_ptr[g.id_index.at("scope:user")];
    EXPECT_FLOAT_EQ(g.base_weights[scope_edge], 0.9f);
    EXPECT_EQ(g.weights[scope_edge], 0.0f);
    EXPECT_FLOAT_EQ(g.base_weights[g.row_ptr[g.id_index.at("o1")]], 0.3f);
    EXPECT_FALSE(g.id_index.count("fact:9"));
}

TEST(HippocampusLoad, UnreadableColumnFailsTheLoad) {
    auto s = store::CausalStore::open_in_memory();
    ASSERT_TRUE(s.ok());
    add_chunk(*s, "d1", "fine", 1);
    add_chunk(*s, "d2", "broken", 2, "'high'");
    auto conn = s->conn();
    ASSERT_TRUE(conn.ok());
    auto loaded = load_graph(conn->conn());
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().to_string().find("Invalid column type"), std::string::npos) << loaded.error().to_string();
    EXPECT_TRUE(conn->conn().autocommit());  // rolled back
}

TEST(HippocampusLoad, ChunksTakeCreationOrderAndIdsResolveAgainstTheWholeLoad) {
    auto sr = store::CausalStore::open_in_memory();
    ASSERT_TRUE(sr.ok());
    const auto& s = *sr;
    // Stored out of time order, with ties: equal times keep the order of storing.
    add_chunk(s, "late", "Late Apple", 30);
    add_chunk(s, "tie1", "first apple tie", 20);
    add_chunk(s, "early", "EARLY pear", 10);
    add_chunk(s, "tie2", "second apple tie", 20);
    // A chunk whose id a fact node takes over later.
    add_chunk(s, "fact:3", "shadowed chunk", 40);
    // Ends that are no chunk (older stores hold such rows): a later fact and
    // scope node, and nothing at all.
    add_edge(s, "early", "fact:3", "caused", 0.9, 1);
    exec(s,
         "PRAGMA foreign_keys=OFF; INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, "
         "discovered_at) VALUES ('tie1', 'scope:user', 'enabled', 0.9, 2, 2), ('tie2', 'ghost', 'caused', 0.9, 3, 3); "
         "PRAGMA foreign_keys=ON;");
    add_fact(s, 3, "fruit", "kiwi", "user", 0.8);

    auto g = load(s);
    const std::vector<std::string> ids = {"early", "tie1", "tie2", "late", "fact:3", "scope:user", "fact:3"};
    ASSERT_EQ(g.ids, ids);
    EXPECT_EQ(g.texts[0], "EARLY pear");
    EXPECT_EQ(g.created_at, (std::vector<int64_t>{10, 20, 20, 30, 40, 0, 0}));
    for (uint32_t i = 0; i < g.node_count; ++i) EXPECT_EQ(g.lowered_texts.at(i), text::to_lower(g.texts[i]));
    EXPECT_EQ(g.term_index.at("apple"), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_FALSE(g.term_index.count("shadowed"));  // its id reads as a fact node
    EXPECT_EQ(g.id_index.at("fact:3"), 6u);

    EXPECT_EQ(row(g, "early"), (std::vector<std::string>{"caused>fact:3"}));
    EXPECT_EQ(g.targets[g.row_ptr[0]], 6u);
    EXPECT_EQ(row(g, "tie1"), (std::vector<std::string>{"enabled>scope:user"}));
    EXPECT_TRUE(row(g, "tie2").empty());
    EXPECT_EQ(g.edge_count(), 3u);  // the two above and scope -> fact
}

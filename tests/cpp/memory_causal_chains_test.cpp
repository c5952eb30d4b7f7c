// Forward effect chains: which edges take part, ordering, the depth bound and
// cycles.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corelib/memory/causal_chains.h"
#include "tests/cpp/graph_rows_util.h"

namespace qv {
namespace {

using memory::ops::Chain;
using memory::ops::effect_chains_from;
using memory::ops::effect_chains_from_text;
using testing_graph::add_chunk;
using testing_graph::add_edge;

struct Link {
    std::string from;
    std::string to;
    std::string relation;
    double confidence;
    std::optional<int64_t> valid_to = std::nullopt;
};

std::vector<Chain> walk(const std::vector<std::string>& chunks, const std::vector<Link>& links, uint64_t depth,
                        const std::vector<std::string>& seeds = {"a"}) {
    auto s = store::CausalStore::open_in_memory();
    EXPECT_TRUE(s.ok());
    for (const auto& c : chunks) add_chunk(*s, c, "text of " + c, 1);
    for (const auto& l : links) add_edge(*s, l.from, l.to, l.relation, l.confidence, 1, std::nullopt, l.valid_to);
    auto chains = effect_chains_from(*s, seeds, depth);
    EXPECT_TRUE(chains.ok()) << chains.error().to_string();
    return chains.ok() ? *chains : std::vector<Chain>{};
}

// Each chain as its hops' target ids joined by ">".
std::vector<std::string> shapes(const std::vector<Chain>& chains) {
    std::vector<std::string> out;
    for (const auto& c : chains) {
        std::string s;
        for (const auto& h : c) s += (s.empty() ? "" : ">") + h.to_id;
        out.push_back(s);
    }
    return out;
}

TEST(MemoryCausalChains, WhichEdgesTakePartAndInWhatOrder) {
    struct Case {
        const char* name;
        std::vector<Link> links;
        uint64_t depth;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"two outcomes, stronger first", {{"a", "b", "caused", 0.8}, {"a", "c", "caused", 0.9}}, 3, {"c", "b"}},
        {"0.6 x 3 stops below the floor",
         {{"a", "b", "caused", 0.6}, {"b", "c", "caused", 0.6}, {"c", "e", "caused", 0.6}},
         3,
         {"b>c", "b"}},
        {"depth 0 walks one hop", {{"a", "b", "caused", 0.9}, {"b", "c", "caused", 0.9}}, 0, {"b"}},
        {"prevented takes part", {{"a", "b", "prevented", 0.9}}, 3, {"b"}},
        {"co-occurrence, no effect, weak and retired edges give nothing",
         {{"a", "b", "co_occurrence", 0.9},
          {"a", "e", "no_effect", 0.9},
          {"a", "f", "caused", 0.29},
          {"a", "g", "caused", 0.9, 5}},
         3,
         {}},
        {"a non-causal hop ends the path", {{"a", "b", "caused", 0.9}, {"b", "c", "no_effect", 0.9}}, 3, {"b"}},
    };
    for (const auto& c : cases) {
        const auto chains = walk({"a", "b", "c", "e", "f", "g"}, c.links, c.depth);
        EXPECT_EQ(shapes(chains), c.expected) << c.name;
    }
}

// Chains of equal depth and product are shown in the order the walk reaches
// them: the seed edges by edge id, whatever the order, repeats or ids of the
// decisions asked for, and the hops after them breadth first. Here the
// decisions' ids sort the other way round from their edges' ids, so a walk
// that takes its seeds in decision id order shows the ties reversed.
TEST(MemoryCausalChains, EqualChainsKeepTheWalksOrder) {
    struct Case {
        const char* name;
        std::vector<Link> links;
        std::vector<std::string> seeds;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"one hop each, by edge id",
         {{"z", "x", "caused", 0.6}, {"m", "w", "caused", 0.6}, {"a", "y", "caused", 0.6}, {"z", "v", "enabled", 0.6}},
         {"a", "m", "z"},
         {"x", "w", "y", "v"}},
        {"repeated and unknown decisions change nothing",
         {{"z", "x", "caused", 0.6}, {"m", "w", "caused", 0.6}, {"a", "y", "caused", 0.6}},
         {"m", "a", "q", "z", "a", "m"},
         {"x", "w", "y"}},
        {"a retired seed edge leaves the others in place",
         {{"z", "x", "caused", 0.6}, {"m", "w", "caused", 0.6, 5}, {"a", "y", "caused", 0.6}},
         {"a", "m", "z"},
         {"x", "y"}},
        {"second hops follow their first hops' order",
         {{"z", "x", "caused", 0.8}, {"a", "y", "caused", 0.8}, {"y", "q", "caused", 0.8}, {"x", "p", "caused", 0.8}},
         {"a", "z"},
         {"x>p", "y>q", "x", "y"}},
    };
    for (const auto& c : cases) {
        const auto chains = walk({"a", "m", "z", "p", "q", "v", "w", "x", "y"}, c.links, 3, c.seeds);
        EXPECT_EQ(shapes(chains), c.expected) << c.name;
    }
}

TEST(MemoryCausalChains, HopsCarryTextsConfidenceAndRunningProduct) {
    const auto chains = walk({"a", "b", "c"}, {{"a", "b", "caused", 0.6}, {"b", "c", "enabled", 0.6}}, 2);
    ASSERT_EQ(chains.size(), 2u);
    const Chain& two = chains[0];
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].hop, 1u);
    EXPECT_EQ(two[1].hop, 2u);
    EXPECT_EQ(two[0].from_text, "text of a");
    EXPECT_EQ(two[1].to_text, "text of c");
    EXPECT_EQ(two[1].rel, "enabled");
    EXPECT_FALSE(two[1].pol.has_value());
    EXPECT_DOUBLE_EQ(two[1].chain_confidence, 0.6 * 0.6);
}

// A hop shows both texts or, when one of its chunks cannot be read as text,
// neither; the hops around it keep theirs.
TEST(MemoryCausalChains, AHopWithAnUnreadableChunkShowsNoText) {
    auto s = store::CausalStore::open_in_memory();
    ASSERT_TRUE(s.ok());
    for (const char* c : {"a", "b", "c", "d"}) add_chunk(*s, c, std::string("text of ") + c, 1);
    add_edge(*s, "a", "b", "caused", 1.0, 1);
    add_edge(*s, "b", "c", "caused", 1.0, 1);
    add_edge(*s, "c", "d", "caused", 1.0, 1);
    {
        auto pc = s->conn();
        ASSERT_TRUE(pc.ok());
        ASSERT_TRUE((*pc)->exec("UPDATE chunks SET text = X'00' WHERE id = 'c'").ok());
    }
    auto chains = effect_chains_from(*s, {"a"}, 3);
    ASSERT_TRUE(chains.ok()) << chains.error().to_string();
    ASSERT_FALSE(chains->empty());
    const Chain& longest = chains->front();
    ASSERT_EQ(longest.size(), 3u);
    EXPECT_EQ(longest[0].from_text, "text of a");
    EXPECT_EQ(longest[0].to_text, "text of b");
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(longest[i].from_text, "") << i;
        EXPECT_EQ(longest[i].to_text, "") << i;
    }
}

// A cycle, or a depth far beyond the cap, must end: no path takes an edge
// twice and no path grows past 10 hops.
TEST(MemoryCausalChains, CyclesAndHugeDepthsEnd) {
    const auto cycle =
        walk({"a", "b"}, {{"a", "b", "caused", 1.0}, {"b", "a", "caused", 1.0}, {"a", "a", "caused", 1.0}}, UINT64_MAX);
    for (const auto& c : cycle) EXPECT_LE(c.size(), 3u);
    EXPECT_FALSE(cycle.empty());

    std::vector<std::string> chunks = {"a"};
    std::vector<Link> line;
    for (int i = 1; i <= 15; ++i) {
        chunks.push_back("n" + std::to_string(i));
        line.push_back({i == 1 ? "a" : "n" + std::to_string(i - 1), "n" + std::to_string(i), "caused", 1.0});
    }
    const auto long_walk = walk(chunks, line, 1000);
    ASSERT_FALSE(long_walk.empty());
    EXPECT_EQ(long_walk.front().size(), memory::ops::kMaxEffectDepth);
}

TEST(MemoryCausalChains, SeedsByDecisionTextAndEmptySeedList) {
    auto s = store::CausalStore::open_in_memory();
    ASSERT_TRUE(s.ok());
    add_chunk(*s, "d1", "Deploy on Friday", 1);
    add_chunk(*s, "d2", "rollback", 1);
    add_chunk(*s, "o1", "outage", 1);
    add_edge(*s, "d1", "o1", "caused", 0.9, 1);
    add_edge(*s, "d2", "o1", "caused", 0.9, 1);
    auto chains = effect_chains_from_text(*s, "%deploy%", 3);
    ASSERT_TRUE(chains.ok());
    ASSERT_EQ(chains->size(), 1u);
    EXPECT_EQ((*chains)[0][0].from_id, "d1");

    auto none = effect_chains_from(*s, {}, 3);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace qv

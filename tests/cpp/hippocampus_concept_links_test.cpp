/*
 * Checks how index_node_terms links fact nodes to the chunks that share enough terms with them,
 * and what weight a link gets. chunk and fact build the input nodes. links_of finds the facts by
 * id prefix, runs the indexer, checks that a fact-to-chunk edge is followed by its reverse, and
 * folds the pairs into a map from chunk id to weight. The tests on term counts, widespread terms
 * and scopes read that map. The test of the link limit reads the edge list itself, because a map
 * would lose the order.
 */
#include <gtest/gtest.h>

#include <map>

#include "corelib/hippocampus/concept_links.h"

using namespace qv::hippocampus;

namespace {

NodeInput chunk(std::string id, std::string text, std::optional<std::string> tag = std::nullopt) {
    NodeInput n;
    n.id = std::move(id);
    n.text = std::move(text);
    n.task_tag = std::move(tag);
    return n;
}

// links_of tells facts from chunks by the "fact:" prefix alone, so chunk ids in these tests must
// not start with it.
NodeInput fact(int id, std::string text, std::string scope = "user") {
    NodeInput n;
    n.id = "fact:" + std::to_string(id);
    n.text = std::move(text);
    n.scope = std::move(scope);
    return n;
}

// Links of the facts as {chunk id -> base weight}; checks both directions.
std::map<std::string, float> links_of(const std::vector<NodeInput>& nodes) {
    std::vector<size_t> facts;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].id.starts_with("fact:")) facts.push_back(i);
    }
    auto edges = index_node_terms(nodes, nodes.size(), facts);
    std::map<std::string, float> out;
    EXPECT_EQ(edges.size() % 2, 0u);
    // The parity check above does not stop the function, so the k + 1 bound keeps an odd edge
    // count from reading past the end.
    for (size_t k = 0; k + 1 < edges.size(); k += 2) {
        const auto& there = edges[k];
        const auto& back = edges[k + 1];
        EXPECT_TRUE(there.from_id.starts_with("fact:"));
        EXPECT_EQ(back.from_id, there.to_id);
        EXPECT_EQ(back.to_id, there.from_id);
        EXPECT_EQ(there.kind, EdgeKind::Fact);
        EXPECT_TRUE(there.active && back.active);
        EXPECT_EQ(back.confidence, there.confidence);
        // Two facts linked to one chunk share a key here, and the later confidence stays.
        out[there.to_id] = there.confidence;
    }
    return out;
}

}  // namespace

TEST(HippocampusConceptLinks, SharedTermCountsGiveWeights) {
    struct Case {
        const char* chunk_text;
        std::optional<float> weight;
    };
    const Case cases[] = {
        {"replica lag", std::nullopt},  // 2 shared
        {"postgres replica lag", 0.6f},
        {"postgres replica lag alerts", 0.7f},
        {"postgres replica lag alerts paging", 0.8f},
        {"postgres replica lag alerts paging oncall night", 0.8f},
        // Repeats count once; generic and stop words never count.
        {"replica replica lag lag", std::nullopt},
        {"replica lag build fix issue problem the and", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk_text);
        auto links = links_of({chunk("d1", c.chunk_text),
                               fact(1, "postgres: replica lag alerts paging oncall night build fix issue problem")});
        if (c.weight) {
            ASSERT_EQ(links.size(), 1u);
            EXPECT_FLOAT_EQ(links.at("d1"), *c.weight);
        } else {
            EXPECT_TRUE(links.empty());
        }
    }
    // Exact comparison, so the sum has to be done in float. Three terms give 0.6 and five reach
    // the cap of 0.8; nine would give 1.2 without it.
    EXPECT_EQ(concept_link_weight(3), 0.3f + 0.1f * 3.0f);
    EXPECT_EQ(concept_link_weight(9), 0.8f);
}

TEST(HippocampusConceptLinks, TermsHeldByMoreThanTwentyChunksDoNotCount) {
    for (int holders : {20, 21}) {
        SCOPED_TRACE(holders);
        std::vector<NodeInput> nodes;
        // "kafka" appears in `holders` chunks; only d0 shares two more words.
        nodes.push_back(chunk("d0", "kafka topic retention"));
        // These chunks share one word with the fact, too few for a link; they only raise the
        // holder count. At 20 holders d0 shares three counted terms and is linked. At 21 "kafka"
        // drops out and two are left. The fact's own "kafka" is not counted as a holder.
        for (int i = 1; i < holders; ++i) nodes.push_back(chunk("d" + std::to_string(i), "kafka"));
        nodes.push_back(fact(1, "kafka: topic retention"));
        auto links = links_of(nodes);
        EXPECT_EQ(links.count("d0"), holders == 20 ? 1u : 0u);
    }
}

TEST(HippocampusConceptLinks, AtMostEightLinksBestFirst) {
    std::vector<NodeInput> nodes;
    for (int i = 0; i < 10; ++i) nodes.push_back(chunk("c" + std::to_string(i), "alpha beta gamma delta"));
    // Added after the ten others, so only its higher weight can bring it to the front.
    nodes.push_back(chunk("best", "alpha beta gamma delta epsilon zeta"));
    nodes.push_back(fact(1, "alpha: beta gamma delta epsilon zeta"));
    std::vector<size_t> facts{nodes.size() - 1};
    auto edges = index_node_terms(nodes, nodes.size(), facts);
    ASSERT_EQ(edges.size(), 16u);
    // Six shared terms first, then the seven lowest positions of the four-term chunks.
    EXPECT_EQ(edges[0].to_id, "best");
    EXPECT_FLOAT_EQ(edges[0].confidence, 0.8f);
    for (int k = 1; k < 8; ++k) {
        // Even slots hold the fact-to-chunk edges, so link k is at 2 * k: k = 1 is c0 and k = 7 is
        // c6. c7 to c9 fall beyond the limit.
        EXPECT_EQ(edges[2 * k].to_id, "c" + std::to_string(k - 1));
        EXPECT_FLOAT_EQ(edges[2 * k].confidence, 0.7f);
    }
}

TEST(HippocampusConceptLinks, ScopeWithColonFiltersByTaskTag) {
    struct Case {
        const char* scope;
        std::vector<std::string> linked;
    };
    // A scope without a colon admits every chunk. Otherwise the part after the last colon must
    // equal the tag, so "a:b:beta" asks for "beta". "team:" asks for an empty tag, which d_empty
    // has and the untagged d_none does not.
    const Case cases[] = {
        {"user", {"d_alpha", "d_beta", "d_none", "d_empty"}},
        {"tenant:alpha", {"d_alpha"}},
        {"other:alpha", {"d_alpha"}},
        {"a:b:beta", {"d_beta"}},
        {"team:", {"d_empty"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        auto links = links_of({chunk("d_alpha", "deploy canary rollout", "alpha"),
                               chunk("d_beta", "deploy canary rollout", "beta"),
                               chunk("d_none", "deploy canary rollout"), chunk("d_empty", "deploy canary rollout", ""),
                               fact(1, "deploy: canary rollout", c.scope), fact(2, "deploy: canary rollout", c.scope)});
        std::vector<std::string> got;
        for (const auto& link : links) got.push_back(link.first);
        std::sort(got.begin(), got.end());
        auto want = c.linked;
        // The lists above are not all in order, while the map yields its keys sorted.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);  // facts are never linked to each other
    }
}

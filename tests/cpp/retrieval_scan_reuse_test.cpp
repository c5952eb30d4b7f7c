// The keyword-and-vector recall that answers when the graph does not: its
// fact and edge rankings must be those of fresh semantic searches, with
// records as they stand after the seed stage's access counting.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib/embed/embed.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/unified_recall.h"
#include "corelib/retrieval/semantic_edges.h"
#include "corelib/store/fact_search.h"
#include "corelib/store/facts.h"
#include "corelib/store/vectors.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

namespace qv::memory {
namespace {

using testing_causal::decision;
using testing_causal::record;
using testing_causal::scalar;

constexpr int kEdges = 24;  // more than a seed stage keeps
constexpr int kFacts = 24;
constexpr const char* kQuery = "cache warmup before the Frankfurt deploy";

std::vector<float> vec(const std::string& text) {
    auto v = embed::embed_query(text);
    if (!v.ok() || !v->has_value()) {
        ADD_FAILURE() << "no vector for " << text;
        return {};
    }
    return **v;
}

// A memory whose graph never installs (every load is discarded), with
// embedded edges (every other one tagged "t1") and facts of two scopes.
std::shared_ptr<Memory> graphless_memory() {
    auto opened = Memory::open_in_memory("core");
    if (!opened.ok()) {
        ADD_FAILURE() << opened.error().to_string();
        return nullptr;
    }
    auto m = std::move(opened).value();
    Memory* raw = m.get();
    m->set_after_load_hook_for_tests([raw] { raw->note_graph_patched(raw->lock_graph()); });
    const auto& s = m->store();
    for (int i = 0; i < kEdges; ++i) {
        auto d = decision(fmt::format("warm cache shard {} before deploy to Frankfurt {}", i, i % 3),
                          fmt::format("latency stayed flat in Berlin run {}", i), std::nullopt,
                          i % 2 ? std::optional<std::string>("t1") : std::nullopt);
        const auto rec = record(s, d);
        EXPECT_TRUE(store::upsert_edge_embedding(s, rec.edge_id, "shared", vec(d.decision + " " + d.outcome)).ok());
    }
    for (int i = 0; i < kFacts; ++i) {
        const std::string key = fmt::format("cache_{}", i), value = fmt::format("warm {} shards", i);
        auto id = store::upsert_fact(s, key, value, i % 2 ? "user" : "agent", "test", 0.8);
        EXPECT_TRUE(id.ok());
        if (id.ok()) {
            EXPECT_TRUE(store::upsert_fact_embedding(s, *id, "shared", vec(key + " " + value)).ok());
        }
    }
    return m;
}

TEST(RetrievalScanReuse, FallbackRanksAsFreshSemanticSearches) {
    qv::testing::FakeServer fake(8);
    qv::testing::ScopedEnv env({{"QUORVEL_EMBED_API", fake.base_url()}, {"QUORVEL_EMBED_KEY", "test-key"}});
    embed::testing::reinit();

    struct Case {
        std::optional<std::string> tag;
        std::optional<std::string> scope;
        uint64_t limit;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 60},  // every hit listed, more edges than a seed stage keeps
        {"t1", std::nullopt, 60},
        {std::nullopt, "user", 60},
        {"t1", "agent", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("tag={} scope={} limit={}", c.tag.value_or("-"), c.scope.value_or("-"), c.limit));
        auto recalled = graphless_memory();
        auto twin = graphless_memory();  // same rows, untouched by any recall
        ASSERT_TRUE(recalled && twin);
        const uint64_t wide = std::max<uint64_t>(2 * c.limit, 10);
        const auto q = vec(kQuery);

        auto want_facts = store::search_facts_semantic(twin->store(), q, c.scope, wide);
        auto want_edges = retrieval::search_edges_semantic(twin->store(), q, kQuery, c.tag, wide);
        auto seed_edges = retrieval::search_edges_semantic(twin->store(), q, kQuery, c.tag, 16);
        ASSERT_TRUE(want_facts.ok() && want_edges.ok() && seed_edges.ok());
        ASSERT_FALSE(want_edges->empty());

        const UnifiedRecall r = unified_recall(*recalled, kQuery, c.tag, c.scope, c.limit);
        EXPECT_EQ(r.mode, kModeSemantic);
        ASSERT_TRUE(r.seeds.empty());

        // Facts and edges each keep their own order through the fusion.
        std::vector<int64_t> got_facts, got_edges, exp_facts, exp_edges;
        for (const auto& f : r.facts) got_facts.push_back(f.fact.id);
        for (const auto& e : r.causal) got_edges.push_back(e.edge.id);
        for (const auto& f : *want_facts) exp_facts.push_back(f.fact.id);
        for (const auto& e : *want_edges) exp_edges.push_back(e.edge.id);
        exp_facts.resize(std::min(exp_facts.size(), got_facts.size()));
        exp_edges.resize(std::min(exp_edges.size(), got_edges.size()));
        EXPECT_EQ(got_facts, exp_facts);
        EXPECT_EQ(got_edges, exp_edges);
        EXPECT_EQ(got_facts.size() + got_edges.size(),
                  std::min<uint64_t>(c.limit, want_facts->size() + want_edges->size()));

        // Records carry the seed stage's count, not yet the fallback's own.
        for (const auto& e : r.causal) {
            bool seeded = false;
            for (const auto& h : *seed_edges) seeded = seeded || h.edge.id == e.edge.id;
            EXPECT_EQ(e.edge.access_count, seeded ? 1 : 0) << "edge " << e.edge.id;
            const int64_t stored = scalar(
                recalled->store(), fmt::format("SELECT access_count FROM causal_edges WHERE id = {}", e.edge.id));
            EXPECT_EQ(stored, seeded ? 2 : 1) << "edge " << e.edge.id;
        }
    }
    embed::testing::reinit();
}

}  // namespace
}  // namespace qv::memory

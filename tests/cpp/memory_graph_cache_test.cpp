#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corelib/hippocampus/load.h"
#include "corelib/memory/graph_cache.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/recall_text.h"
#include "corelib/store/cooccurrence.h"
#include "corelib/store/state_witness.h"
#include "corelib/util/clock.h"
#include "tests/cpp/graph_rows_util.h"

using namespace qv;
using namespace qv::testing_graph;

namespace {

constexpr int64_t kNow = 1'800'000'000;

// Two decisions with outcomes, all about redis, one co-occurrence link and a fact.
void seed(const store::CausalStore& s) {
    add_chunk(s, "d1", "use redis for the cache", 1);
    add_chunk(s, "o1", "redis cache cut latency", 2);
    add_chunk(s, "d2", "shard redis by tenant", 3);
    add_chunk(s, "o2", "redis shards stayed even", 4);
    add_edge(s, "d1", "o1", "caused", 0.9, 10);
    add_edge(s, "d2", "o2", "enabled", 0.7, 20);
    add_cooccurrence(s, "d1", "o1", 0.2);
    // Concept links to its node end the rows of the redis chunks.
    add_fact(s, 1, "store", "redis cache", "user", 0.9);
}

std::string recall(memory::Memory& m, const std::string& query) {
    m.probe_bypass_writes();
    return hippocampus::render_recall(m, query, std::nullopt, false, 10, "l2", 0, true).value_or("(none)");
}

// Everything of a graph that reaches an activation.
void expect_same_graph(const hippocampus::HippocampusGraph& a, const hippocampus::HippocampusGraph& b) {
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_EQ(a.row_ptr, b.row_ptr);
    EXPECT_EQ(a.targets, b.targets);
    EXPECT_EQ(a.weights, b.weights);
    EXPECT_EQ(a.base_weights, b.base_weights);
    EXPECT_EQ(a.kinds, b.kinds);
    EXPECT_EQ(a.active, b.active);
    EXPECT_EQ(a.rev_sources, b.rev_sources);
    EXPECT_EQ(a.rev_weights, b.rev_weights);
    EXPECT_EQ(a.rev_edges, b.rev_edges);
    EXPECT_EQ(a.q_values, b.q_values);
}

struct CacheTest : ::testing::Test {
    TempDir dir;
    std::shared_ptr<memory::GraphCache> cache = std::make_shared<memory::GraphCache>();
    store::CausalStore store;

    void SetUp() override {
        clock::set_now_for_tests(kNow);
        auto s = store::CausalStore::open(dir.db());
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        store = *s;
        seed(store);
    }
    void TearDown() override { clock::reset_now(); }

    std::shared_ptr<memory::Memory> request() { return memory::Memory::create(store, "mcp-http", cache); }
    std::shared_ptr<const hippocampus::HippocampusGraph> held() {
        auto mark = store.witness()->now();
        return mark ? cache->find(*mark) : nullptr;
    }
};

}  // namespace

TEST_F(CacheTest, RequestsOfOneStateShareOneGraph) {
    auto a = request();
    a->ensure_graph();
    auto b = request();
    b->ensure_graph();
    EXPECT_TRUE(a->graph_shared());
    EXPECT_TRUE(b->graph_shared());
    ASSERT_NE(held(), nullptr);
    auto fresh = hippocampus::load_graph_from_store(store);
    ASSERT_TRUE(fresh.ok());
    expect_same_graph(*held(), *fresh);
}

// What moves the database decides whether the held graph answers on.
TEST_F(CacheTest, HeldGraphFollowsOnlyWhatItCanProve) {
    struct Case {
        const char* name;
        std::function<void(CacheTest&)> write;
        bool held_after;
    };
    const std::vector<Case> cases = {
        {"own flush raising an existing link",
         [](CacheTest& t) {
             store::flush_cooccurrence(t.store, {{"d1", "o1"}},
                                       [&](auto& b, auto& a, auto& r) { t.cache->follow_cooccurrence(b, a, r); });
         },
         true},
        {"own flush of new links beside an old one",
         [](CacheTest& t) {
             store::flush_cooccurrence(t.store, {{"d2", "o2"}, {"d2", "o1"}, {"d1", "o1"}, {"o2", "d1"}},
                                       [&](auto& b, auto& a, auto& r) { t.cache->follow_cooccurrence(b, a, r); });
         },
         true},
        {"own flush of graph-only ids",
         [](CacheTest& t) {
             store::flush_cooccurrence(t.store, {{"d1", "fact:1"}},
                                       [&](auto& b, auto& a, auto& r) { t.cache->follow_cooccurrence(b, a, r); });
         },
         true},
        {"own write outside the witness", [](CacheTest& t) { add_chunk(t.store, "d3", "redis again", 5); }, false},
        {"another connection's write",
         [](CacheTest& t) {
             auto other = store::CausalStore::open(t.dir.db());
             ASSERT_TRUE(other.ok());
             exec(*other, "UPDATE cooccurrence_edges SET weight = 0.9");
         },
         false},
        {"recall bookkeeping",
         [](CacheTest& t) {
             t.store.queue_access(1);
             (void)t.store.conn();
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = request();
        a->ensure_graph();
        ASSERT_NE(held(), nullptr);
        c.write(*this);
        auto now = held();
        EXPECT_EQ(now != nullptr, c.held_after);
        auto fresh = hippocampus::load_graph_from_store(store);
        ASSERT_TRUE(fresh.ok());
        // Whatever is held for the state now is what a build gives now.
        if (now) expect_same_graph(*now, *fresh);
        // The request that held the graph before keeps the graph of its state.
        EXPECT_TRUE(a->graph_shared());
        auto b = request();
        b->ensure_graph();
        auto g = b->lock_graph();
        ASSERT_TRUE(g);
        expect_same_graph(*g.graph(), *fresh);
    }
}

TEST_F(CacheTest, OneRequestsChangesNeverReachAnother) {
    auto a = request();
    auto b = request();
    a->ensure_graph();
    b->ensure_graph();
    auto shared = held();
    ASSERT_NE(shared, nullptr);
    const auto before = shared->base_weights;
    // A learning run on a shared graph, then a patch through the slot.
    recall(*a, "redis");
    recall(*a, "redis");
    {
        auto g = a->lock_graph();
        g->q_values[0] = 0.0f;
    }
    EXPECT_FALSE(a->graph_shared());
    EXPECT_TRUE(b->graph_shared());
    EXPECT_EQ(shared->base_weights, before);
    EXPECT_NE(shared->q_values[0], 0.0f);
}

// A run of requests with interleaved writes answers as fresh Memories do:
// the same steps on two copies of one store, one with the cache.
TEST(GraphCacheAnswers, SameAsFreshMemories) {
    clock::set_now_for_tests(kNow);
    TempDir with_dir, without_dir;
    auto with = store::CausalStore::open(with_dir.db());
    auto without = store::CausalStore::open(without_dir.db());
    ASSERT_TRUE(with.ok() && without.ok());
    seed(*with);
    seed(*without);
    auto cache = std::make_shared<memory::GraphCache>();

    using Step = std::function<std::string(const store::CausalStore&, std::shared_ptr<memory::GraphCache>)>;
    auto req = [](std::vector<std::string> queries) -> Step {
        return [queries](const store::CausalStore& s, std::shared_ptr<memory::GraphCache> c) {
            auto m = c ? memory::Memory::create(s, "mcp-http", c) : memory::Memory::create(s, "mcp-http");
            std::string out;
            for (const auto& q : queries) out += recall(*m, q) + "|";
            return out;
        };
    };
    auto write = [](std::string sql, bool other_handle) -> Step {
        return [sql, other_handle](const store::CausalStore& s, std::shared_ptr<memory::GraphCache>) {
            if (other_handle) {
                auto other = store::CausalStore::open(*s.pool()->path());
                exec(*other, sql);
            } else {
                exec(s, sql);
            }
            return std::string();
        };
    };
    const std::vector<Step> steps = {
        req({"redis"}),
        req({"redis", "redis cache"}),
        req({"redis"}),
        write("INSERT INTO chunks (id, text, created_at) SELECT 'd3', 'redis pool size', 6", false),
        req({"redis"}),
        req({"shard redis"}),
        write("UPDATE cooccurrence_edges SET weight = 0.95", true),
        req({"redis", "redis"}),
        req({"redis"}),
        write("UPDATE chunks SET q_value = 0.9 WHERE id = 'd2'", true),
        req({"redis shards", "redis"}),
        req({"redis"}),
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        clock::set_now_for_tests(kNow + static_cast<int64_t>(i));
        EXPECT_EQ(steps[i](*with, cache), steps[i](*without, nullptr));
    }
    clock::reset_now();
}

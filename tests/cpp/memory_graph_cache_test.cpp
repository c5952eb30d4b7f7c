#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corelib/hippocampus/activation.h"
#include "corelib/hippocampus/link_delta.h"
#include "corelib/hippocampus/load.h"
#include "corelib/memory/graph_cache.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/recall_text.h"
#include "corelib/memory/unified_recall.h"
#include "corelib/sqlite/commit_feed.h"
#include "corelib/store/checkpointer.h"
#include "corelib/store/chunks.h"
#include "corelib/store/cooccurrence.h"
#include "corelib/store/decisions.h"
#include "corelib/store/edges.h"
#include "corelib/store/facts.h"
#include "corelib/store/graph_change.h"
#include "corelib/store/side_writes.h"
#include "corelib/store/state_witness.h"
#include "corelib/util/clock.h"
#include "corelib/util/id_index.h"
#include "corelib/util/test_steps.h"
#include "corelib/util/text.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/plain_write.h"
#include "tests/cpp/store_rows_util.h"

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

// The slots of a graph a load without gaps does not lay: the free slots of
// its gaps, and the nodes of facts retired since its load (retired, with no
// link), of which a load has none. A node of such a load at `i` is at
// to_slot(i) of the graph.
struct FreeSlots {
    std::vector<uint32_t> kept;                   // the graph's node of each node of the load
    std::unordered_map<uint32_t, uint32_t> back;  // and the other way
    uint32_t to_slot(uint32_t i) const { return kept.at(i); }
    uint32_t from_slot(uint32_t s) const { return back.at(s); }
};
FreeSlots slots_kept(uint32_t n, const std::function<bool(uint32_t)>& free) {
    FreeSlots f;
    for (uint32_t i = 0; i < n; ++i) {
        if (free(i)) continue;
        f.back.emplace(i, static_cast<uint32_t>(f.kept.size()));
        f.kept.push_back(i);
    }
    return f;
}
FreeSlots free_slots(const memory::SharedGraph& s) {
    const auto* delta = s.delta.get();
    const uint32_t gap = hippocampus::first_free_slot(*s.base, delta);
    const uint32_t tail = hippocampus::first_free_tail_slot(*s.base, delta);
    return slots_kept(static_cast<uint32_t>(s.base->node_count), [&](uint32_t i) {
        return (i >= gap && i < s.base->gap_end) || i >= tail ||
               (hippocampus::node_retired(*s.base, delta, i) &&
                !hippocampus::is_chunk_node_id(hippocampus::node_id(*s.base, delta, i)));
    });
}

// `g` without its free slots: what a load without gaps gives.
hippocampus::HippocampusGraph without_free_slots(hippocampus::HippocampusGraph g) {
    const auto n = static_cast<uint32_t>(g.node_count);
    const FreeSlots f = slots_kept(n, [&](uint32_t i) {
        return (i >= g.gap_begin && i < g.gap_end) || i >= n - g.tail_gap ||
               (g.retired.count(i) > 0 && !hippocampus::is_chunk_node_id(g.ids[i]));
    });
    const auto kept = static_cast<uint32_t>(f.kept.size());
    if (kept == n) return g;
    auto keep = [&](uint32_t i) { return f.back.count(i) > 0; };
    auto filter = [&](auto& v) {
        std::remove_reference_t<decltype(v)> out;
        for (uint32_t i = 0; i < n; ++i)
            if (keep(i)) out.push_back(v[i]);
        v = std::move(out);
    };
    filter(g.texts);
    filter(g.ids);
    filter(g.q_values);
    filter(g.last_activated_at);
    filter(g.created_at);
    hippocampus::LabelColumn tags, scopes;
    std::vector<uint32_t> row_ptr{0}, row_ptr_rev{0};
    for (uint32_t i = 0; i < n; ++i) {
        if (!keep(i)) continue;
        tags.push_back(g.task_tags[i]);
        scopes.push_back(g.scopes[i]);
        row_ptr.push_back(g.row_ptr[i + 1]);
        row_ptr_rev.push_back(g.row_ptr_rev[i + 1]);
    }
    g.task_tags = std::move(tags);
    g.scopes = std::move(scopes);
    g.row_ptr = std::move(row_ptr);
    g.row_ptr_rev = std::move(row_ptr_rev);
    for (auto& t : g.targets) t = f.from_slot(t);
    for (auto& t : g.rev_sources) t = f.from_slot(t);
    std::unordered_set<uint32_t> retired;
    for (uint32_t r : g.retired)
        if (keep(r)) retired.insert(f.from_slot(r));
    g.retired = std::move(retired);
    IdIndex ids;
    for (uint32_t i = 0; i < g.ids.size(); ++i) ids.assign(g.ids[i], i);
    g.id_index = std::move(ids);
    hippocampus::LoweredTexts lowered;
    for (const auto& t : g.texts) lowered.append(t);
    g.lowered_texts = std::move(lowered);
    g.node_count = kept;
    g.gap_begin = g.gap_end = 0;
    g.tail_gap = 0;
    return g;
}

// Everything of a graph that reaches an activation.
void expect_same_graph(const hippocampus::HippocampusGraph& a, const hippocampus::HippocampusGraph& b) {
    EXPECT_EQ(a.node_count, b.node_count);
    EXPECT_EQ(a.texts, b.texts);
    EXPECT_EQ(a.created_at, b.created_at);
    EXPECT_EQ(a.retired, b.retired);
    for (uint32_t i = 0; i < std::min(a.node_count, b.node_count); ++i) {
        EXPECT_EQ(a.task_tags[i], b.task_tags[i]) << i;
        EXPECT_EQ(a.scopes[i], b.scopes[i]) << i;
    }
    EXPECT_EQ(a.term_index, b.term_index);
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

// What every recall reads of a shared graph (its rows through the delta,
// the activation from each node both ways, the learning it records) is what
// it reads of `fresh`; and the graph a Memory copies out of it is `fresh`.
void expect_reads_as(const memory::SharedGraph& shared, const hippocampus::HippocampusGraph& fresh) {
    ASSERT_TRUE(shared);
    const auto* delta = shared.delta.get();
    const FreeSlots f = free_slots(shared);
    ASSERT_EQ(f.kept.size(), fresh.node_count);
    for (uint32_t i = 0; i < fresh.node_count; ++i) {
        SCOPED_TRACE(fresh.ids[i]);
        const uint32_t s = f.to_slot(i);
        EXPECT_EQ(hippocampus::node_id(*shared.base, delta, s), fresh.ids[i]);
        EXPECT_EQ(hippocampus::node_q_value(*shared.base, delta, s), fresh.q_values[i]);
        EXPECT_EQ(hippocampus::node_task_tag(*shared.base, delta, s), fresh.task_tags[i]);
        EXPECT_EQ(hippocampus::node_retired(*shared.base, delta, s), fresh.retired.count(i) > 0);
        EXPECT_EQ(hippocampus::find_node(*shared.base, delta, fresh.ids[i]), s);
        auto out = hippocampus::out_links(*shared.base, delta, s);
        for (auto& l : out) l.target = f.from_slot(l.target);
        EXPECT_EQ(out, hippocampus::out_links(fresh, nullptr, i));
        auto in = hippocampus::in_links(*shared.base, delta, s);
        for (auto& l : in) l.source = f.from_slot(l.source);
        EXPECT_EQ(in, hippocampus::in_links(fresh, nullptr, i));
        for (const bool reverse : {false, true}) {
            hippocampus::ActivationTrace a, b;
            auto x = hippocampus::spread_activation_traced(*shared.base, delta, {s}, {}, reverse, true, a);
            auto y = hippocampus::spread_activation_traced(fresh, nullptr, {i}, {}, reverse, true, b);
            ASSERT_EQ(x.size(), y.size());
            for (size_t k = 0; k < x.size(); ++k) {
                EXPECT_EQ(f.from_slot(x[k].node), y[k].node);
                EXPECT_EQ(x[k].text, y[k].text);
                EXPECT_EQ(x[k].task_tag, y[k].task_tag);
                EXPECT_EQ(x[k].activation, y[k].activation);
                EXPECT_EQ(x[k].hop, y[k].hop);
                EXPECT_EQ(x[k].parent.has_value(), y[k].parent.has_value());
                if (x[k].parent && y[k].parent) {
                    EXPECT_EQ(f.from_slot(x[k].parent->node), y[k].parent->node);
                    EXPECT_EQ(x[k].parent->contribution, y[k].parent->contribution);
                }
            }
            for (auto& [node, k] : a.boosted) node = f.from_slot(node);
            EXPECT_EQ(a.boosted, b.boosted);
        }
    }
    // Seeds by text, new nodes among them.
    for (uint32_t i = 0; i < fresh.node_count; ++i) {
        if (fresh.texts[i].empty()) continue;
        const std::string needle = text::to_lower(fresh.texts[i]).substr(0, 5);
        auto x = hippocampus::find_seed_nodes_lowered(*shared.base, delta, needle, std::nullopt);
        for (auto& n : x) n = f.from_slot(n);
        EXPECT_EQ(x, hippocampus::find_seed_nodes_lowered(fresh, nullptr, needle, std::nullopt)) << needle;
    }
    expect_same_graph(without_free_slots(shared.materialize()), fresh);
}

// The graph a request's recall reads, copied out of its slot.
hippocampus::HippocampusGraph read_by(memory::Memory& m) {
    auto g = m.lock_graph_for_recall();
    if (!g) return {};
    if (!g.delta()) return *g.graph();
    return hippocampus::fold_delta(*g.graph(), *g.delta());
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

    // The store seeded anew in `d`, with a cache of its own.
    void start_on(const TempDir& d) {
        auto s = store::CausalStore::open(d.db());
        ASSERT_TRUE(s.ok());
        store = *s;
        cache = std::make_shared<memory::GraphCache>();
        seed(store);
    }
    std::shared_ptr<memory::Memory> request() { return memory::Memory::create(store, "mcp-http", cache); }
    // The store seeded anew in `d`, its graph loaded for the cache by one
    // request, and `other` a store of its own on the file (another process).
    void load_beside_other(const TempDir& d, std::optional<store::CausalStore>& other) {
        ASSERT_NO_FATAL_FAILURE(start_on(d));
        request()->ensure_graph();
        ASSERT_EQ(cache->counts().offers, 1u);
        auto opened = store::CausalStore::open(d.db());
        ASSERT_TRUE(opened.ok());
        other = *opened;
    }
    // A request after a write: the whole loads made so far are `offers`, and
    // what it and the cache read is a fresh build's graph of the state now.
    void expect_request_reads_fresh(uint64_t offers) {
        auto r = request();
        r->ensure_graph();
        EXPECT_TRUE(r->graph_shared());
        EXPECT_EQ(cache->counts().offers, offers);
        ASSERT_TRUE(held());
        expect_reads_as(held(), fresh());
        expect_same_graph(without_free_slots(read_by(*r)), fresh());
    }
    memory::SharedGraph held() {
        auto mark = store.witness()->now();
        return mark ? cache->find(*mark) : memory::SharedGraph{};
    }
    // A flush of `pairs` that the cache follows, as a request's flush is.
    void flush(const std::vector<std::pair<std::string, std::string>>& pairs) {
        store::flush_cooccurrence(store, pairs, *store::read_content_id(store),
                                  [&](auto& b, auto& a, auto& r) { cache->follow_cooccurrence(b, a, r); });
    }
    hippocampus::HippocampusGraph fresh() {
        auto g = hippocampus::load_graph_from_store(store);
        EXPECT_TRUE(g.ok());
        return g.ok() ? std::move(*g) : hippocampus::HippocampusGraph{};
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
    ASSERT_TRUE(held());
    EXPECT_EQ(held().delta, nullptr);
    expect_reads_as(held(), fresh());
}

// What moves the database decides whether the held graph answers on; what
// is held answers as a fresh build of the state now, whatever kind of flush
// it followed.
TEST_F(CacheTest, HeldGraphFollowsOnlyWhatItCanProve) {
    struct Case {
        const char* name;
        std::function<void(CacheTest&)> write;
        bool held_after;
        std::function<void(CacheTest&)> prepare = nullptr;  // before the graph is built
    };
    const std::vector<Case> cases = {
        {"own flush raising an existing link",
         [](CacheTest& t) {
             t.flush({{"d1", "o1"}});
         },
         true},
        {"own flush of new links on one node",
         [](CacheTest& t) {
             t.flush({{"d2", "o1"}, {"d2", "d1"}});
         },
         true},
        {"own flush of new links beside an old one",
         [](CacheTest& t) {
             t.flush({{"d2", "o2"}, {"d2", "o1"}, {"d1", "o1"}, {"o2", "d1"}});
         },
         true},
        {"own flushes of new links on many nodes, one after another",
         [](CacheTest& t) {
             t.flush({{"o1", "o2"}, {"o2", "d2"}, {"d1", "d2"}});
             t.flush({{"d2", "d1"}, {"o1", "o2"}, {"d1", "o2"}, {"o2", "o1"}});
             t.flush({{"d1", "d2"}, {"o1", "d1"}});
         },
         true},
        {"own flush of links to and from a node with concept links",
         [](CacheTest& t) {
             t.flush({{"d1", "fact:1"}, {"fact:1", "o2"}, {"fact:1", "d1"}, {"o2", "fact:1"}});
         },
         true},
        {"a fold of the delta into the base between flushes",
         [](CacheTest& t) {
             t.flush({{"d2", "o1"}, {"o1", "d2"}});
             t.cache->fold_for_tests();
             t.flush({{"d2", "o1"}, {"d1", "d2"}});
         },
         true},
        {"own flush beside a causal edge to a chunk named fact:",
         [](CacheTest& t) {
             t.flush({{"d2", "d1"}, {"fact:9", "d2"}});
         },
         true,
         [](CacheTest& t) {
             add_chunk(t.store, "fact:9", "redis eviction notes", 5);
             add_edge(t.store, "d2", "fact:9", "caused", 0.6, 30);
         }},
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
             t.store.queue_access(*store::read_content_id(t.store), 1);
             (void)t.store.conn();
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.prepare) c.prepare(*this);
        auto a = request();
        a->ensure_graph();
        ASSERT_TRUE(held());
        const auto before = read_by(*a);
        c.write(*this);
        auto now = held();
        EXPECT_EQ(static_cast<bool>(now), c.held_after);
        const auto built = fresh();
        // Whatever is held for the state now is what a build gives now.
        if (now) expect_reads_as(now, built);
        // The request that held the graph before keeps the graph of its state.
        EXPECT_TRUE(a->graph_shared());
        expect_same_graph(read_by(*a), before);
        auto b = request();
        b->ensure_graph();
        auto g = b->lock_graph();
        ASSERT_TRUE(g);
        expect_same_graph(without_free_slots(*g.graph()), built);
    }
}

// After any write the requests share one graph again, equal to a fresh
// load: a write that changes no graph row leaves the held graph in place,
// and a load made after one that does is carried through the flushes of
// requests that end while it runs, instead of serving its request alone.
TEST_F(CacheTest, GraphIsSharedAgainAfterAWrite) {
    struct Case {
        const char* name;
        std::function<void(CacheTest&)> write;
        bool reloads;
        std::function<void(CacheTest&)> prepare = nullptr;  // before the graph is built
    };
    const std::vector<Case> cases = {
        {"a decision recorded by a request",
         [](CacheTest& t) {
             (void)memory::ops::record_decision(t.request(), {.decision = "pin the redis pool size",
                                                              .outcome = "redis timeouts vanished",
                                                              .relation = "caused",
                                                              .task_tag = "infra"});
             EXPECT_EQ(testing_rows::scalar(t.store, "SELECT COUNT(*) FROM chunks WHERE text LIKE 'pin the redis%'"),
                       1);
         },
         false},
        {"a fact brought back to life by a request",
         [](CacheTest& t) {
             (void)memory::ops::record_fact(t.request(), {.key = "old", .value = "redis cache latency"});
         },
         true, [](CacheTest& t) { add_fact(t.store, 2, "old", "redis cache latency", "user", 0.9, 5); }},
        {"another process's write",
         [](CacheTest& t) {
             auto other = store::CausalStore::open(t.dir.db());
             ASSERT_TRUE(other.ok());
             exec(*other, "UPDATE chunks SET q_value = 0.8 WHERE id = 'd2'");
         },
         true},
        {"the recall audit's prune",
         [](CacheTest& t) {
             memory::RECALL_AUDIT_WRITES.store(memory::kAuditPruneEvery - 1);
             (void)memory::ops::search_memory(t.request(), {.query = "redis"});
             EXPECT_EQ(memory::RECALL_AUDIT_WRITES.load(), 0u);
             EXPECT_EQ(testing_rows::scalar(t.store, "SELECT COUNT(*) FROM recall_audit WHERE query = 'old'"), 0);
         },
         false,
         [](CacheTest& t) {
             // A row the prune removes.
             exec(
                 t.store,
                 "INSERT INTO recall_audit (created_at, query, server, mode, seeds_json, activated_nodes, max_hop,"
                 " results_json, latency_ms, result_count) VALUES (1000, 'old', 'core', 'bm25', '[]', 0, 0, '[]', 1.0, 0)");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on its own: one that fails leaves the others to run.
        [&] {
            if (c.prepare) c.prepare(*this);
            auto a = request();
            a->ensure_graph();
            ASSERT_TRUE(held());
            c.write(*this);
            const auto kept = held().base;
            EXPECT_EQ(kept != nullptr, !c.reloads);
            // A request that ends while the next one loads (or takes the graph).
            auto b = request();
            b->set_after_load_hook_for_tests([&] { flush({{"d2", "o1"}, {"o2", "d1"}, {"d1", "o1"}}); });
            b->ensure_graph();
            EXPECT_TRUE(b->graph_shared());
            ASSERT_TRUE(held());
            if (!c.reloads) {
                EXPECT_EQ(held().base, kept);
            }
            expect_reads_as(held(), fresh());
            // The requests after it take that graph, without a load of their own.
            for (int i = 0; i < 3; ++i) {
                auto next = request();
                next->ensure_graph();
                EXPECT_TRUE(next->graph_shared());
                auto g = next->lock_graph_for_recall();
                EXPECT_EQ(g.graph(), held().base.get());
            }
        }();
    }
}

// Requests flushing at once are written together: the rows are those their
// flushes one after another leave (on a copy of the store), every request
// returns with its pairs written, and the held graph followed them all.
TEST_F(CacheTest, FlushesWrittenTogetherLeaveTheRowsOfOneAfterAnother) {
    TempDir copy_dir;
    auto copy = store::CausalStore::open(copy_dir.db());
    ASSERT_TRUE(copy.ok());
    seed(*copy);
    const std::vector<std::string> ids = {"d1", "o1", "d2", "o2", "fact:1", "d1"};
    std::vector<std::vector<std::pair<std::string, std::string>>> flushes;
    for (size_t k = 0; k < 24; ++k) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (size_t i = 0; i < ids.size(); ++i)
            pairs.emplace_back(ids[(i + k) % ids.size()], ids[(i * k + 1) % ids.size()]);
        flushes.push_back(std::move(pairs));
    }
    auto a = request();
    a->ensure_graph();
    const auto rows = [](const store::CausalStore& s) {
        return testing_rows::text_of(s,
                                     "SELECT group_concat(from_id || '>' || to_id || '=' || weight, ' ') FROM "
                                     "(SELECT * FROM cooccurrence_edges ORDER BY from_id, to_id)");
    };
    std::vector<std::thread> threads;
    std::vector<std::string> seen(flushes.size());
    for (size_t k = 0; k < flushes.size(); ++k) {
        threads.emplace_back([&, k] {
            cache->write_pairs(store, flushes[k], *store::read_content_id(store));
            // Its own pairs are written when it returns.
            seen[k] =
                testing_rows::text_of(store, "SELECT COUNT(*) FROM cooccurrence_edges WHERE from_id = '" +
                                                 flushes[k][0].first + "' AND to_id = '" + flushes[k][0].second + "'");
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& pairs : flushes) store::flush_cooccurrence(*copy, pairs, *store::read_content_id(*copy));
    EXPECT_EQ(rows(store), rows(*copy));
    for (size_t k = 0; k < flushes.size(); ++k) {
        const auto& [from, to] = flushes[k][0];
        if (from != to && from != "fact:1" && to != "fact:1") {
            EXPECT_EQ(seen[k], "1") << k;
        }
    }
    ASSERT_TRUE(held());
    expect_reads_as(held(), fresh());
}

// Requests whose recalls queued pairs and that end together share one
// commit (one witnessed step for all of them, where each used to write
// alone), and the rows, weights and times are those their flushes one after
// another leave, on a copy of the store: pairs repeated within and across
// requests, up to the cap, an existing link, equal ids and a fact key.
TEST_F(CacheTest, RequestsEndingTogetherShareOneCommit) {
    // No time limit on gathering: the requests below are all sure to end.
    cache = std::make_shared<memory::GraphCache>(std::chrono::minutes(10));
    TempDir copy_dir;
    auto copy = store::CausalStore::open(copy_dir.db());
    ASSERT_TRUE(copy.ok());
    seed(*copy);
    const std::vector<std::vector<std::string>> recalled = {
        {"d1", "o1", "d2"},           {"d1", "o1", "d1", "o1", "d1", "o1", "d1", "o1", "d1", "o1"},
        {"o2", "fact:1", "d2", "o2"}, {"o1", "d1"},
        {"d1", "o1", "d2", "o2"},     {"d2", "d1", "o1", "d1", "o1", "d1", "o1", "d1", "o1", "d1", "o1", "d1", "o1"},
    };
    auto first = request();
    first->ensure_graph();
    ASSERT_TRUE(first->graph_shared());
    first.reset();
    std::vector<std::shared_ptr<memory::Memory>> requests;
    const auto content = *store::read_content_id(store);
    for (const auto& ids : recalled) {
        requests.push_back(request());
        requests.back()->queue_cooccurrence(ids, content);
    }
    const auto before = store.witness()->now();
    ASSERT_TRUE(before);
    std::vector<std::thread> ends;
    for (auto& r : requests) ends.emplace_back([m = std::move(r)]() mutable { m.reset(); });
    for (auto& t : ends) t.join();
    const auto after = store.witness()->now();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->epoch, before->epoch);
    EXPECT_EQ(after->step, before->step + 1) << "commits for " << recalled.size() << " requests";

    for (const auto& ids : recalled) {
        auto m = memory::Memory::create(*copy, "mcp-http");
        m->queue_cooccurrence(ids, *store::read_content_id(*copy));
    }  // each flushed alone, one after another
    const char* dump =
        "SELECT group_concat(from_id || '>' || to_id || '=' || quote(weight) || '@' || updated_at, ' ') FROM "
        "(SELECT * FROM cooccurrence_edges ORDER BY from_id, to_id)";
    EXPECT_EQ(testing_rows::text_of(store, dump), testing_rows::text_of(*copy, dump));
    ASSERT_TRUE(held());
    expect_reads_as(held(), fresh());
}

// A request whose pairs were queued before another's does not hold that
// other's write for longer than the gathering bound: a request that has not
// ended (held here) leaves the other's pairs written when it returns.
TEST_F(CacheTest, ARequestNotEndingHoldsNoOtherWrite) {
    auto held_open = request();
    held_open->queue_cooccurrence({"d2", "o2"}, *store::read_content_id(store));
    auto ending = request();
    ending->queue_cooccurrence({"o1", "d2"}, *store::read_content_id(store));
    ending.reset();
    EXPECT_EQ(testing_rows::text_of(store,
                                    "SELECT group_concat(from_id || '>' || to_id, ' ') FROM "
                                    "(SELECT * FROM cooccurrence_edges ORDER BY rowid)"),
              "d1>o1 o1>d2");
    held_open.reset();
    EXPECT_EQ(testing_rows::rows(store, "cooccurrence_edges"), 3);
}

// Folds come from the delta's size alone: a small delta stays beside its
// base, and a fold keeps what was followed after the delta it folded.
TEST_F(CacheTest, FoldKeepsLaterRowsInTheDelta) {
    auto a = request();
    a->ensure_graph();
    flush({{"d2", "o1"}});
    cache->fold_if_due();
    ASSERT_NE(held().delta, nullptr);
    const auto base = held().base;
    cache->fold_for_tests();
    EXPECT_NE(held().base, base);
    EXPECT_EQ(held().delta, nullptr);
    flush({{"o1", "d2"}});
    ASSERT_NE(held().delta, nullptr);
    EXPECT_NE(held().delta->out_row(*held().base->find("o1")), nullptr);
    EXPECT_EQ(held().delta->out_row(*held().base->find("d2")), nullptr);
    expect_reads_as(held(), fresh());
}

// A delta past its bound is folded beside the requests, on the cache's own
// thread: the graph held then carries nothing of what was folded in its
// delta and reads as a fresh load.
TEST_F(CacheTest, AFoldDueRunsBesideTheRequests) {
    auto a = request();
    a->ensure_graph();
    const auto base = held().base;
    for (size_t i = 0; i * 2 <= memory::kFoldNodeRows; ++i) {
        const auto text = memory::ops::record_decision(request(), {.decision = fmt::format("tuned knob{} first", i),
                                                                   .outcome = fmt::format("knob{} steadied", i),
                                                                   .relation = "caused"});
        ASSERT_TRUE(text.starts_with("✅")) << text;
    }
    ASSERT_TRUE(held());
    ASSERT_NE(held().delta, nullptr);
    ASSERT_GT(held().delta->node_rows(), memory::kFoldNodeRows);
    cache->fold_if_due();
    cache->wait_fold_for_tests();
    ASSERT_TRUE(held());
    EXPECT_NE(held().base, base);
    EXPECT_EQ(held().delta, nullptr);
    expect_reads_as(held(), fresh());
}

TEST_F(CacheTest, OneRequestsChangesNeverReachAnother) {
    auto first = request();
    first->ensure_graph();
    flush({{"d2", "o1"}, {"o1", "d2"}});
    auto a = request();
    auto b = request();
    a->ensure_graph();
    b->ensure_graph();
    ASSERT_NE(held().delta, nullptr);
    auto shared = held().base;
    const auto seen_by_b = read_by(*b);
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
    expect_same_graph(read_by(*b), seen_by_b);
    expect_reads_as(held(), fresh());
}

// A request answers all its recalls for the state its graph was taken in,
// as a fresh Memory over that state does: a decision another request
// records meanwhile is neither patched in twice nor patched in at all.
TEST_F(CacheTest, ARequestAnswersForTheStateItBegan) {
    TempDir fresh_dir;
    auto fresh_store = store::CausalStore::open(fresh_dir.db());
    ASSERT_TRUE(fresh_store.ok());
    seed(*fresh_store);
    auto fresh_request = memory::Memory::create(*fresh_store, "mcp-http");
    const std::string want = recall(*fresh_request, "redis") + "|" + recall(*fresh_request, "redis");

    auto a = request();
    std::string got = recall(*a, "redis") + "|";
    (void)memory::ops::record_decision(request(), {.decision = "pin the redis pool size",
                                                   .outcome = "redis timeouts vanished",
                                                   .relation = "caused",
                                                   .task_tag = "infra"});
    got += recall(*a, "redis");
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.find("pin the redis"), std::string::npos);
    // The next request sees the decision.
    EXPECT_NE(recall(*request(), "redis").find("pin the redis"), std::string::npos);
}

// The id of the chunk holding `text`.
std::string chunk_id(const store::CausalStore& s, std::string_view text) {
    auto pc = s.conn();
    const std::string_view texts[] = {text};
    auto ids = store::chunk_ids_with_texts(pc->conn(), texts);
    return ids.ok() && !(*ids)[0].empty() ? (*ids)[0][0] : std::string();
}

// This process's writes of decisions and invalidations are followed into
// the graph a load of the new state gives: new chunks in the gap's slots,
// their links where a load lays them, tags, q-values and retired states;
// new facts and scopes in the tail's slots, a fact's confidence, and the
// concept links a new chunk, tag or fact moves. A change the delta cannot
// lay exactly drops the held graph.
TEST_F(CacheTest, HeldGraphFollowsOwnWrites) {
    auto decide = [](const std::string& d, const std::string& o, std::optional<std::string> polarity = {},
                     std::string tag = "infra") {
        return [=](CacheTest& t) {
            store::DecisionRecord rec;
            rec.decision = d;
            rec.outcome = o;
            rec.relation = "caused";
            rec.task_tag = tag;
            rec.confidence = 0.6;
            rec.discovered_by = "test";
            rec.event_time = clock::now_secs();
            rec.outcome_polarity = polarity;
            auto follow = [&t](auto& b, auto& a, auto& c) { t.cache->follow_change(b, a, c); };
            ASSERT_TRUE(store::record_decision_full(t.store, rec, follow).ok());
        };
    };
    auto invalidate = [](int64_t id) {
        return [=](CacheTest& t) {
            auto follow = [&t](auto& b, auto& a, auto& c) { t.cache->follow_change(b, a, c); };
            auto changed = store::invalidate_edge(t.store, id, follow);
            ASSERT_TRUE(changed.ok() && *changed);
        };
    };
    auto fact = [](std::string key, std::string value, std::optional<std::string> scope = {},
                   std::optional<double> confidence = {}, std::optional<bool> replace = {}) {
        return [=](CacheTest& t) {
            const auto text = memory::ops::record_fact(
                t.request(),
                {.key = key, .value = value, .scope = scope, .confidence = confidence, .replace_same_key = replace});
            ASSERT_TRUE(text.starts_with("✅")) << text;
        };
    };
    // A fact whose words "zebra" twenty chunks hold: one more holder and the
    // word no longer counts, so the links it carried weaken or go.
    auto herd = [](CacheTest& t) {
        for (int k = 0; k < 19; ++k) add_chunk(t.store, fmt::format("z{}", k), fmt::format("zebra {}", k), 10 + k);
        add_chunk(t.store, "zs", "zebra stripes gallop plains", 30);
        for (int k = 0; k < 3; ++k)
            add_chunk(t.store, fmt::format("s{}", k), fmt::format("stripes gallop plains {}", k), 31 + k);
        add_chunk(t.store, "zg", "zebra gallop herd", 34);
        add_fact(t.store, 2, "herd", "zebra stripes gallop plains", "user", 0.7);
    };
    struct Case {
        const char* name;
        std::vector<std::function<void(CacheTest&)>> writes;
        bool held_after;
        std::function<void(CacheTest&)> prepare = nullptr;  // before the graph is built
    };
    const std::vector<Case> cases = {
        {"a decision with two new chunks", {decide("pinned the pool size", "timeouts vanished")}, true},
        {"a decision recorded by a request, a fact and remembered text",
         {[](CacheTest& t) {
              const auto text = memory::ops::record_decision(t.request(), {.decision = "pin the redis pool size",
                                                                           .outcome = "redis timeouts vanished",
                                                                           .relation = "caused",
                                                                           .task_tag = "infra"});
              ASSERT_TRUE(text.starts_with("✅")) << text;
          },
          fact("pool", "redis pool size timeouts"),
          [](CacheTest& t) {
              const auto text = memory::ops::remember(t.request(), {.messages = "user: redis pool size again"});
              ASSERT_TRUE(text.starts_with("✅")) << text;
          }},
         true},
        {"a new fact linking to chunks, one in a new scope, one of the same scope",
         {fact("cache", "redis cache latency"), fact("tier", "redis cache latency tier", std::string("session")),
          fact("tier", "redis shards stayed even", std::string("session"))},
         true},
        {"a fact's confidence changes, then stays",
         {fact("cache", "redis cache latency", {}, 0.5), fact("cache", "redis cache latency", {}, 0.9),
          fact("cache", "redis cache latency", {}, 0.9)},
         true},
        {"new chunks joining a fact's concept links",
         {fact("cache", "redis cache latency"), decide("redis cache latency spiked", "rolled the cache back"),
          decide("cache latency redis again", "redis cache latency fell")},
         true},
        {"a word held by one chunk too many, then a chunk joining",
         {decide("zebra on the move", "the herd moved"), decide("stripes gallop plains at dusk", "dust rose")},
         true,
         herd},
        {"a scoped fact and chunks taking its tag",
         {decide("redis pool latency notes", "pool stayed", {}, "ops"),
          decide("redis pool latency tuning", "pool latency fell", {}, "ops")},
         true,
         [](CacheTest& t) {
             add_chunk(t.store, "d9", "redis pool latency notes", 5);
             add_fact(t.store, 2, "pool", "redis pool latency", "task:ops", 0.9);
         }},
        {"a fact brought back to life",
         {fact("old", "redis cache latency")},
         false,
         [](CacheTest& t) { add_fact(t.store, 2, "old", "redis cache latency", "user", 0.9, 5); }},
        {"a value replacing another under its key", {fact("store", "memcached", {}, {}, true)}, true},
        {"a value replacing one after the first of its scope",
         {fact("tier", "redis shards stayed even"), fact("tier", "memcached shards", {}, {}, true)},
         true},
        {"a value replacing the first of its scope, another scope's fact after it",
         {fact("pool", "redis pool size", std::string("session")), fact("store", "memcached", {}, {}, true)},
         false},
        {"a new fact of a scope whose node has a co-occurrence link",
         {fact("cache", "redis cache latency"), fact("tier", "redis shards stayed even")},
         true,
         [](CacheTest& t) { add_cooccurrence(t.store, "scope:user", "d1", 0.3); }},
        {"a new fact whose id a co-occurrence row names already",
         {fact("cache", "redis cache latency")},
         false,
         [](CacheTest& t) { add_cooccurrence(t.store, "d1", "fact:2", 0.3); }},
        {"decisions one after another, flushes and a fold between them",
         {decide("pinned the pool size", "timeouts vanished"),
          [](CacheTest& t) {
              const auto id = chunk_id(t.store, "pinned the pool size");
              t.flush({{id, "d1"}, {"o1", id}, {id, chunk_id(t.store, "timeouts vanished")}});
          },
          decide("sharded the queue", "load evened out"), [](CacheTest& t) { t.cache->fold_for_tests(); },
          decide("sharded the queue", "workers idled less", {}, "ops"), decide("moved the queue", "timeouts vanished")},
         true},
        {"an untagged chunk sharing a word with a fact takes a tag",
         {decide("shard redis by tenant", "tenants stopped colliding", {}, "ops")},
         true},
        {"a positive outcome retires the negative one",
         {decide("pinned the pool size", "pool error rate rose", std::string("negative")),
          decide("pinned the pool size", "pool calls succeeded", std::string("positive"))},
         true},
        {"an invalidation retires a chunk left without a live edge", {invalidate(2)}, true},
        {"a decision, then its invalidation",
         {decide("pinned the pool size", "timeouts vanished"), invalidate(3), invalidate(1)},
         true},
        {"a new chunk sharing a word with a fact", {decide("moved redis to a new host", "moves went fine")}, true},
        {"a chunk older than the newest",
         {[&](CacheTest& t) {
             clock::set_now_for_tests(kNow - 100);
             decide("pinned the pool size", "timeouts vanished")(t);
             clock::set_now_for_tests(kNow);
         }},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        ASSERT_NO_FATAL_FAILURE(start_on(d));
        // The newest chunk of the seed is created later than kNow - 100.
        add_chunk(store, "late", "late notes", kNow - 50);
        if (c.prepare) c.prepare(*this);
        auto a = request();
        a->ensure_graph();
        ASSERT_TRUE(held());
        for (const auto& w : c.writes) {
            w(*this);
            if (c.held_after) {
                ASSERT_TRUE(held());
                expect_reads_as(held(), fresh());
            }
        }
        EXPECT_EQ(static_cast<bool>(held()), c.held_after);
        auto b = request();
        b->ensure_graph();
        auto g = b->lock_graph();
        ASSERT_TRUE(g);
        expect_same_graph(without_free_slots(*g.graph()), fresh());
    }
}

// A decision as another process records it: through a store object of its
// own, whose commits this store's witness cannot follow.
void decide_elsewhere(const store::CausalStore& other, const std::string& d, const std::string& o,
                      std::optional<std::string> polarity = {}) {
    store::DecisionRecord rec;
    rec.decision = d;
    rec.outcome = o;
    rec.relation = "caused";
    rec.task_tag = "infra";
    rec.confidence = 0.6;
    rec.discovered_by = "test";
    rec.event_time = clock::now_secs();
    rec.outcome_polarity = polarity;
    ASSERT_TRUE(store::record_decision_full(other, rec).ok());
}

// Another process's commits reach the held graph through the commit feed
// beside the database: each request after one finds the graph brought to
// the state it reads, with no whole load after the first, and reads it as a
// fresh build of that state.
TEST_F(CacheTest, AnotherProcesssCommitsAreFollowedFromTheFeed) {
    auto a = request();
    a->ensure_graph();
    ASSERT_TRUE(held());
    auto opened = store::CausalStore::open(dir.db());
    ASSERT_TRUE(opened.ok());
    const store::CausalStore other = *opened;
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"a decision with two new chunks",
         [&] { decide_elsewhere(other, "pinned the pool size", "timeouts vanished"); }},
        {"a fact linking to chunks",
         [&] { ASSERT_TRUE(store::upsert_fact(other, "cache", "redis cache latency", "user", "test", 0.8, {}).ok()); }},
        {"co-occurrence pairs, new and raised",
         [&] {
             store::flush_cooccurrence(other, {{"d1", "o1"}, {"o2", "d1"}}, *store::read_content_id(other));
         }},
        {"an invalidation", [&] { ASSERT_TRUE(*store::invalidate_edge(other, 2, {})); }},
        {"a positive outcome retiring a negative one",
         [&] {
             decide_elsewhere(other, "moved the queue", "queue stalls rose", std::string("negative"));
             decide_elsewhere(other, "moved the queue", "queue calls succeeded", std::string("positive"));
         }},
        {"a request begun before another process's write, its pairs flushed after it",
         [&] {
             auto early = request();
             (void)recall(*early, "redis cache");
             decide_elsewhere(other, "cached the sessions", "redis logins sped up");
             (void)held();   // this process sees the other's commit
             early.reset();  // its pairs are written as it ends
         }},
        {"a request's recall of this process between two of the other's writes",
         [&] {
             decide_elsewhere(other, "sharded the queue", "load evened out");
             auto r = request();
             (void)recall(*r, "redis cache");
             decide_elsewhere(other, "sharded the cache", "redis load evened out");
         }},
    };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        write();
        auto r = request();
        r->ensure_graph();
        EXPECT_TRUE(r->graph_shared());
        ASSERT_TRUE(held());
        expect_reads_as(held(), fresh());
        expect_same_graph(without_free_slots(read_by(*r)), fresh());
        EXPECT_EQ(cache->counts().offers, 1u);
    }
    EXPECT_GE(cache->counts().feed_follows, writes.size());
}

// A load that another process's commit overtakes (the witness's epoch
// moves before the load is offered) is still held, brought through that
// commit from the feed, so the next request finds it without a second load;
// the request that loaded reads the graph of its snapshot.
TEST_F(CacheTest, ALoadOvertakenByAnotherProcesssCommitIsHeldPastIt) {
    auto opened = store::CausalStore::open(dir.db());
    ASSERT_TRUE(opened.ok());
    const store::CausalStore other = *opened;
    const auto snapshot = fresh();
    auto a = request();
    a->set_after_load_hook_for_tests([&] { decide_elsewhere(other, "pinned the pool size", "timeouts vanished"); });
    a->ensure_graph();
    a->set_after_load_hook_for_tests(nullptr);
    expect_same_graph(without_free_slots(read_by(*a)), snapshot);
    EXPECT_EQ(cache->counts().offers, 1u);
    ASSERT_TRUE(held());
    expect_reads_as(held(), fresh());
    auto b = request();
    b->ensure_graph();
    EXPECT_TRUE(b->graph_shared());
    expect_same_graph(without_free_slots(read_by(*b)), fresh());
    EXPECT_EQ(cache->counts().offers, 1u);
}

// A checkpoint that a committing connection runs after its commit, in its
// commit hook as the store's checkpointer does past its thresholds; the
// checkpointer's own hook is put back when it goes.
struct CheckpointAfterCommit {
    sqlite::Connection& conn;
    store::Checkpointer* checkpointer;
    int mode;
    int runs = 0;
    int failed = 0;
    CheckpointAfterCommit(sqlite::Connection& c, store::Checkpointer* cp, int m) : conn(c), checkpointer(cp), mode(m) {
        sqlite3_wal_hook(conn.raw(), &CheckpointAfterCommit::hook, this);
    }
    ~CheckpointAfterCommit() { checkpointer->attach(conn); }
    static int hook(void* self, sqlite3* db, const char* schema, int) {
        auto* me = static_cast<CheckpointAfterCommit*>(self);
        ++me->runs;
        if (sqlite3_wal_checkpoint_v2(db, schema, me->mode, nullptr, nullptr) != SQLITE_OK) ++me->failed;
        return SQLITE_OK;
    }
};

// A commit of this process that the cache follows, made on a connection of
// its own: a new chunk when `writes`, else nothing written at all; with the
// checkpoint `mode` run by that connection after it (none: 0).
void commit_here(const store::CausalStore& s, memory::GraphCache& cache, bool writes, int mode) {
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    std::optional<CheckpointAfterCommit> after;
    if (mode) after.emplace(pc->conn(), s.pool()->checkpointer(), mode);
    auto tx = sqlite::Transaction::begin(pc->conn(), sqlite::Transaction::Kind::Immediate);
    ASSERT_TRUE(tx.ok());
    store::GraphChange change;
    if (writes) {
        ASSERT_TRUE(
            (*pc)->exec("INSERT INTO chunks (id, text, created_at) VALUES ('d9', 'pinned the pool size', 5)").ok());
        ASSERT_TRUE(store::note_added_chunk(pc->conn(), change, "d9", "pinned the pool size", 5).ok());
    }
    ASSERT_TRUE(store::commit_change(s, pc->conn(), *tx, change,
                                     [&](const store::WitnessMark& b, const store::WitnessMark& a,
                                         const store::GraphChange& c) { cache.follow_change(b, a, c); })
                    .ok());
    if (after) {
        EXPECT_EQ(after->runs, 1);
        EXPECT_EQ(after->failed, 0);
    }
}

// The held graph stays where the commit feed is followed from whatever the
// committing connection does after its commit: a checkpoint that starts the
// log over or empties it (this process's or another's), or nothing written
// at all. The next request, after another process's commit, finds it
// brought to the state it reads with no whole load.
TEST_F(CacheTest, ACommitsStateSurvivesTheCheckpointItsConnectionRunsAfterIt) {
    struct Case {
        const char* name;
        std::function<void(const store::CausalStore& other)> write;
    };
    const std::vector<Case> cases = {
        {"this process's commit, its connection starting the log over after it",
         [&](const store::CausalStore&) { commit_here(store, *cache, true, SQLITE_CHECKPOINT_RESTART); }},
        {"this process's commit, its connection emptying the log after it",
         [&](const store::CausalStore&) { commit_here(store, *cache, true, SQLITE_CHECKPOINT_TRUNCATE); }},
        {"this process's commit that wrote no page",
         [&](const store::CausalStore&) { commit_here(store, *cache, false, 0); }},
        {"another process's commit, its connection emptying the log after it",
         [&](const store::CausalStore& other) {
             decide_elsewhere(other, "sharded the queue", "load evened out");
             auto pc = other.conn();
             ASSERT_TRUE(pc.ok());
             ASSERT_EQ(sqlite3_wal_checkpoint_v2(pc->raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
                       SQLITE_OK);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        std::optional<store::CausalStore> other;
        ASSERT_NO_FATAL_FAILURE(load_beside_other(d, other));
        ASSERT_NO_FATAL_FAILURE(c.write(*other));
        ASSERT_NO_FATAL_FAILURE(expect_request_reads_fresh(1));
        decide_elsewhere(*other, "moved the queue", "queue calls succeeded");
        ASSERT_NO_FATAL_FAILURE(expect_request_reads_fresh(1));
    }
}

// Two requests follow the feed at once: the one that read its commits first
// finds the held graph already brought past them by the other, and takes
// the graph of the state now instead of loading it whole.
TEST_F(CacheTest, ARequestOvertakenWhileFollowingTheFeedTakesTheGraphAhead) {
    TempDir d;
    std::optional<store::CausalStore> other;
    ASSERT_NO_FATAL_FAILURE(load_beside_other(d, other));
    decide_elsewhere(*other, "pinned the pool size", "timeouts vanished");
    bool overtaken = false;
    steps::set_hook_for_tests([&](std::string_view step) {
        if (step != memory::kStepFeedStepsRead || overtaken) return;
        overtaken = true;
        decide_elsewhere(*other, "sharded the queue", "load evened out");
        auto beside = request();
        beside->ensure_graph();
        EXPECT_TRUE(beside->graph_shared());
    });
    auto r = request();
    r->ensure_graph();
    steps::set_hook_for_tests(nullptr);
    ASSERT_TRUE(overtaken);
    EXPECT_TRUE(r->graph_shared());
    expect_same_graph(without_free_slots(read_by(*r)), fresh());
    ASSERT_NO_FATAL_FAILURE(expect_request_reads_fresh(1));
}

// A commit the feed does not tell of (another program's write, a feed
// removed between two commits, a process that died between its commit and
// the record of it) costs one whole load, after which the feed is followed
// again; every request reads a fresh build's graph of its state.
TEST_F(CacheTest, ACommitTheFeedDoesNotTellLoadsTheGraphOnce) {
    struct Gap {
        const char* name;
        std::function<void(const std::filesystem::path& db, const store::CausalStore& other)> write;
    };
    const std::vector<Gap> gaps = {
        {"another program's write",
         [](const std::filesystem::path& db, const store::CausalStore&) {
             qv::testing_rows::write_as_another_program(db, "UPDATE chunks SET q_value = 0.25 WHERE id = 'd2'");
         }},
        {"a feed removed between two commits",
         [](const std::filesystem::path& db, const store::CausalStore& other) {
             decide_elsewhere(other, "pinned the pool size", "timeouts vanished");
             std::filesystem::remove(std::filesystem::path(db.string() + "-feed"));
             decide_elsewhere(other, "sharded the queue", "load evened out");
         }},
        {"a process that died between its commit and its record",
         [](const std::filesystem::path& db, const store::CausalStore&) {
             const pid_t child = ::fork();
             if (child == 0) {
                 auto own = store::CausalStore::open(db);
                 if (!own.ok()) _exit(10);
                 steps::set_hook_for_tests([](std::string_view step) {
                     if (step == sqlite::kStepFeedAppend) _exit(0);
                 });
                 decide_elsewhere(*own, "pinned the pool size", "timeouts vanished");
                 _exit(11);
             }
             ASSERT_GT(child, 0);
             int status = -1;
             ASSERT_EQ(waitpid(child, &status, 0), child);
             ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
         }},
    };
    for (const auto& gap : gaps) {
        SCOPED_TRACE(gap.name);
        TempDir d;
        std::optional<store::CausalStore> other;
        ASSERT_NO_FATAL_FAILURE(load_beside_other(d, other));
        gap.write(d.db(), *other);
        ASSERT_NO_FATAL_FAILURE(expect_request_reads_fresh(2));
        decide_elsewhere(*other, "moved the queue", "queue calls succeeded");
        ASSERT_NO_FATAL_FAILURE(expect_request_reads_fresh(2));
    }
}

// While a run of in-place commits is marked on the feed (another process's
// `sleep`), each of which the feed does not describe, the requests answer
// from the graph held for the state before them instead of loading it again
// after each; the first request after the run's end loads it once.
TEST_F(CacheTest, ARunOfInPlaceCommitsLoadsTheGraphOnceAfterItsEnd) {
    TempDir d;
    std::optional<store::CausalStore> other;
    ASSERT_NO_FATAL_FAILURE(load_beside_other(d, other));
    const auto before = held();
    ASSERT_TRUE(before);
    {
        auto conn = other->conn();
        ASSERT_TRUE(conn.ok());
        const sqlite::InPlaceRun run = sqlite::InPlaceRun::begin(conn->conn());
        ASSERT_TRUE(run.marked());
        for (const char* sql : {"UPDATE chunks SET q_value = 0.25 WHERE id = 'd2'",
                                "UPDATE causal_edges SET confidence = 0.3 WHERE from_id = 'd1'"}) {
            SCOPED_TRACE(sql);
            qv::testing_rows::write_as_another_program(d.db(), sql, 5000);
            auto r = request();
            r->ensure_graph();
            EXPECT_TRUE(r->graph_shared());
            EXPECT_EQ(cache->counts().offers, 1u);
            expect_same_graph(read_by(*r), before.materialize());
        }
    }
    ASSERT_NO_FATAL_FAILURE(expect_request_reads_fresh(2));
    ASSERT_NO_FATAL_FAILURE(expect_request_reads_fresh(2));
}

// Requests recording decisions and facts at once while the clock moves on
// and others recall through the shared graph: each timed write takes its
// time and commits in turn, so the decisions reach the file in the order of
// their times, and the held graph follows every write into the graph a load
// of the end state gives. Repeated, each round on the graph the last left,
// with the log emptied between rounds as after a pause without writes (a
// loaded machine makes one in the middle of a round too): the witness's own
// emptying, which drops nothing. Only the checkpoint thread starting the log
// over while readers keep it long is a change the witness cannot follow.
TEST_F(CacheTest, ConcurrentWritesAndRecallsAreFollowed) {
    qv::store::Checkpointer* checkpointer = store.pool()->checkpointer();
    ASSERT_NE(checkpointer, nullptr);
    testing_rows::wake_checkpointer(store);  // its rows are none a graph reads
    // Held, or dropped by a start over of the log since `restarts`.
    const auto held_unless_restarted = [&](uint64_t restarts) {
        if (held()) return;
        EXPECT_NE(checkpointer->restarts(), restarts) << "dropped by a write it follows";
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const uint64_t restarts = checkpointer->restarts();
        auto a = request();
        a->ensure_graph();
        held_unless_restarted(restarts);
        const uint64_t truncations = checkpointer->truncations();
        checkpointer->truncate_when_idle_for_tests();
        EXPECT_GT(checkpointer->truncations(), truncations);
        held_unless_restarted(restarts);
        std::atomic<bool> done{false};
        std::thread ticker([&] {
            for (int64_t t = clock::now_secs() + 1; !done.load(); ++t) {
                clock::set_now_for_tests(t);
                std::this_thread::yield();
            }
        });
        std::vector<std::thread> threads;
        for (int w = 0; w < 6; ++w) {
            threads.emplace_back([&, w] {
                for (int k = 0; k < 8; ++k) {
                    const auto name = fmt::format("round {} writer {} step {}", round, w, k);
                    const auto text =
                        w % 2 == 0
                            ? memory::ops::record_decision(request(), {.decision = name + " chose redis",
                                                                       .outcome = name + " saw pool latency",
                                                                       .relation = "caused",
                                                                       .task_tag = w == 0 ? "ops" : "infra"})
                            : memory::ops::record_fact(
                                  request(), {.key = fmt::format("k{}", k % 3),
                                              .value = fmt::format("redis pool latency {} {}", w, k % 4),
                                              .scope = w == 3 ? std::optional<std::string>("session") : std::nullopt,
                                              .confidence = 0.5 + 0.1 * (k % 3)});
                    EXPECT_TRUE(text.starts_with("✅")) << text;
                }
            });
        }
        for (int r = 0; r < 2; ++r) {
            threads.emplace_back([&] {
                for (int k = 0; k < 8; ++k) (void)recall(*request(), k % 2 ? "redis pool" : "latency");
            });
        }
        for (auto& t : threads) t.join();
        done = true;
        ticker.join();
        // Pair writes that met a writer's lock land after their requests.
        store::settle_side_writes(store);
        held_unless_restarted(restarts);
        // Still held, or held again by a recall after the drop: either reads
        // as a fresh load.
        if (held()) expect_reads_as(held(), fresh());
        if (HasFailure()) return;
    }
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
        [](const store::CausalStore&, std::shared_ptr<memory::GraphCache> c) {
            if (c) c->fold_for_tests();
            return std::string();
        },
        req({"redis cache", "shard redis"}),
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

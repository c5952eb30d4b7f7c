#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "corelib/memory/memory.h"
#include "corelib/memory/write_probe.h"
#include "corelib/store/decisions.h"
#include "corelib/store/edges.h"
#include "corelib/store/facts.h"
#include "corelib/store/file_copies.h"
#include "corelib/util/clock.h"
#include "corelib/util/log.h"
#include "corelib/util/run_claim.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/graph_rows_util.h"

using namespace qv;
using namespace qv::testing_graph;

namespace {

// Runs `body` with memory debug events on, returning what was logged.
std::string logged(const std::function<void()>& body) {
    log::configure("quorvel_core::memory=debug,warn", true, false);
    ::testing::internal::CaptureStderr();
    body();
    std::string out = ::testing::internal::GetCapturedStderr();
    log::init_from_env();
    return out;
}

// A memory on a file in `dir` holding the edge d1 -> o1 (caused, 0.9). The
// tests' writes are plain SQL, which the feed does not describe: no build
// beside the searches replaces what the probe lays from them.
std::shared_ptr<memory::Memory> open_with_edge(const TempDir& dir) {
    auto m = memory::Memory::open(dir.db(), "core");
    EXPECT_TRUE(m.ok());
    if (!m.ok()) return nullptr;
    (*m)->hold_refreshes_for_tests();
    add_chunk((*m)->store(), "d1", "decision", 1);
    add_chunk((*m)->store(), "o1", "outcome", 2);
    add_edge((*m)->store(), "d1", "o1", "caused", 0.9, 10);
    return *m;
}

}  // namespace

TEST(MemoryProbe, OtherConnectionsWritesArriveAsDeltas) {
    constexpr int64_t kT0 = 1'800'000'000;
    clock::set_now_for_tests(kT0);
    TempDir dir;
    auto m = memory::Memory::open(dir.db(), "mcp-stdio");
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    auto& mem = **m;
    // The other handle's writes are plain SQL, which the feed does not
    // describe: what the probe lays from them is what this test looks at.
    mem.hold_refreshes_for_tests();
    add_chunk(mem.store(), "d1", "known decision", 1);
    add_chunk(mem.store(), "o1", "known outcome", 2);
    add_edge(mem.store(), "d1", "o1", "caused", 0.9, 10);
    add_fact(mem.store(), 1, "lang", "en", "user", 0.9);

    // The first call creates the probe (baseline) and builds the graph.
    std::string first = logged([&] { mem.probe_bypass_writes(); });
    EXPECT_EQ(first.find("bypass-write"), std::string::npos) << first;
    ASSERT_TRUE(mem.graph_installed());

    // Nothing committed since: no delta.
    EXPECT_EQ(logged([&] { mem.probe_bypass_writes(); }).find("delta applied"), std::string::npos);

    // Another handle (its own pool) writes: a new edge to a new chunk, a retired fact, a new fact.
    {
        auto other = store::CausalStore::open(dir.db());
        ASSERT_TRUE(other.ok());
        add_chunk(*other, "o2", "fresh outcome", 3);
        add_edge(*other, "d1", "o2", "enabled", 0.6, 20);
        exec(*other, "UPDATE agent_facts SET valid_to = " + std::to_string(kT0 + 5) + " WHERE id = 1");
        add_fact(*other, 2, "editor", "vim", "user", 0.7);
    }
    clock::set_now_for_tests(kT0 + 10);
    const uint64_t pending = mem.pending_writes();
    std::string out = logged([&] { mem.probe_bypass_writes(); });
    EXPECT_NE(out.find("bypass-write delta applied"), std::string::npos) << out;
    EXPECT_NE(out.find("\"edges\":1"), std::string::npos) << out;
    EXPECT_NE(out.find("\"facts\":1"), std::string::npos) << out;
    EXPECT_NE(out.find("\"retired_facts\":1"), std::string::npos) << out;
    EXPECT_NE(out.find("\"server\":\"mcp-stdio\""), std::string::npos) << out;
    // o2 new (+1), fact 2 new (+1), fact 1 retired and present (+1).
    EXPECT_EQ(mem.pending_writes() - pending, 3u);
    EXPECT_TRUE(mem.graph_has_node("o2"));
    EXPECT_TRUE(mem.graph_has_node("fact:2"));
    {
        auto g = mem.lock_graph();
        EXPECT_TRUE(g->retired.count(g->id_index.at("fact:1")));
        EXPECT_EQ(g->overlay_out.at(g->id_index.at("d1")).size(), 1u);
    }

    // A write outside both tables (a co-occurrence flush) moves data_version but brings nothing.
    {
        auto other = store::CausalStore::open(dir.db());
        ASSERT_TRUE(other.ok());
        add_cooccurrence(*other, "d1", "o1", 0.2);
    }
    const uint64_t gen = mem.graph_generation();
    EXPECT_EQ(logged([&] { mem.probe_bypass_writes(); }).find("delta applied"), std::string::npos);
    EXPECT_EQ(mem.graph_generation(), gen);

    // While a build (or another check) holds the rebuild lock, the check is skipped.
    {
        auto other = store::CausalStore::open(dir.db());
        ASSERT_TRUE(other.ok());
        add_chunk(*other, "o3", "third outcome", 4);
        add_edge(*other, "d1", "o3", "caused", 0.6, 30);
    }
    {
        auto held = mem.try_rebuild_lock();
        ASSERT_TRUE(held.owns_lock());
        mem.probe_bypass_writes();
        EXPECT_FALSE(mem.graph_has_node("o3"));
    }
    mem.probe_bypass_writes();
    EXPECT_TRUE(mem.graph_has_node("o3"));
    clock::reset_now();
}

TEST(MemoryProbe, RetiringOneRelationKeepsTheOther) {
    TempDir dir;
    auto m = open_with_edge(dir);
    ASSERT_TRUE(m);
    auto& mem = *m;
    add_edge(mem.store(), "d1", "o1", "prevented", 0.9, 11);
    mem.probe_bypass_writes();
    {
        auto other = store::CausalStore::open(dir.db());
        ASSERT_TRUE(other.ok());
        exec(*other, "UPDATE causal_edges SET valid_to = 5000000000 WHERE relation = 'prevented'");
    }
    mem.probe_bypass_writes();
    {
        auto g = mem.lock_graph();
        const uint32_t d1 = g->id_index.at("d1");
        for (uint32_t e = g->row_ptr[d1]; e < g->row_ptr[d1 + 1]; ++e) {
            EXPECT_EQ(g->active[e] != 0, g->kinds[e] == hippocampus::EdgeKind::Caused);
        }
        EXPECT_TRUE(g->retired.empty());
    }
    // Retiring the last one leaves both chunks without a live edge: they
    // leave the graph recall.
    {
        auto other = store::CausalStore::open(dir.db());
        ASSERT_TRUE(other.ok());
        exec(*other, "UPDATE causal_edges SET valid_to = 5000000001 WHERE relation = 'caused'");
    }
    mem.probe_bypass_writes();
    auto g = mem.lock_graph();
    EXPECT_EQ(g->retired, (std::unordered_set<uint32_t>{g->id_index.at("d1"), g->id_index.at("o1")}));
}

TEST(MemoryProbe, InMemoryStoreHasNoProbe) {
    auto m = memory::Memory::open_in_memory("core");
    ASSERT_TRUE(m.ok());
    add_chunk((*m)->store(), "d1", "decision", 1);
    std::string out = logged([&] {
        (*m)->probe_bypass_writes();
        (*m)->probe_bypass_writes();
    });
    EXPECT_EQ(out, "");
    EXPECT_FALSE((*m)->has_write_probe());
    EXPECT_TRUE((*m)->graph_installed());  // the check still builds the graph
}

// The recalls' own commits (access counts, audit rows) move data_version
// without bringing anything, and no delta is read for them; a write of the
// same pool's connection, or of another, right after them still arrives.
TEST(MemoryProbe, WritesAfterRecallBookkeepingStillArrive) {
    TempDir dir;
    auto m = open_with_edge(dir);
    ASSERT_TRUE(m);
    auto& mem = *m;
    mem.probe_bypass_writes();
    ASSERT_TRUE(mem.graph_installed());
    auto bookkeeping = [&] {
        const store::RecallBookkeepingScope scope;
        exec(mem.store(), "UPDATE causal_edges SET access_count = access_count + 1");
    };
    bookkeeping();
    EXPECT_EQ(logged([&] { mem.probe_bypass_writes(); }).find("delta applied"), std::string::npos);

    bookkeeping();
    add_chunk(mem.store(), "o2", "second outcome", 3);  // the pool's one idle connection
    add_edge(mem.store(), "d1", "o2", "enabled", 0.6, 20);
    EXPECT_NE(logged([&] { mem.probe_bypass_writes(); }).find("delta applied"), std::string::npos);
    EXPECT_TRUE(mem.graph_has_node("o2"));

    bookkeeping();
    {
        auto other = store::CausalStore::open(dir.db());
        ASSERT_TRUE(other.ok());
        add_chunk(*other, "o3", "third outcome", 4);
        add_edge(*other, "d1", "o3", "caused", 0.6, 30);
    }
    bookkeeping();
    EXPECT_NE(logged([&] { mem.probe_bypass_writes(); }).find("delta applied"), std::string::npos);
    EXPECT_TRUE(mem.graph_has_node("o3"));
}

namespace {

// Everything of a live graph a recall reads, by node id: texts, tags, times,
// retired nodes, the loaded edges and the patched ones.
using GraphView = std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<int64_t>,
                             std::vector<std::string>, std::vector<uint8_t>, std::vector<float>,
                             std::map<std::string, std::vector<std::tuple<std::string, int, float, bool>>>>;

GraphView view(memory::Memory& m) {
    auto g = m.lock_graph();
    GraphView v;
    auto& [ids, texts, created, retired, active, weights, overlay] = v;
    if (!g) return v;
    const auto& graph = *g.graph();
    ids = graph.ids;
    texts = graph.texts;
    created = std::vector<int64_t>(graph.created_at.begin(), graph.created_at.end());
    for (uint32_t n : graph.retired) retired.push_back(graph.ids[n]);
    std::sort(retired.begin(), retired.end());
    active = graph.active;
    weights = graph.weights;
    for (const auto& [from, list] : graph.overlay_out) {
        auto& out = overlay[graph.ids[from]];
        for (const auto& e : list) out.emplace_back(graph.ids[e.node], static_cast<int>(e.kind), e.weight, e.active);
        std::sort(out.begin(), out.end());
    }
    return v;
}

}  // namespace

// Writes that another handle describes in the feed reach the live graph
// from their descriptions, with no read of the store's rows, and leave it as
// a read of the rows leaves it; a write the feed cannot tell is read from
// the rows.
TEST(MemoryProbe, DescribedWritesAreLaidFromTheFeedAsAReadOfTheRowsLaysThem) {
    using qv::testing_causal::decision;
    constexpr int64_t kT0 = 1'800'000'000;
    clock::set_now_for_tests(kT0);
    TempDir dir;
    auto other = store::CausalStore::open(dir.db());
    ASSERT_TRUE(other.ok());
    auto record = [&](store::DecisionRecord rec) {
        auto r = store::record_decision_full(*other, rec);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        return r.ok() ? *r : store::RecordedDecision{};
    };
    record(decision("use connection pooling", "slow", "negative"));
    const auto parallel = record(decision("use connection pooling", "slow", "mixed"));
    record(decision("shard by tenant", "hot shard", "negative"));

    auto fed = memory::Memory::open(dir.db(), "core");
    auto read = memory::Memory::open(dir.db(), "core");
    ASSERT_TRUE(fed.ok() && read.ok());
    auto probe_both = [&] {
        memory::set_probe_reads_rows_for_tests(false);
        (*fed)->probe_bypass_writes();
        memory::set_probe_reads_rows_for_tests(true);
        (*read)->probe_bypass_writes();
        memory::set_probe_reads_rows_for_tests(false);
        // A write nobody described is built beside the searches, in both.
        (*fed)->wait_refresh_for_tests();
        (*read)->wait_refresh_for_tests();
    };
    probe_both();
    ASSERT_TRUE((*fed)->graph_installed() && (*read)->graph_installed());

    struct Step {
        const char* name;
        std::function<void()> write;
        bool described;
    };
    int64_t mixed = 0;
    int64_t now = kT0;
    const Step steps[] = {
        {"new decisions, one beside a live edge",
         [&] {
             record(decision("use connection pooling", "slow", "neutral", "db"));
             record(decision("cache the index", "stale reads", "negative"));
         },
         true},
        {"an invalidation beside a live edge",
         [&] { ASSERT_TRUE(store::invalidate_edge(*other, parallel.edge_id, {}).ok()); }, true},
        {"a positive outcome retiring the negative ones",
         [&] { record(decision("shard by tenant", "even", "positive")); }, true},
        {"an edge added and retired, then another between its ends",
         [&] {
             const int64_t fleeting = record(decision("pin the versions", "broke", "negative")).edge_id;
             ASSERT_TRUE(store::invalidate_edge(*other, fleeting, {}).ok());
             mixed = record(decision("pin the versions", "broke", "mixed")).edge_id;
         },
         true},
        {"a supersession",
         [&] {
             const auto kept = record(decision("cache the index", "fresh reads", "positive"));
             ASSERT_TRUE(store::retire_edges_superseded(*other, {mixed}, kept.edge_id, now, {}).ok());
         },
         true},
        {"a new fact and a new confidence",
         [&] {
             ASSERT_TRUE(store::upsert_fact(*other, "editor", "vim", "user", "test", 0.7, {}).ok());
             ASSERT_TRUE(store::upsert_fact(*other, "editor", "vim", "user", "test", 0.9, {}).ok());
             ASSERT_TRUE(store::upsert_fact(*other, "shell", "zsh", "user", "test", 0.6, {}).ok());
         },
         true},
        {"a write nobody described", [&] { exec(*other, "UPDATE causal_edges SET valid_to = 1 WHERE id = 1"); }, false},
    };
    uint64_t described = 0, undescribed = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Each step's writes in a second of their own, read a few seconds later.
        clock::set_now_for_tests(now += 10);
        step.write();
        clock::set_now_for_tests(now + 5);
        probe_both();
        (step.described ? described : undescribed) += 1;
        const auto counts = (*fed)->probe_counts();
        EXPECT_EQ(counts.from_feed, described);
        EXPECT_EQ(counts.read_back, undescribed);
        EXPECT_EQ((*read)->probe_counts().from_feed, 0u);
        EXPECT_EQ(view(**fed), view(**read));
        EXPECT_EQ((*fed)->pending_writes(), (*read)->pending_writes());
    }
    clock::reset_now();
}

// Another content put in the file (a checkout, a restore) reaches the live
// graph as a build of the content now at the recall that finds it: what the
// replacement took out is gone, what it brought is there. A patch could only
// add to the old graph, which kept the decisions taken out for good.
TEST(MemoryProbe, AnotherContentInTheFileIsBuiltAfresh) {
    TempDir dir;
    auto m = open_with_edge(dir);
    ASSERT_TRUE(m);
    auto& mem = *m;
    mem.probe_bypass_writes();
    ASSERT_TRUE(mem.graph_has_node("d1"));
    const auto scratch = dir.path / "scratch.db";
    {
        auto built = store::CausalStore::open(scratch);
        ASSERT_TRUE(built.ok());
        add_chunk(*built, "n1", "new decision", 1);
        add_chunk(*built, "n2", "new outcome", 2);
        add_edge(*built, "n1", "n2", "caused", 0.8, 10);
    }
    {
        auto claim = files::claim_file(scratch);
        ASSERT_TRUE(claim.ok()) << claim.error().to_string();
        auto built = store::open_existing(scratch);
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        auto replaced = store::replace_content(**claim, *built, dir.db(), nullptr);
        ASSERT_TRUE(replaced.ok()) << replaced.error().to_string();
    }
    const uint64_t epoch = mem.graph_epoch();
    mem.probe_bypass_writes();
    mem.ensure_graph_fresh();
    EXPECT_EQ(mem.graph_epoch(), epoch + 1);
    EXPECT_FALSE(mem.graph_has_node("d1"));
    EXPECT_TRUE(mem.graph_has_node("n1"));
    EXPECT_EQ(mem.pending_writes(), 0u);
    // Built once: the next looks find the graph of the content in the file.
    mem.probe_bypass_writes();
    mem.ensure_graph_fresh();
    EXPECT_EQ(mem.graph_epoch(), epoch + 1);
}

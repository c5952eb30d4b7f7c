// Hippocampus graph costs: a full build from a file store of 50k chunks, 25k
// causal edges, 5k facts and 20k co-occurrence rows (time and heap held by
// the graph); spreading activation from 10 seeds over graphs of 100k and 1M
// edges; and the bypass-write probe on an idle database and after another
// handle's write.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "benches/bench_words.h"
#include "corelib/hippocampus/activation.h"
#include "corelib/hippocampus/graph.h"
#include "corelib/hippocampus/load.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/write_probe.h"
#include "corelib/store/decisions.h"
#include "corelib/store/store.h"

namespace {

using namespace qv;
using namespace qv::hippocampus;

using qv::bench::Words;

// Heap in use, large blocks the allocator maps on their own included.
size_t heap_in_use() {
    // The two counts don't overlap: uordblks holds blocks carved from the allocator's arenas,
    // hblkhd those mapped one by one. mallinfo2 reports them as size_t, where the older mallinfo
    // has int fields that wrap on large heaps.
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Turns a failed status into an exception, so that a half-filled store stops the fill instead of
// being measured.
void check(const Status& st) {
    if (!st.ok()) throw std::runtime_error(st.error().to_string());
}

// A file store with the build benchmark's rows, written once per process.
const std::filesystem::path& build_db() {
    // The lambda runs on the first call, and later calls return the stored path. If it throws, the
    // static stays uninitialised and the next call tries again. The process id in the directory
    // name keeps runs side by side apart.
    static const std::filesystem::path path = [] {
        auto dir = std::filesystem::temp_directory_path() / fmt::format("qv-graph-bench-{}", ::getpid());
        std::filesystem::create_directories(dir);
        auto db = dir / "memory.db";
        auto store = store::CausalStore::open(db);
        if (!store.ok()) throw std::runtime_error(store.error().to_string());
        auto pooled = store->conn();
        auto& c = pooled->conn();
        // rng is w's own generator under a fixed seed, so a draw added, removed or moved below
        // changes the rows drawn after it.
        Words w(42);
        auto& rng = w.rng();
        // One transaction spans all 100,000 inserts; without it each would commit on its own and
        // the fill would take far longer.
        check(c.exec("BEGIN"));
        {
            // The ids run from c0 to c49999, the range from which both edge tables below draw
            // their ends.
            auto st = c.prepare("INSERT INTO chunks (id, text, created_at, q_value) VALUES (?1, ?2, ?3, 0.5)");
            for (int i = 0; i < 50000; ++i) {
                check(st->bind_all(fmt::format("c{}", i), w.text(8 + static_cast<int>(rng() % 16)),
                                   static_cast<int64_t>(i)));
                if (!st->execute().ok()) throw std::runtime_error("chunk insert");
            }
        }
        {
            const char* rel[] = {"caused", "enabled", "prevented", "no_effect"};
            auto st = c.prepare(
                "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at, task_tag, "
                "valid_to) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7)");
            for (int i = 0; i < 25000; ++i) {
                // Stays empty for about nine edges in ten; the rest get an end time of 1000.
                std::optional<int64_t> valid_to;
                if (rng() % 10 == 0) valid_to = 1000;
                // Both ends are drawn independently, so a pair can repeat or an edge can point at
                // its own chunk. Confidence runs from 0.30 to 0.99.
                check(st->bind_all(fmt::format("c{}", rng() % 50000), fmt::format("c{}", rng() % 50000), rel[rng() % 4],
                                   0.3 + static_cast<double>(rng() % 70) / 100.0, static_cast<int64_t>(i),
                                   fmt::format("task{}", rng() % 200), valid_to));
                if (!st->execute().ok()) throw std::runtime_error("edge insert");
            }
        }
        {
            const char* scopes[] = {"user", "session", "agent", "tenant:task1", "tenant:task2"};
            auto st = c.prepare(
                "INSERT INTO agent_facts (key, value, scope, confidence, created_at, updated_at) "
                "VALUES (?1, ?2, ?3, 0.8, 1, 1)");
            for (int i = 0; i < 5000; ++i) {
                // The loop number at the end of the key tells facts apart when the same word is
                // drawn twice.
                check(st->bind_all(fmt::format("{}{}", w.text(1), i), w.text(3 + static_cast<int>(rng() % 4)),
                                   scopes[rng() % 5]));
                if (!st->execute().ok()) throw std::runtime_error("fact insert");
            }
        }
        {
            // Random pairs can repeat. OR IGNORE skips a row that would break a uniqueness
            // constraint and still succeeds, so the table may hold somewhat fewer than 20,000
            // rows.
            auto st = c.prepare(
                "INSERT OR IGNORE INTO cooccurrence_edges (from_id, to_id, weight, updated_at) VALUES (?1, ?2, ?3, 1)");
            for (int i = 0; i < 20000; ++i) {
                check(st->bind_all(fmt::format("c{}", rng() % 50000), fmt::format("c{}", rng() % 50000),
                                   0.2 + static_cast<double>(rng() % 80) / 100.0));
                if (!st->execute().ok()) throw std::runtime_error("co-occurrence insert");
            }
        }
        // The blocks above end each prepared statement's life before this commit.
        check(c.exec("COMMIT"));
        return db;
    }();
    return path;
}

void BM_GraphBuild(benchmark::State& state) {
    auto store = store::CausalStore::open(build_db());
    if (!store.ok()) {
        state.SkipWithError(store.error().to_string().c_str());
        return;
    }
    size_t nodes = 0, edges = 0, heap = 0;
    for (auto _ : state) {
        // The previous iteration's graph is already destroyed here, so the difference covers one
        // graph plus whatever else the load leaves allocated. Freeing the graph at the end of the
        // body counts towards the measured time.
        const size_t before = heap_in_use();
        auto g = load_graph_from_store(*store);
        if (!g.ok()) {
            state.SkipWithError(g.error().to_string().c_str());
            return;
        }
        // Overwritten in each round, so the counters below describe the last build.
        heap = heap_in_use() - before;
        nodes = g->node_count;
        edges = g->edge_count();
        benchmark::DoNotOptimize(g->row_ptr.data());
    }
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["csr_edges"] = static_cast<double>(edges);
    state.counters["graph_MB"] = static_cast<double>(heap) / (1024.0 * 1024.0);
}
// A fixed count of five replaces the library's own search for an iteration count, which would
// repeat this slow build until a minimum time is reached.
BENCHMARK(BM_GraphBuild)->Unit(benchmark::kMillisecond)->Iterations(5);

// A synthetic graph of `edges` edges over edges/10 nodes: half causal
// (caused/enabled/prevented), 40 % co-occurrence, 10 % fact links.
HippocampusGraph synthetic(size_t edges) {
    // 100,000 edges give 10,000 nodes, about ten outgoing edges per node. edges must be at least
    // 10, or the modulo by n below divides by zero.
    const size_t n = edges / 10;
    std::mt19937_64 rng(9);
    std::vector<NodeInput> nodes(n);
    for (size_t i = 0; i < n; ++i) {
        nodes[i].id = fmt::format("c{}", i);
        nodes[i].text = "x";
        nodes[i].q_value = 0.5f;
    }
    std::vector<EdgeInput> in;
    in.reserve(edges);
    for (size_t k = 0; k < edges; ++k) {
        const uint64_t r = rng() % 10;
        // The ten values of r set the shares: 0 to 2 caused, 3 enabled, 4 prevented, 5 to 8
        // co-occurrence, 9 fact. For r = 7 the first three tests fail and r < 9 picks
        // CoOccurrence.
        EdgeKind kind = r < 3   ? EdgeKind::Caused
                        : r < 4 ? EdgeKind::Enabled
                        : r < 5 ? EdgeKind::Prevented
                        : r < 9 ? EdgeKind::CoOccurrence
                                : EdgeKind::Fact;
        in.push_back(
            {nodes[rng() % n].id, nodes[rng() % n].id, 0.3f + static_cast<float>(rng() % 70) / 100.0f, true, kind});
    }
    // The term index stays empty because BM_Spread passes its seeds as node numbers and looks up
    // no words.
    TermIndex none;
    return assemble_graph(nodes, in, std::move(none));
}

void BM_Spread(benchmark::State& state) {
    const auto edges = static_cast<size_t>(state.range(0));
    const bool learn = state.range(1) != 0;
    // Built once, outside the timed loop, and shared by all iterations; anything a learning run
    // changes in it carries over to the next. The fixed seed gives both learn settings the same
    // starting graph.
    auto g = synthetic(edges);
    std::mt19937_64 rng(3);
    size_t activated = 0;
    for (auto _ : state) {
        std::vector<uint32_t> seeds;
        // Seeds are fresh in each iteration and may repeat within one set; the modulo keeps them
        // valid node numbers. Drawing them is timed too, a small cost beside the spreading.
        for (int i = 0; i < 10; ++i) seeds.push_back(static_cast<uint32_t>(rng() % g.node_count));
        auto out = spread_activation(g, seeds, false, learn);
        activated = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["activated"] = static_cast<double>(activated);
}
BENCHMARK(BM_Spread)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1}})
    ->ArgNames({"edges", "learn"})
    ->Unit(benchmark::kMicrosecond);

void BM_FindSeeds(benchmark::State& state) {
    auto store = store::CausalStore::open(build_db());
    auto g = load_graph_from_store(*store);
    if (!g.ok()) {
        state.SkipWithError("load failed");
        return;
    }
    // The graph is loaded before the loop, so only the lookup is timed.
    for (auto _ : state) benchmark::DoNotOptimize(find_seed_nodes(*g, "kalo rentas", std::nullopt));
}
BENCHMARK(BM_FindSeeds)->Unit(benchmark::kMillisecond);

void BM_ProbeIdle(benchmark::State& state) {
    auto m = memory::Memory::open(build_db(), "core");
    if (!m.ok()) {
        state.SkipWithError(m.error().to_string().c_str());
        return;
    }
    (*m)->probe_bypass_writes();  // creates the probe and builds the graph
    // Without a probe the loop would time a call that has nothing to look at, so the run is
    // skipped rather than reported as a fast result.
    if (!(*m)->has_write_probe()) {
        state.SkipWithError("no probe");
        return;
    }
    for (auto _ : state) (*m)->probe_bypass_writes();
}
BENCHMARK(BM_ProbeIdle)->Unit(benchmark::kMicrosecond);

// The probe's look after another handle records a decision (with a new
// decision chunk and outcome chunk; second arg 0) or an access count (1):
// laid from the commit feed (first arg 0), against the same delta read from
// the store's rows (1). The store is a
// copy of the build benchmark's, so that the decisions recorded here stay
// out of the other benchmarks.
void BM_ProbeAfterAnotherWrite(benchmark::State& state) {
    const bool rows = state.range(0) == 1;
    const auto db = build_db().parent_path() / fmt::format("probe-{}.db", rows ? "rows" : "feed");
    // The library may call this function several times while it settles on an iteration count.
    // Copying afresh each time keeps the decisions of earlier calls from enlarging the store.
    std::filesystem::copy_file(build_db(), db, std::filesystem::copy_options::overwrite_existing);
    // Two handles on one file: m only probes in the loop, and the writes go through other, so that
    // they bypass m.
    auto m = memory::Memory::open(db, "core");
    auto other = store::CausalStore::open(db);
    if (!m.ok() || !other.ok()) {
        state.SkipWithError("open failed");
        return;
    }
    (*m)->probe_bypass_writes();
    // Switched only after the first probe has built the graph, so both variants start from the
    // same state.
    memory::set_probe_reads_rows_for_tests(rows);
    Words w(7);
    int64_t i = 0;
    const bool bookkeeping = state.range(1) == 1;
    auto content = store::read_content_id(*other);
    if (!content.ok()) {
        state.SkipWithError("no content id");
        return;
    }
    for (auto _ : state) {
        // Only the probe is to be timed, so the clock stands still during the write and each
        // branch resumes it just before probing.
        state.PauseTiming();
        if (bookkeeping) {
            // A recall's access count, written at the other handle's next checkout.
            other->queue_access(*content, 1 + (i++ % 1000));
            // The checked-out connection is a temporary that is gone when the condition ends,
            // before the clock resumes.
            if (!other->conn().ok()) state.SkipWithError("checkout failed");
            state.ResumeTiming();
            (*m)->probe_bypass_writes();
            continue;
        }
        store::DecisionRecord rec;
        rec.decision = w.text(8);
        rec.outcome = w.text(8);
        rec.relation = "caused";
        rec.confidence = 0.6;
        // Starts at 1,000,001 and rises by one, later than the 0 to 24,999 of the edges already
        // stored.
        rec.event_time = 1'000'000 + ++i;
        if (!store::record_decision_full(*other, rec).ok()) {
            state.SkipWithError("record failed");
            break;
        }
        state.ResumeTiming();
        (*m)->probe_bypass_writes();
    }
    // The switch is a free function's setting and not part of m, so it is put back for the
    // benchmarks that follow.
    memory::set_probe_reads_rows_for_tests(false);
    // Shows which way the looks really went, as a check on the variant named in the label. The
    // values are totals, not per iteration.
    const auto counts = (*m)->probe_counts();
    state.counters["from_feed"] = static_cast<double>(counts.from_feed);
    state.counters["read_back"] = static_cast<double>(counts.read_back);
    state.SetLabel(fmt::format("{}, after {}", rows ? "read from the rows" : "laid from the feed",
                               bookkeeping ? "an access count" : "a decision"));
}
BENCHMARK(BM_ProbeAfterAnotherWrite)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

// Runs the registered benchmarks that the command line's filter selects. The store is written when
// the first one that needs it starts, so a run of BM_Spread alone never creates it.
BENCHMARK_MAIN();

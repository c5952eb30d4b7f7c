// The `drift --json` and `stats` commands on generated file stores (100k
// live and 20k retired edges, 5% citing earlier edges, 200 tags, 180 days;
// then twice that), beside two baselines measured in the same run: opening
// the store (what every command pays first) and the read of the live edges
// with their texts (one pass over the layer the report summarizes). The
// store reads behind the drift sections are timed one by one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "benches/bench_timing.h"
#include "benches/drift_store.h"
#include "benches/live_edges_baseline.h"
#include "cli/commands/drift.h"
#include "cli/commands/stats.h"
#include "corelib/store/analysis_queries.h"
#include "corelib/store/drift_queries.h"
#include "corelib/store/edges.h"

namespace {

using namespace qv;

std::filesystem::path path_of(const benchmark::State& state) {
    return bench::drift_store_file(bench::DriftShape{}.times(state.range(0)));
}

const store::CausalStore& open_shape(const benchmark::State& state) {
    static std::map<int64_t, std::unique_ptr<store::CausalStore>> stores;
    auto& slot = stores[state.range(0)];
    if (!slot) {
        auto s = store::CausalStore::open(path_of(state));
        if (!s.ok()) throw std::runtime_error(s.error().to_string());
        slot = std::make_unique<store::CausalStore>(std::move(s).value());
    }
    return *slot;
}

void BM_OpenStore(benchmark::State& state) {
    const auto path = path_of(state);
    bench::IterationTimes times;
    for (auto _ : state) {
        times.time([&] {
            auto s = store::CausalStore::open(path);
            if (!s.ok()) state.SkipWithError(s.error().to_string().c_str());
        });
    }
    times.report(state);
}

void BM_LiveEdgesRead(benchmark::State& state) { bench::time_live_edges_read(state, open_shape(state)); }

// One command on the store, its output kept for the last line of the run.
void run_command(benchmark::State& state, cli::Handler command, cli::Words extra) {
    cli::Words words{"--db", path_of(state).string()};
    words.insert(words.end(), extra.begin(), extra.end());
    bench::IterationTimes times;
    size_t bytes = 0;
    for (auto _ : state) {
        times.time([&] {
            std::ostringstream out, err;
            cli::CommandResult r = command(words, {out, err});
            if (r.error()) state.SkipWithError(r.error()->to_string().c_str());
            bytes = out.str().size();
        });
    }
    times.report(state);
    state.counters["output_bytes"] = static_cast<double>(bytes);
}

void BM_DriftJson(benchmark::State& state) { run_command(state, cli::commands::cmd_drift, {"--json"}); }
void BM_Stats(benchmark::State& state) { run_command(state, cli::commands::cmd_stats, {}); }

// The store reads of the five drift sections, each timed on its own (mean
// milliseconds per read in the counter of its name).
void BM_DriftSections(benchmark::State& state) {
    const auto& s = open_shape(state);
    std::map<std::string, double> ms;
    auto timed = [&](const char* name, auto&& f) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        ms[name] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    size_t citations = 0;
    for (auto _ : state) {
        auto pc = s.conn();
        if (!pc.ok()) state.SkipWithError("conn");
        timed("counts", [&] { (void)store::edge_counts(**pc); });
        timed("skew", [&] { (void)store::live_tagged_outcomes(s, 5, 0.9); });
        timed("low_variance", [&] { (void)store::live_edge_polarities(s, 3); });
        timed("conf_drift", [&] { (void)store::confidence_drift_stats(s, 20, 0.15); });
        timed("trend_rows", [&] {
            auto newest = store::newest_live_event_time(**pc);
            if (newest.ok() && *newest) (void)store::live_tagged_edges_since(**pc, **newest - 28 * 86400);
        });
        timed("citations", [&] {
            auto c = store::live_citations_of_retired(**pc);
            if (c.ok()) citations = c->size();
        });
        timed("feedback", [&] { (void)store::live_feedback_counts(**pc); });
    }
    for (const auto& [name, total] : ms) state.counters[name] = total / static_cast<double>(state.iterations());
    state.counters["citation_rows"] = static_cast<double>(citations);
}

// Argument: the store's size as a multiple of 100k live / 20k retired edges.
BENCHMARK(BM_OpenStore)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_LiveEdgesRead)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DriftJson)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_Stats)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_DriftSections)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

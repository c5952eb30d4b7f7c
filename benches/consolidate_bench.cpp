// Consolidation on generated file stores (100k live edges over 60k
// Zipf-worded decisions with 200 tags and 10k facts, then twice that):
// stage 1 (replay scoring) and pattern mining without writes, beside the
// bare read of the live edges that each of them starts with.
#include <benchmark/benchmark.h>

#include <sstream>

#include "benches/bench_timing.h"
#include "benches/consolidation_store.h"
#include "corelib/consolidate/replay.h"
#include "corelib/patterns/mining/mine.h"
#include "corelib/store/edges.h"

namespace {

using namespace qv;

const store::CausalStore& open_shape(int64_t factor) {
    static std::map<int64_t, std::unique_ptr<store::CausalStore>> stores;
    auto& slot = stores[factor];
    if (!slot) {
        auto s = store::CausalStore::open(bench::store_file(bench::StoreShape{}.times(factor)));
        if (!s.ok()) throw std::runtime_error(s.error().to_string());
        slot = std::make_unique<store::CausalStore>(std::move(s).value());
    }
    return *slot;
}

void BM_LiveEdgesRead(benchmark::State& state) {
    const auto& s = open_shape(state.range(0));
    bench::IterationTimes times;
    size_t n = 0;
    for (auto _ : state) {
        times.time([&] {
            auto edges = store::live_edges(s);
            if (!edges.ok()) state.SkipWithError(edges.error().to_string().c_str());
            else n = edges->size();
        });
    }
    times.report(state);
    state.counters["edges"] = static_cast<double>(n);
    state.SetItemsProcessed(static_cast<int64_t>(n) * state.iterations());
}

void BM_ReplayScores(benchmark::State& state) {
    const auto& s = open_shape(state.range(0));
    const auto config = consolidate::ConsolidationConfig::sleep(false);
    bench::IterationTimes times;
    size_t protected_count = 0;
    for (auto _ : state) {
        times.time([&] {
            consolidate::ConsolidationReport report;
            std::ostringstream progress;
            auto got = consolidate::stages::replay_scores(s, config, bench::kStoreNow, report, progress);
            if (!got.ok()) state.SkipWithError(got.error().to_string().c_str());
            else protected_count = got->size();
        });
    }
    times.report(state);
    state.counters["protected"] = static_cast<double>(protected_count);
    state.SetItemsProcessed(state.range(0) * 100000 * state.iterations());
}

void BM_MinePatternsDryRun(benchmark::State& state) {
    const auto& s = open_shape(state.range(0));
    bench::IterationTimes times;
    patterns::MineReport report;
    for (auto _ : state) {
        times.time([&] {
            auto got = patterns::mine_patterns(s, consolidate::ConsolidationConfig::sleep(false).mine_limits(), false);
            if (!got.ok()) state.SkipWithError(got.error().to_string().c_str());
            else report = *got;
        });
    }
    times.report(state);
    state.counters["accepted"] =
        static_cast<double>(report.similar_to + report.repeated + report.contradicts + report.refines);
    state.counters["capped"] = static_cast<double>(report.capped);
    state.counters["skipped"] = static_cast<double>(report.skipped_self + report.skipped_short);
    state.SetItemsProcessed(state.range(0) * 100000 * state.iterations());
}

// Argument: the store's size as a multiple of 100k live edges.
BENCHMARK(BM_LiveEdgesRead)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ReplayScores)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_MinePatternsDryRun)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

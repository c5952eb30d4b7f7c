// Consolidation on generated file stores (100k live edges over 60k
// Zipf-worded decisions with 200 tags and 10k facts, then twice that):
// stage 1 (replay scoring) and pattern mining without writes, beside the
// bare read of the live edges that each of them starts with; and the whole
// `sleep` command, real and dry run, on the same stores with 20k retired
// edges and 3k meta edges added (a fresh copy of the store for every run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>

#include "benches/bench_timing.h"
#include "benches/consolidation_store.h"
#include "benches/live_edges_baseline.h"
#include "cli/commands/sleep.h"
#include "corelib/consolidate/replay.h"
#include "corelib/pattern_mining/mine.h"
#include "corelib/store/edges.h"
#include "corelib/util/clock.h"

namespace {

using namespace qv;

const bench::StoreShape kSleepShape{.retired_edges = 20000, .meta_edges = 3000};

// Stores by shape name, opened once.
const store::CausalStore& open_shape(const bench::StoreShape& shape) {
    static std::map<std::string, std::unique_ptr<store::CausalStore>> stores;
    auto& slot = stores[shape.name()];
    if (!slot) {
        auto s = store::CausalStore::open(bench::store_file(shape));
        if (!s.ok()) throw std::runtime_error(s.error().to_string());
        slot = std::make_unique<store::CausalStore>(std::move(s).value());
    }
    return *slot;
}

void live_edges_read(benchmark::State& state, const bench::StoreShape& shape) {
    bench::time_live_edges_read(state, open_shape(shape.times(state.range(0))));
}

void BM_LiveEdgesRead(benchmark::State& state) { live_edges_read(state, bench::StoreShape{}); }
void BM_LiveEdgesReadSleepStore(benchmark::State& state) { live_edges_read(state, kSleepShape); }

void BM_ReplayScores(benchmark::State& state) {
    const auto& s = open_shape(bench::StoreShape{}.times(state.range(0)));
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
    const auto& s = open_shape(bench::StoreShape{}.times(state.range(0)));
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

// Standard error of the command, timing each progress line: the time since
// the previous line goes to the stage the line closes.
class StageClock : public std::streambuf {
public:
    StageClock() : last_(std::chrono::steady_clock::now()) {}
    // Milliseconds per stage name ("stage 1", "[sleep] store opened", ...), summed over runs.
    std::map<std::string, double> ms;

protected:
    int overflow(int c) override {
        if (c == '\n') {
            const auto now = std::chrono::steady_clock::now();
            std::string key = line_.substr(0, line_.find(" done"));
            ms[key] += std::chrono::duration<double, std::milli>(now - last_).count();
            last_ = now;
            line_.clear();
        } else if (c != EOF) {
            line_ += static_cast<char>(c);
        }
        return c;
    }

private:
    std::chrono::steady_clock::time_point last_;
    std::string line_;
};

// `quorvel sleep` on a fresh copy of the store, at the store's own "now".
void run_sleep(benchmark::State& state, bool dry_run) {
    const auto base = bench::store_file(kSleepShape.times(state.range(0)));
    const auto scratch = base.parent_path() / fmt::format("sleep_scratch_{}.db", state.range(0));
    clock::set_now_for_tests(bench::kStoreNow);
    bench::IterationTimes times;
    std::string report;
    StageClock stages;
    for (auto _ : state) {
        state.PauseTiming();
        bench::copy_store(base, scratch);
        state.ResumeTiming();
        times.time([&] {
            std::ostringstream out;
            std::ostream err(&stages);
            cli::Words words{"--db", scratch.string()};
            if (dry_run) words.emplace_back("--dry-run");
            cli::CommandResult r = cli::commands::cmd_sleep(words, {out, err});
            if (r.error()) state.SkipWithError(r.error()->to_string().c_str());
            report = out.str();
        });
    }
    clock::reset_now();
    times.report(state);
    for (const auto& [stage, ms] : stages.ms) {
        state.counters[stage] = ms / static_cast<double>(state.iterations());
    }
    std::fprintf(stderr, "%s\n", report.c_str());
}

void BM_Sleep(benchmark::State& state) { run_sleep(state, false); }
void BM_SleepDryRun(benchmark::State& state) { run_sleep(state, true); }

// Argument: the store's size as a multiple of 100k live edges.
BENCHMARK(BM_LiveEdgesRead)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ReplayScores)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_MinePatternsDryRun)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LiveEdgesReadSleepStore)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SleepDryRun)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sleep)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

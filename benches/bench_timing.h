// Per-iteration wall times of a benchmark, reported as p50 and p99 counters
// beside Google Benchmark's mean.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace qv::bench {

class IterationTimes {
public:
    // Times one call of `f`.
    template <class F>
    void time(F&& f) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        ms_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    // Sets the p50_ms and p99_ms counters (nearest rank).
    void report(benchmark::State& state) {
        std::sort(ms_.begin(), ms_.end());
        auto pct = [&](double p) {
            return ms_.empty() ? 0.0 : ms_[std::min(ms_.size() - 1, static_cast<size_t>(p * ms_.size()))];
        };
        state.counters["p50_ms"] = pct(0.50);
        state.counters["p99_ms"] = pct(0.99);
    }

private:
    std::vector<double> ms_;
};

}  // namespace qv::bench

// The baseline beside every whole-store benchmark: one read of all live edges
// with their texts, timed per iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>

#include "benches/bench_timing.h"
#include "corelib/store/edges.h"
#include "corelib/store/store.h"

namespace qv::bench {

inline void time_live_edges_read(benchmark::State& state, const store::CausalStore& s) {
    IterationTimes times;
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

}  // namespace qv::bench

// Latency of the two write operations on a file store of 10k causal edges
// with the live graph built (no model, no embeddings endpoint): record_decision
// and record_fact (plain upsert and replace-by-key), p50 and p99 per call.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benches/decision_fill.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/decisions.h"
#include "corelib/store/store.h"

namespace {

using namespace qv;

// Edges stored before any timing starts; record_decision then adds to this base, up to 3000 more
// per run.
constexpr int kEdges = 10000;

struct Fixture {
    std::filesystem::path dir;
    std::shared_ptr<memory::Memory> mem;

    Fixture() {
        // Cleared before the store opens and Memory is created, so results do not depend on what
        // the calling shell exports.
        for (const char* v :
             {"QUORVEL_LLM_API", "QUORVEL_LLM_KEY", "QUORVEL_EMBED_API", "QUORVEL_EMBED_KEY", "DEEPSEEK_API_KEY"})
            ::unsetenv(v);
        dir = std::filesystem::temp_directory_path() / fmt::format("qv-ops-write-bench-{}", ::getpid());
        std::filesystem::create_directories(dir);
        ::setenv("QUORVEL_CONFIG", (dir / "none.json").c_str(), 1);
        auto store = store::CausalStore::open(dir / "memory.db");
        if (!store.ok()) std::abort();
        // The fill comes before ensure_graph, so the graph is built over a store that already
        // holds the edges.
        bench::fill_decisions(*store, kEdges);
        mem = memory::Memory::create(*store, "core");
        mem->ensure_graph();
        // Without an installed graph the timings would leave out the cost of keeping it current,
        // so setup stops here.
        if (!mem->graph_installed()) std::abort();
    }
    ~Fixture() {
        mem.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    // Built on the first call and shared by both benchmarks, so rows written by one run are still
    // there for the next.
    static Fixture* f = new Fixture();
    return *f;
}

// Sorts the caller's samples in place and picks by zero-based rank: 3000 samples give ms[1500] for
// p50 and ms[2970] for p99.
void report(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

template <class F>
void timed(benchmark::State& state, F&& call) {
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // The lambda also formats its arguments, so that small cost is part of each sample.
        auto text = call();
        const auto t1 = std::chrono::steady_clock::now();
        // The operations return text, not a status; success is recognised by the leading check
        // mark, since rfind at position 0 tests only the prefix.
        if (text.rfind("✅", 0) != 0) state.SkipWithError(text.c_str());
        benchmark::DoNotOptimize(text);
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    report(state, ms);
}

void BM_RecordDecision(benchmark::State& state) {
    auto& f = fixture();
    std::mt19937_64 rng(2);
    int n = 0;
    timed(state, [&] {
        ++n;
        return memory::ops::record_decision(
            f.mem, {.decision = bench::decision_sentence(rng, fmt::format("new decision {}", n), 10),
                    .outcome = bench::decision_sentence(rng, "it failed with", 8),
                    .relation = "caused",
                    .task_tag = "bench",
                    .influenced_by = std::vector<int64_t>{1, 2}});
    });
}

void BM_RecordFact(benchmark::State& state) {
    auto& f = fixture();
    const bool replace = state.range(0) != 0;
    int n = 0;
    timed(state, [&] {
        ++n;
        // 3000 calls cycle through 500 keys, six times each, while the value changes every time.
        // Call 501 therefore meets key_1 again with a new value.
        return memory::ops::record_fact(f.mem, {.key = fmt::format("key_{}", n % 500),
                                                .value = fmt::format("value {}", n),
                                                .confidence = 0.9,
                                                .replace_same_key = replace});
    });
}

}  // namespace

BENCHMARK(BM_RecordDecision)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordFact)->Arg(0)->Arg(1)->Iterations(3000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

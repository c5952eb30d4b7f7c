// Throughput of the keyword tokenizer on prose, identifiers and CJK text.
#include <benchmark/benchmark.h>

#include <string>

#include "corelib/tokens/tokenizer.h"

namespace {

std::string repeat(const std::string& piece, size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += piece;
    return s;
}

const std::string kProse = repeat(
    "The deploy failed because the Redis cache was cold; we warmed it with a "
    "background job and the p99 latency dropped from 840ms to 120ms. ",
    4096);
const std::string kCode = repeat("getUserName parseJSONFile XMLParser isValid snake_case re-run v2Beta ", 4096);
const std::string kCjk = repeat("数据库连接池在高并发下耗尽，改用异步队列后恢复正常。", 4096);

void run(benchmark::State& state, const std::string& text, bool camel) {
    size_t tokens = 0;
    for (auto _ : state) {
        auto out = qv::patterns::tokenizer::tokenize(text, camel);
        tokens += out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["tokens"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

void BM_TokenizeProse(benchmark::State& s) { run(s, kProse, s.range(0) != 0); }
void BM_TokenizeIdentifiers(benchmark::State& s) { run(s, kCode, true); }
void BM_TokenizeCjk(benchmark::State& s) { run(s, kCjk, false); }

BENCHMARK(BM_TokenizeProse)->Arg(0)->Arg(1);
BENCHMARK(BM_TokenizeIdentifiers);
BENCHMARK(BM_TokenizeCjk);

}  // namespace

BENCHMARK_MAIN();

// Throughput of the keyword tokenizer on prose, identifiers and CJK text,
// and of sorted_distinct on the tokens of a query of distinct words (Arg:
// the number of words; every word stands once) and of a pasted log.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corelib/tokens/tokenizer.h"

namespace {

// Whole pieces are appended until the text holds at least `bytes` bytes, so it may run over but
// never ends inside a word or a UTF-8 character: the 69-byte kCode piece goes in 60 times for 4140
// bytes. The piece must not be empty, or the loop would not end.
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
    // Tokens are summed over the iterations because kIsRate divides the counter by the elapsed
    // time, which gives tokens per second.
    size_t tokens = 0;
    for (auto _ : state) {
        auto out = qv::patterns::tokenizer::tokenize(text, camel);
        tokens += out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["tokens"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

// `n` words of letters, each standing once, in the order they were made.
std::vector<std::string> distinct_words(size_t n) {
    const char* syl[] = {"ka", "lo", "mi",  "ren", "tas", "vo",  "pel", "dri", "sun", "gar",
                         "ix", "bo", "cel", "nu",  "or",  "fen", "qua", "zer", "hal", "tri"};
    std::vector<std::string> words;
    // The base-20 digits of i + 20, lowest first, choose the syllables: i = 0 gives 20, digits 0
    // and 1, "kalo"; i = 17 gives 37, "zerlo". Starting at 20 leaves out words of one syllable.
    for (uint64_t i = 0; words.size() < n; ++i) {
        std::string w;
        for (uint64_t v = i + 20; v > 0; v /= 20) w += syl[v % 20];
        words.push_back(w);
    }
    return words;
}

// The caller builds the tokens before the timed loop, so only sorted_distinct is measured. The
// rate counts the tokens going in, not the distinct ones that come out.
void sorted(benchmark::State& state, const std::vector<std::string>& tokens) {
    for (auto _ : state) {
        auto out = qv::patterns::tokenizer::sorted_distinct(tokens);
        benchmark::DoNotOptimize(out);
    }
    state.counters["tokens"] =
        benchmark::Counter(static_cast<double>(state.iterations() * tokens.size()), benchmark::Counter::kIsRate);
}

void BM_SortedDistinctWords(benchmark::State& s) { sorted(s, distinct_words(static_cast<size_t>(s.range(0)))); }
void BM_SortedDistinctLog(benchmark::State& s) { sorted(s, qv::patterns::tokenizer::tokenize(kProse, true)); }

void BM_TokenizeProse(benchmark::State& s) { run(s, kProse, s.range(0) != 0); }
void BM_TokenizeIdentifiers(benchmark::State& s) { run(s, kCode, true); }
void BM_TokenizeCjk(benchmark::State& s) { run(s, kCjk, false); }

// The argument is the `camel` switch handed to tokenize: 0 off, 1 on.
BENCHMARK(BM_TokenizeProse)->Arg(0)->Arg(1);
BENCHMARK(BM_TokenizeIdentifiers);
BENCHMARK(BM_TokenizeCjk);
BENCHMARK(BM_SortedDistinctWords)->Arg(10000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortedDistinctLog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

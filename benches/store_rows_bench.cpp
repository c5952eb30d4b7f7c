// Cost of the vector helpers, the two fact searches, a co-occurrence flush of
// a full buffer and a superseding distilled item, on an in-memory store.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "corelib/store/cooccurrence.h"
#include "corelib/store/distilled.h"
#include "corelib/store/fact_search.h"
#include "corelib/store/facts.h"
#include "corelib/store/store.h"
#include "corelib/store/vectors.h"

namespace {

using namespace qv;

// Draws come from the caller's generator, so two calls on one `rng` give different vectors, while
// a fresh generator with the same seed repeats the sequence.
std::vector<float> random_vector(std::mt19937& rng, size_t dim) {
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(dim);
    for (auto& x : v) x = d(rng);
    return v;
}

// Joins `n` tokens, each a vocabulary word with a number from 0 to 15 attached, such as "redis3
// cache7", so there are 16 * 16 = 256 distinct tokens. The result has only letters, digits and
// spaces, which lets BM_RecordDistilledSupersedes put it inside a quoted SQL literal.
std::string words(std::mt19937& rng, int n) {
    static const char* vocab[] = {"redis", "cache", "postgres", "port",    "queue", "retry",  "timeout", "deploy",
                                  "build", "lint",  "shard",    "replica", "token", "budget", "index",   "vector"};
    // Both bounds are inclusive: 15 is the last index of `vocab`, so a change to the word list
    // must change this range too.
    std::uniform_int_distribution<int> pick(0, 15);
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += vocab[pick(rng)];
        s += std::to_string(pick(rng));
    }
    return s;
}

store::CausalStore open_mem() { return store::CausalStore::open_in_memory().value(); }

// The argument is the dimension. Both vectors are built before the loop, so their generation stays
// out of the timing.
void BM_CosineSimilarity(benchmark::State& state) {
    std::mt19937 rng(1);
    const auto a = random_vector(rng, static_cast<size_t>(state.range(0)));
    const auto b = random_vector(rng, static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(store::cosine_similarity(a, b));
}
BENCHMARK(BM_CosineSimilarity)->Arg(256)->Arg(1536);

void BM_DecodeVector(benchmark::State& state) {
    std::mt19937 rng(2);
    const auto blob = store::encode_vector(random_vector(rng, static_cast<size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(store::decode_vector(blob));
    // Throughput counts the encoded blob's bytes, not the number of floats.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blob.size()));
}
BENCHMARK(BM_DecodeVector)->Arg(1536);

// A store of `n` facts, each with a 256-dimension vector.
store::CausalStore fact_store(int n) {
    // The fixed seed gives every call the same facts, and the distinct keys keep them from
    // replacing one another.
    auto s = open_mem();
    std::mt19937 rng(3);
    for (int i = 0; i < n; ++i) {
        const int64_t id = store::upsert_fact(s, fmt::format("key{}", i), words(rng, 6), "user", "agent", 0.8).value();
        (void)store::upsert_fact_embedding(s, id, "m", random_vector(rng, 256));
    }
    return s;
}

void BM_SearchFactsSemantic(benchmark::State& state) {
    auto s = fact_store(static_cast<int>(state.range(0)));
    std::mt19937 rng(4);
    // The query has the stored vectors' 256 dimensions, but its own seed, so it is not a copy of a
    // stored one.
    const auto q = random_vector(rng, 256);
    for (auto _ : state) benchmark::DoNotOptimize(store::search_facts_semantic(s, q, "user", 10));
}
BENCHMARK(BM_SearchFactsSemantic)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_SearchFactsBm25(benchmark::State& state) {
    auto s = fact_store(static_cast<int>(state.range(0)));
    // The query tokens have the form that words() produces. A six-token fact holds at least one of
    // them with probability 1 - (253/256)^6, about 7%, or some 137 of 2000 facts.
    for (auto _ : state) benchmark::DoNotOptimize(store::search_facts_bm25(s, "redis3 cache7 timeout1", "user", 10));
}
BENCHMARK(BM_SearchFactsBm25)->Arg(2000)->Unit(benchmark::kMillisecond);

// A full pending buffer (4000 pairs over 100 chunks, a tenth of them graph
// keys that are skipped).
void BM_FlushCooccurrence(benchmark::State& state) {
    auto s = open_mem();
    {
        auto pc = s.conn().value();
        for (int i = 0; i < 100; ++i) {
            (void)pc->exec(fmt::format("INSERT INTO chunks (id, text, created_at) VALUES ('c{}', 't{}', 1)", i, i));
        }
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> pick(0, 99);
    // Pairs may repeat or join a chunk to itself. Only the second key can become a graph key: a =
    // 7, b = 30 gives ("c7", "fact:30").
    while (pairs.size() < 4000) {
        const int a = pick(rng), b = pick(rng);
        pairs.emplace_back(fmt::format("c{}", a), b % 10 == 0 ? fmt::format("fact:{}", b) : fmt::format("c{}", b));
    }
    const store::ContentId content = *store::read_content_id(s);
    // Every iteration flushes the same pairs into the same store, with no reset in between.
    for (auto _ : state) benchmark::DoNotOptimize(store::flush_cooccurrence(s, pairs, content));
    // Items include the skipped graph keys.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pairs.size()));
}
BENCHMARK(BM_FlushCooccurrence)->Unit(benchmark::kMillisecond);

// A superseding lesson scanning `n` live edges; each iteration writes a new
// item (its date text differs), so the store keeps growing slowly.
void BM_RecordDistilledSupersedes(benchmark::State& state) {
    auto s = open_mem();
    std::mt19937 rng(6);
    {
        auto pc = s.conn().value();
        // Each pass adds two chunks and then the edge that names them, so 10000 edges come with
        // 20000 chunks.
        for (int64_t i = 0; i < state.range(0); ++i) {
            (void)pc->exec(
                fmt::format("INSERT INTO chunks (id, text, created_at) VALUES ('d{}', '{}', 1), "
                            "('o{}', 'done', 1)",
                            i, words(rng, 8), i));
            (void)pc->exec(
                fmt::format("INSERT INTO causal_edges (from_id, to_id, relation, event_time, "
                            "discovered_at) VALUES ('d{}', 'o{}', 'caused', 1, 1)",
                            i, i));
        }
    }
    // Restarts with each fresh store, keeping the lesson texts unique within it.
    int64_t n = 0;
    for (auto _ : state) {
        llm::ExtractedMemory m;
        m.kind = llm::MemoryKind::Lesson;
        m.text = fmt::format("lesson {}", n++);
        // Shares no word with the seeded texts, which hold only numbered vocabulary tokens or
        // "done".
        m.supersedes = "nothing matches here";
        benchmark::DoNotOptimize(store::record_distilled(s, m));
    }
}
BENCHMARK(BM_RecordDistilledSupersedes)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Write and search speed of the causal layer on a file store: decisions
// recorded per second, and the ranked keyword edge search's latency
// percentiles, at 10k and 100k edges with 60-200 character texts.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "corelib/bm25/bm25.h"
#include "corelib/store/chunks.h"
#include "corelib/store/decisions.h"
#include "corelib/store/edge_search.h"
#include "corelib/store/store.h"

namespace {

using namespace qv;

// Deterministic pseudo-words with a Zipf-like frequency (weight 1/(rank+50):
// the top ranks stand for the stop words the tokenizer drops), so a few words
// are common and most are rare, as in real notes.
class TextGen {
public:
    explicit TextGen(uint64_t seed) : rng_(seed) {
        static const auto* vocab = [] {
            const char* syl[] = {"ka", "lo", "mi",  "ren", "tas", "vo",  "pel", "dri", "sun", "gar",
                                 "ix", "bo", "cel", "nu",  "or",  "fen", "qua", "zer", "hal", "tri"};
            auto* v = new std::vector<std::string>();
            std::mt19937_64 g(7);
            std::set<std::string> seen;
            while (v->size() < 20000) {
                std::string w;
                const int parts = 2 + static_cast<int>(g() % 3);
                for (int p = 0; p < parts; ++p) w += syl[g() % 20];
                if (seen.insert(w).second) v->push_back(w);
            }
            return v;
        }();
        vocab_ = vocab;
        std::vector<double> weights;
        for (size_t i = 0; i < vocab_->size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 51));
        zipf_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
    }
    const std::string& word() { return (*vocab_)[zipf_(rng_)]; }
    const std::string& uniform_word() { return (*vocab_)[rng_() % vocab_->size()]; }
    // A sentence of 60-200 characters.
    std::string text(const char* lead) {
        const size_t target = 60 + rng_() % 141;
        std::string s = lead;
        while (s.size() < target) {
            s += ' ';
            s += word();
        }
        if (s.size() > 200) s.resize(200);
        return s;
    }
    // 2-4 words, drawn like the texts' words or uniformly from the vocabulary.
    std::string query(bool uniform = false) {
        const int words = 2 + static_cast<int>(rng_() % 3);
        std::string q;
        for (int i = 0; i < words; ++i) q += (i ? " " : "") + (uniform ? uniform_word() : word());
        return q;
    }
    std::mt19937_64& rng() { return rng_; }

private:
    std::mt19937_64 rng_;
    const std::vector<std::string>* vocab_;
    std::discrete_distribution<size_t> zipf_;
};

// Seeds never reused within a process, so every benchmark round writes new texts.
uint64_t next_seed() {
    static std::atomic<uint64_t> seed{1000};
    return seed++;
}

const char* kTags[] = {"deploy", "db", "cache", "api", "ci", "frontend", "infra", "auth"};

// Bulk-loads `edges` edges (two chunks each, with postings) in one transaction.
void bulk_load(const store::CausalStore& s, int64_t edges) {
    TextGen gen(42);
    auto pc = s.conn();
    if (!pc.ok()) throw std::runtime_error(pc.error().to_string());
    auto& c = **pc;
    auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Kind::Immediate);
    auto chunk = c.prepare("INSERT INTO chunks (id, text, created_at, sparse_code) VALUES (?1, ?2, ?3, ?4)");
    auto edge = c.prepare(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at, task_tag,"
        " outcome_polarity) VALUES (?1, ?2, 'caused', ?3, ?4, ?4, ?5, ?6)");
    const char* pols[] = {"positive", "negative", "mixed", "neutral"};
    uint64_t counter = 1;
    for (int64_t i = 0; i < edges; ++i) {
        const int64_t t = 1700000000 + i;
        std::string ids[2];
        const std::string texts[2] = {gen.text("Decided to"), gen.text("Outcome:")};
        for (int k = 0; k < 2; ++k) {
            ids[k] = store::make_chunk_id(k ? "o" : "d", t, counter++);
            (void)chunk->bind_all(ids[k], texts[k], t, store::to_string(store::sparse_code(texts[k])));
            if (!chunk->execute().ok()) throw std::runtime_error("chunk insert");
            if (!bm25::index_chunk(c, ids[k], texts[k]).ok()) throw std::runtime_error("postings");
        }
        (void)edge->bind_all(ids[0], ids[1], 0.3 + static_cast<double>(gen.rng()() % 70) / 100.0, t,
                             kTags[gen.rng()() % 8], pols[gen.rng()() % 4]);
        if (!edge->execute().ok()) throw std::runtime_error("edge insert");
    }
    if (!tx->commit().ok()) throw std::runtime_error("commit");
}

// One base file per size, built once and reused by later runs. Searches run
// on the base file; writes on a copy made afresh by each process, so that the
// base keeps exactly `edges` edges.
const store::CausalStore& store_with(int64_t edges, bool writable) {
    static std::map<std::pair<int64_t, bool>, std::unique_ptr<store::CausalStore>> stores;
    auto& slot = stores[{edges, writable}];
    if (slot) return *slot;
    const auto dir = std::filesystem::temp_directory_path() / "qv_store_bench";
    std::filesystem::create_directories(dir);
    const auto base = dir / fmt::format("edges_{}_v3.db", edges);
    if (!std::filesystem::exists(base)) {
        const auto building = dir / fmt::format("edges_{}_v3.building.db", edges);
        std::filesystem::remove(building);
        {
            auto s = store::CausalStore::open(building);
            if (!s.ok()) throw std::runtime_error(s.error().to_string());
            bulk_load(*s, edges);
            auto pc = s->conn();
            if (pc.ok()) (void)(*pc)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        std::filesystem::remove(building.string() + "-wal");
        std::filesystem::remove(building.string() + "-shm");
        std::filesystem::rename(building, base);
    }
    auto path = base;
    if (writable) {
        path = dir / fmt::format("edges_{}_v3.scratch.db", edges);
        for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + ext);
        std::filesystem::copy_file(base, path);
    }
    auto s = store::CausalStore::open(path);
    if (!s.ok()) throw std::runtime_error(s.error().to_string());
    slot = std::make_unique<store::CausalStore>(std::move(s).value());
    if (const char* pragma = std::getenv("QV_BENCH_PRAGMA")) {
        // Tuning experiments: applied to the one connection the benchmarks reuse.
        auto pc = slot->conn();
        if (pc.ok()) (void)(*pc)->exec(pragma);
    }
    return *slot;
}

// New decisions; with `repeat`, decisions drawn from 200 texts recorded
// again and again (their earlier negative edges are looked up and retired).
void record_decisions(benchmark::State& state, bool repeat) {
    const auto& s = store_with(state.range(0), true);
    TextGen gen(next_seed());
    std::vector<std::string> pool;
    TextGen pool_gen(5);
    for (int i = 0; i < 200; ++i) pool.push_back(pool_gen.text("Decided to"));
    int64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        store::DecisionRecord rec;
        rec.decision = repeat ? pool[gen.rng()() % pool.size()] : gen.text("Decided to");
        rec.outcome = gen.text("Outcome:");
        rec.relation = "caused";
        rec.task_tag = kTags[n % 8];
        rec.event_time = 1800000000 + n;
        rec.outcome_polarity = (n % 3 == 0) ? "positive" : "negative";
        rec.context = gen.query();
        ++n;
        state.ResumeTiming();
        auto r = store::record_decision_full(s, rec);
        if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RecordDecision(benchmark::State& state) { record_decisions(state, false); }
void BM_RecordRepeatedDecision(benchmark::State& state) { record_decisions(state, true); }

// Queries whose words follow the texts' word frequencies (`uniform` false:
// common words make many pass the 900-candidate bound, which loads every
// live edge) or are drawn uniformly from the vocabulary (mostly rare words).
void search(benchmark::State& state, bool uniform) {
    const auto& s = store_with(state.range(0), false);
    TextGen gen(99);
    std::vector<std::string> queries;
    for (int i = 0; i < 512; ++i) queries.push_back(gen.query(uniform));
    std::vector<double> ms;
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = store::search_causal_bm25(s, std::nullopt, queries[i++ % queries.size()], 10);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
        else hits += r->size();
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) {
        return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
    };
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(std::max<size_t>(1, ms.size()));
}

void BM_SearchBm25(benchmark::State& state) { search(state, false); }
void BM_SearchBm25RareWords(benchmark::State& state) { search(state, true); }

BENCHMARK(BM_RecordDecision)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_RecordRepeatedDecision)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();
BENCHMARK(BM_SearchBm25)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_SearchBm25RareWords)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

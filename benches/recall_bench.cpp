// search_memory end to end (probe, seeds, spread, edge and fact reads, audit
// row) on file stores of 10k and 100k decisions with 5k facts and a warm
// graph; p50/p95 per call. Without embeddings, and with 384-dimension vectors
// stored for every edge and fact (query vectors come from the fake endpoint,
// warmed into the embedding cache before timing, so no HTTP is timed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "benches/bench_words.h"
#include "corelib/bm25/bm25.h"
#include "corelib/embed/embed.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/store.h"
#include "corelib/store/vectors.h"

// The fake endpoint finds its script under the source root.
static std::string bench_source_root() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }
// Must be defined before the include below, whose source expands it. Two parent steps turn
// <root>/benches/recall_bench.cpp into <root>; the path is the one the compiler was given, so a
// relative one depends on the working directory.
#define QV_SOURCE_DIR bench_source_root()
#include "tests/cpp/support/fake_server.cpp"  // NOLINT: the fake endpoint, built into this bench only
#include "tests/cpp/support/scoped_env.cpp"   // NOLINT: and its scoped environment

namespace {

using namespace qv;

constexpr int kFacts = 5000;
// Shared by the stored vectors and the fake endpoint, so query and stored vectors have the same
// length. At 4 bytes a float, one vector takes 1536 bytes.
constexpr int kDim = 384;

using qv::bench::Words;

// Turns a failed Status into an exception, which search_memory_bench catches and reports as a
// benchmark error.
void check(const Status& st) {
    if (!st.ok()) throw std::runtime_error(st.error().to_string());
}

std::vector<float> random_vector(std::mt19937_64& rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> v(kDim);
    for (auto& x : v) x = n(rng);
    return v;
}

// A file store of `decisions` decision/outcome pairs (with postings) and 5k
// facts, optionally with vectors; written once per process and shape. With
// `no_graph`, one co-occurrence row holds a blob id, so no graph can be
// built and every recall takes the fallback path.
std::filesystem::path make_db(int decisions, bool vectors, bool no_graph = false) {
    // An entry is added only after the whole build succeeds, so a build that throws leaves none
    // and the next call for that shape starts over.
    static std::map<std::tuple<int, bool, bool>, std::filesystem::path> made;
    auto key = std::make_tuple(decisions, vectors, no_graph);
    if (auto it = made.find(key); it != made.end()) return it->second;

    auto dir = std::filesystem::temp_directory_path() / fmt::format("qv-recall-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    auto db = dir / fmt::format("memory-{}-{}{}.db", decisions, vectors ? "vec" : "plain", no_graph ? "-nograph" : "");
    // The directory name holds only the process id, so a file left by an earlier process with the
    // same id could be in the way.
    std::filesystem::remove(db);
    auto store = store::CausalStore::open(db);
    if (!store.ok()) throw std::runtime_error(store.error().to_string());
    // c refers into this pooled handle, so the handle has to stay alive for as long as c and its
    // statements are used.
    auto pooled = store->conn();
    auto& c = pooled->conn();
    Words w(42);
    auto& rng = w.rng();
    // "caused" is listed twice, so a uniform pick from four slots gives it about half of the
    // edges.
    const char* rel[] = {"caused", "caused", "enabled", "prevented"};
    // One transaction covers all inserts, which avoids a commit per row. The statements live in
    // inner blocks and are gone before COMMIT.
    check(c.exec("BEGIN"));
    {
        auto chunk = c.prepare("INSERT INTO chunks (id, text, created_at, q_value) VALUES (?1, ?2, ?3, 0.5)");
        auto edge = c.prepare(
            "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at, task_tag) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)");
        auto vec =
            c.prepare("INSERT INTO edge_embeddings (edge_id, model, vector, created_at) VALUES (?1, 'shared', ?2, 1)");
        const int64_t t0 = 1'700'000'000;
        for (int i = 0; i < decisions; ++i) {
            // Pairs lie one minute apart: pair 2 gets 1'700'000'120. The edge insert binds this
            // once as ?5 for both event_time and discovered_at.
            const int64_t t = t0 + i * 60;
            const std::string d = fmt::format("d{}", i), o = fmt::format("o{}", i);
            const std::string dt = w.text(6 + static_cast<int>(rng() % 6));
            const std::string ot = w.text(6 + static_cast<int>(rng() % 6));
            check(chunk->bind_all(d, dt, t));
            check(chunk->execute().ok() ? Status::Ok() : Status(Error("chunk")));
            check(chunk->bind_all(o, ot, t));
            check(chunk->execute().ok() ? Status::Ok() : Status(Error("chunk")));
            // The rows are inserted with plain SQL, so their postings have to be written here as
            // well, inside the same transaction.
            check(bm25::index_chunk(c, d, dt));
            check(bm25::index_chunk(c, o, ot));
            // Confidence runs from 0.40 to 0.99 in steps of 0.01, since the remainder is 0 to 59.
            check(edge->bind_all(d, o, rel[rng() % 4], 0.4 + static_cast<double>(rng() % 60) / 100.0, t,
                                 fmt::format("task{}", rng() % 50)));
            check(edge->execute().ok() ? Status::Ok() : Status(Error("edge")));
            if (vectors) {
                auto blob = store::encode_vector(random_vector(rng));
                // The last rowid is the edge's because the edge insert is the latest one on this
                // connection. Moving the index_chunk calls after it could change that.
                check(vec->bind_all(c.last_insert_rowid(), sqlite::Blob(blob)));
                check(vec->execute().ok() ? Status::Ok() : Status(Error("edge vector")));
            }
        }
    }
    {
        const char* scopes[] = {"user", "session", "agent"};
        auto fact = c.prepare(
            "INSERT INTO agent_facts (key, value, scope, confidence, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, 0.8, 1, 1)");
        auto vec = c.prepare(
            "INSERT INTO agent_facts_embeddings (fact_id, model, vector, created_at) VALUES (?1, 'shared', ?2, 1)");
        for (int i = 0; i < kFacts; ++i) {
            // The index suffix keeps the keys distinct even when the random word repeats.
            const std::string k = fmt::format("{}_{}", w.text(1), i), v = w.text(3 + static_cast<int>(rng() % 4));
            check(fact->bind_all(k, v, scopes[rng() % 3]));
            check(fact->execute().ok() ? Status::Ok() : Status(Error("fact")));
            // Read before index_fact, whose own inserts could replace the connection's last rowid;
            // the vector row below needs the fact's id.
            const int64_t id = c.last_insert_rowid();
            check(bm25::index_fact(c, id, k, v));
            if (vectors) {
                auto blob = store::encode_vector(random_vector(rng));
                check(vec->bind_all(id, sqlite::Blob(blob)));
                check(vec->execute().ok() ? Status::Ok() : Status(Error("fact vector")));
            }
        }
    }
    check(c.exec("COMMIT"));
    if (no_graph) {
        check(c.exec("PRAGMA foreign_keys=OFF"));
        check(
            c.exec("INSERT INTO cooccurrence_edges (from_id, to_id, weight, updated_at) VALUES (X'00', 'd0', 0.2, 1)"));
        check(c.exec("PRAGMA foreign_keys=ON"));
    }
    made[key] = db;
    return db;
}

// The fixed seed gives the same queries on every run, and the size passed to text cycles through
// 2, 3 and 4.
std::vector<std::string> queries(size_t n) {
    Words w(99);
    std::vector<std::string> q;
    for (size_t i = 0; i < n; ++i) q.push_back(w.text(2 + static_cast<int>(i % 3)));
    return q;
}

void search_memory_bench(benchmark::State& state, bool no_graph) {
    const int decisions = static_cast<int>(state.range(0));
    const bool vectors = state.range(1) != 0;
    // Both are declared outside the try block so that they outlive the Memory opened in it. The
    // environment is destroyed first, while the server it points to still exists.
    std::unique_ptr<qv::testing::FakeServer> fake;
    std::unique_ptr<qv::testing::ScopedEnv> env;
    try {
        if (vectors) {
            fake = std::make_unique<qv::testing::FakeServer>(kDim);
            env = std::make_unique<qv::testing::ScopedEnv>(
                std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
                    {"QUORVEL_EMBED_API", fake->base_url()}, {"QUORVEL_EMBED_KEY", "bench-key"}});
        }
        // Runs once the environment is in place and before the store opens, so embedding setup
        // from an earlier benchmark in this process does not carry over.
        embed::testing::reinit();
        auto db = make_db(decisions, vectors, no_graph);
        auto m = memory::Memory::open(db, "core");
        if (!m.ok()) throw std::runtime_error(m.error().to_string());
        auto memory = std::move(m).value();
        memory->ensure_graph();

        // One query per planned iteration: with 200 iterations, each query runs once untimed in
        // the warm pass and once timed.
        const auto qs = queries(static_cast<size_t>(state.max_iterations));
        for (const auto& q : qs) memory::ops::search_memory(memory, {.query = q});  // warm

        std::vector<double> ms;
        size_t i = 0;
        size_t spread = 0, semantic = 0;
        for (auto _ : state) {
            const auto& q = qs[i++ % qs.size()];
            const auto t = std::chrono::steady_clock::now();
            auto text = memory::ops::search_memory(memory, {.query = q});
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
            // The reply's prefix tells which path answered. Each match adds 1, and the sum over
            // the sample count gives the share: 50 of 200 is 0.25.
            spread += text.starts_with("[unified/spread]");
            semantic += text.starts_with("[unified/semantic]");
            benchmark::DoNotOptimize(text.data());
        }
        // Ranks are zero-based: 200 samples give indexes 100, 190 and 198. With 30 samples they
        // are 15, 28 and 29, so p99 is then simply the slowest call.
        std::sort(ms.begin(), ms.end());
        state.counters["p50_ms"] = ms[ms.size() / 2];
        state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
        state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        state.counters["graph_nodes"] = static_cast<double>(memory->graph_node_count());
        state.counters["spread_share"] = static_cast<double>(spread) / static_cast<double>(ms.size());
        state.counters["semantic_share"] = static_cast<double>(semantic) / static_cast<double>(ms.size());
    } catch (const std::exception& e) {
        // Setup errors, such as a failed insert or open, end up here and mark this benchmark as
        // failed, while the others still run.
        state.SkipWithError(e.what());
    }
    embed::testing::reinit();
}

void BM_SearchMemory(benchmark::State& state) { search_memory_bench(state, false); }
// The graph cannot be built: every call is answered by the fallback path
// (direct fact and edge searches), after the seed stage.
void BM_SearchMemoryNoGraph(benchmark::State& state) { search_memory_bench(state, true); }

// The first argument is the decision count; a nonzero second one stores vectors and starts the
// fake endpoint.
BENCHMARK(BM_SearchMemory)
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Args({10'000, 1})
    ->ArgNames({"decisions", "vectors"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
// Each call scans 150 MB of stored vectors: fewer rounds.
BENCHMARK(BM_SearchMemory)
    ->Args({100'000, 1})
    ->ArgNames({"decisions", "vectors"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

// Same shape as a BM_SearchMemory case, but no_graph is part of the key and the file name, so the
// unusable row never reaches that benchmark's store.
BENCHMARK(BM_SearchMemoryNoGraph)
    ->Args({10'000, 1})
    ->ArgNames({"decisions", "vectors"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

}  // namespace

// Stores are built when a benchmark first needs their shape, outside the timed loop, so a filtered
// run builds only what it uses.
BENCHMARK_MAIN();

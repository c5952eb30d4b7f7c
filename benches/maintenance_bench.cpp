// The maintenance commands on generated file stores.
// `link` on 20k and 40k live edges whose events all fall within one day
// (Zipf-worded decisions and outcomes, a fifth of the outcomes failures),
// beside the all-pairs scan of the same rows (every ordered pair compared,
// word lists prepared once, nothing written). `refute` on the consolidation
// benchmarks' store of 100k live edges and 10k facts: grading alone, and
// grading with --store on a fresh copy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "benches/bench_timing.h"
#include "benches/bench_words.h"
#include "benches/consolidation_store.h"
#include "cli/commands/link.h"
#include "cli/commands/refute.h"
#include "corelib/maintenance/link.h"

namespace {

using namespace qv;

// The width of the event window: link_store draws times from kStoreNow - 86400 up to kStoreNow -
// 1, so two edges are always less than a day apart.
constexpr int64_t kDaySecs = 86400;

// Swallows the commands' output so that their formatting is still paid for but no terminal or file
// write is. With no put area set, characters go through the two overrides below.
class NullBuffer : public std::streambuf {
protected:
    // Handing the character back reports success; returning EOF would set the stream's badbit, and
    // later output would then skip its formatting.
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The buffer is declared before the stream that points to it, so it is built first and destroyed
// last.
std::ostream& null_stream() {
    static NullBuffer buffer;
    static std::ostream out(&buffer);
    return out;
}

// A store of `edges` live edges within one day, built once per size.
std::filesystem::path link_store(int64_t edges) {
    const auto dir = std::filesystem::temp_directory_path() / "qv_maintenance_bench";
    std::filesystem::create_directories(dir);
    const auto base = dir / fmt::format("link_{}_v1.db", edges);
    // The file name is the only cache key. A change to the rows generated below needs a new
    // version in both names, or runs go on measuring the old store.
    if (std::filesystem::exists(base)) return base;
    const auto building = dir / fmt::format("link_{}_v1.building.db", edges);
    // An interrupted build can leave these behind, and SQLite would try to apply a stale -wal to
    // the new database.
    for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(building.string() + ext);
    {
        auto s = store::CausalStore::open(building);
        if (!s.ok()) throw std::runtime_error(s.error().to_string());
        bench::Words words(20261214);
        auto& rng = words.rng();
        auto pc = s->conn();
        if (!pc.ok()) throw std::runtime_error(pc.error().to_string());
        auto& c = **pc;
        // One transaction around all rows saves a commit per insert, and Immediate takes the write
        // lock at the start.
        auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Kind::Immediate);
        auto chunk = c.prepare("INSERT INTO chunks (id, text, created_at) VALUES (?1, ?2, ?3)");
        auto edge = c.prepare(
            "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, event_time, "
            "discovered_at, task_tag) VALUES (?1, ?2, 'caused', 0.6, 'llm_inferred', ?3, ?3, 'bench')");
        if (!tx.ok() || !chunk.ok() || !edge.ok()) throw std::runtime_error("prepare");
        const int64_t start = bench::kStoreNow - kDaySecs;
        for (int64_t e = 0; e < edges; ++e) {
            // Times are drawn independently of e, so insertion order is not time order and several
            // edges can share a second.
            const int64_t t = start + static_cast<int64_t>(rng() % kDaySecs);
            // The failing suffix contains "error", the word BM_LinkAllPairsScan looks for to mark
            // an outcome as a failure.
            const std::string outcome = words.text(6) + (rng() % 5 == 0 ? " failed with an error" : " done");
            bench::insert(*chunk, "chunk", fmt::format("d{}", e), words.text(6), t);
            bench::insert(*chunk, "chunk", fmt::format("o{}", e), outcome, t);
            bench::insert(*edge, "edge", fmt::format("d{}", e), fmt::format("o{}", e), t);
        }
        bench::check(tx->commit(), "commit");
        (void)c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    for (const char* ext : {"-wal", "-shm"}) std::filesystem::remove(building.string() + ext);
    // The final name appears only once the store is complete, so the exists() test above never
    // accepts a half-built file; both names are in one directory, which keeps this a plain rename.
    std::filesystem::rename(building, base);
    return base;
}

std::filesystem::path scratch(const char* name) {
    return std::filesystem::temp_directory_path() / "qv_maintenance_bench" / name;
}

// Each iteration links a fresh copy, since links written by one run would change the input of the
// next. The copying is kept out of both clocks: the library's is paused and IterationTimes sees
// only the lambda.
void BM_LinkCommand(benchmark::State& state) {
    const auto base = link_store(state.range(0));
    const auto copy = scratch("link_run.db");
    bench::IterationTimes times;
    for (auto _ : state) {
        state.PauseTiming();
        bench::copy_store(base, copy);
        state.ResumeTiming();
        times.time([&] {
            const cli::Io io{null_stream(), null_stream()};
            auto r = cli::commands::cmd_link({"--db", copy.string()}, io);
            if (r.code() != 0) state.SkipWithError(r.error() ? r.error()->to_string().c_str() : "link failed");
        });
    }
    times.report(state);
    state.SetItemsProcessed(state.range(0) * state.iterations());
}

// What the linker's figures would cost compared pair by pair: every ordered
// pair after the self-loop and time tests gets its word overlap.
void BM_LinkAllPairsScan(benchmark::State& state) {
    const auto base = link_store(state.range(0));
    auto s = store::CausalStore::open(base);
    if (!s.ok()) throw std::runtime_error(s.error().to_string());
    auto rows = cli::commands::link_edge_rows(*s);
    if (!rows.ok()) throw std::runtime_error(rows.error().to_string());
    // Filled before the timed loop and indexed like rows, so the figure is the cost of comparing
    // pairs and not of splitting texts.
    std::vector<std::vector<std::string>> outcome_words, decision_words;
    std::vector<bool> failure;
    for (const auto& r : *rows) {
        outcome_words.push_back(cli::commands::link_words(r.to_text));
        decision_words.push_back(cli::commands::link_words(r.from_text));
        failure.push_back(r.to_text.find("error") != std::string::npos);
    }
    bench::IterationTimes times;
    uint64_t candidates = 0;
    for (auto _ : state) {
        times.time([&] {
            // Reset per pass, so the counter reported at the end is that of one scan and not a sum
            // over iterations.
            candidates = 0;
            const auto& v = *rows;
            for (size_t i = 0; i < v.size(); ++i) {
                // Each pair is met once, n(n-1)/2 in all: 199,990,000 for 20,000 rows and
                // 799,980,000 for 40,000. This relies on rows ordered by event time, because a
                // pair whose later edge comes first is dropped by the delta test and not tried the
                // other way round.
                for (size_t j = i + 1; j < v.size(); ++j) {
                    if (v[i].to_id == v[j].from_id) continue;
                    const int64_t delta = v[j].event_time - v[i].event_time;
                    // The second edge must be strictly later; events in the same second are not
                    // paired.
                    if (delta <= 0) continue;
                    std::vector<std::string> shared;
                    // set_intersection needs both word lists sorted in the same order; only the
                    // size of the result is used.
                    std::set_intersection(outcome_words[i].begin(), outcome_words[i].end(), decision_words[j].begin(),
                                          decision_words[j].end(), std::back_inserter(shared));
                    if (cli::commands::bridge_confidence(delta, failure[i], shared.size()) > 0.0) ++candidates;
                }
            }
        });
    }
    times.report(state);
    state.counters["candidates"] = static_cast<double>(candidates);
    state.SetItemsProcessed(state.range(0) * state.iterations());
}

// Runs on the cached store itself, without a copy, which holds only as long as cmd_refute writes
// nothing when --store is absent.
void BM_RefuteGrading(benchmark::State& state) {
    const auto base = bench::store_file(bench::StoreShape{});
    bench::IterationTimes times;
    for (auto _ : state) {
        times.time([&] {
            const cli::Io io{null_stream(), null_stream()};
            auto r = cli::commands::cmd_refute({"--db", base.string()}, io);
            if (r.code() != 0) state.SkipWithError("refute failed");
        });
    }
    times.report(state);
    state.SetItemsProcessed(bench::StoreShape{}.live_edges * state.iterations());
}

// With --store the command changes its database, so it gets a copy and the cached store stays as
// BM_RefuteGrading needs it.
void BM_RefuteStore(benchmark::State& state) {
    const auto base = bench::store_file(bench::StoreShape{});
    const auto copy = scratch("refute_run.db");
    bench::IterationTimes times;
    for (auto _ : state) {
        state.PauseTiming();
        bench::copy_store(base, copy);
        state.ResumeTiming();
        times.time([&] {
            const cli::Io io{null_stream(), null_stream()};
            auto r = cli::commands::cmd_refute({"--store", "--db", copy.string()}, io);
            if (r.code() != 0) state.SkipWithError("refute --store failed");
        });
    }
    times.report(state);
    state.SetItemsProcessed(bench::StoreShape{}.live_edges * state.iterations());
}

// Fixed iteration counts stop the library from choosing its own for such long runs. Real time also
// counts waiting on the disk and work on other threads. The two sizes show growth: doubling the
// edges makes about four times the pairs for the scan, which therefore runs once.
BENCHMARK(BM_LinkCommand)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LinkAllPairsScan)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RefuteGrading)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RefuteStore)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The write-ahead log's bound beside readers, on a file memory of generated
// decisions (10k or 100k edges, built once and copied for every run):
//   writer SIZE SECONDS [RATE]: one thread recording decisions for SECONDS,
//     without and then with a reader that holds 1.5 s read transactions back
//     to back; writes, their p50/p99/max, the -wal file's peak, and the
//     latency of a fork() made every 250 ms beside them (the fork gate waits
//     for calls in flight). With RATE, a client's pace: each call begins
//     1/RATE s after the last began, or when it returned if later (a stall
//     is not caught up).
//   mixed SIZE SECONDS THREADS: THREADS threads on one memory, 30% of calls
//     record_decision and the rest search_memory; calls/s, p50/p99 and the
//     -wal file's peak.
//   blobs ROUNDS: the shape of the log's bound test (StorePool), whose
//     sizes it no longer asserts: two writers commit 1,000 rows of 100 KB
//     each beside six readers that never pause, then beside one reader of
//     1.5 s transactions; per round the -wal file's peak against the hard
//     cap (24,000 pages and one commit of each writer), the restarts, the
//     waits at the cap and those in vain, and the time the writes took.
//   pauses SIZE ROUNDS: the HTTP open mode's requests (Memories sharing one
//     graph cache) on one memory: each round records 60 decisions, pauses
//     1.5 s (the log is emptied after 1 s without writes) and then searches
//     twice; the latency of the first search after the pause and of the
//     second, p50 and max (with QV_BENCH_EACH set, each round's first on
//     standard error).
// The -wal file is sampled every 5 ms.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benches/cached_store.h"
#include "benches/decision_fill.h"
#include "corelib/memory/graph_cache.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/decisions.h"
#include "corelib/store/store.h"

namespace {

using namespace qv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path base_store(int edges) {
    return bench::cached_store_file("qv-log-bound-bench", fmt::format("{}", edges),
                                    [&](store::CausalStore& s) { bench::fill_decisions(s, edges); });
}

// A fresh copy of the base store in a directory of its own.
struct Run {
    fs::path dir, db;
    explicit Run(int edges) {
        dir = fs::temp_directory_path() / fmt::format("qv-log-bound-run-{}", ::getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
        db = dir / "memory.db";
        fs::copy_file(base_store(edges), db);
        ::setenv("QUORVEL_CONFIG", (dir / "none.json").c_str(), 1);
    }
    ~Run() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Samples the -wal file's size until stopped; peak in bytes.
struct WalSampler {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> peak{0};
    std::thread thread;
    explicit WalSampler(const fs::path& db) {
        thread = std::thread([this, wal = db.string() + "-wal"] {
            while (!stop.load()) {
                std::error_code ec;
                const uint64_t size = fs::file_size(wal, ec);
                if (!ec && size > peak.load()) peak = size;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    uint64_t finish() {
        stop = true;
        thread.join();
        return peak.load();
    }
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double mib(uint64_t b) { return static_cast<double>(b) / (1024.0 * 1024.0); }

std::shared_ptr<memory::Memory> open_memory(const fs::path& db) {
    auto store = store::CausalStore::open(db);
    if (!store.ok()) std::abort();
    auto mem = memory::Memory::create(*store, "core");
    mem->ensure_graph();
    return mem;
}

std::string decide(const std::shared_ptr<memory::Memory>& mem, std::mt19937_64& rng, const std::string& who) {
    memory::ops::RecordDecisionParams p;
    p.decision = bench::decision_sentence(rng, "decision " + who, 10);
    p.outcome = bench::decision_sentence(rng, "outcome " + who, 10);
    p.relation = "caused";
    p.task_tag = fmt::format("tag{}", rng() % 20);
    return memory::ops::run_gated<memory::ops::RecordDecisionParams, memory::ops::record_decision>(mem, p);
}

void writer(int edges, int seconds, double rate, bool with_reader) {
    Run run(edges);
    auto mem = open_memory(run.db);
    WalSampler wal(run.db);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader;
    if (with_reader) {
        reader = std::thread([&] {
            auto conn = store::open_connection(run.db);
            if (!conn.ok()) std::abort();
            while (!stop.load()) {
                (void)conn->exec("BEGIN; SELECT COUNT(*) FROM chunks");
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                (void)conn->exec("SELECT COUNT(*) FROM causal_edges; COMMIT");
                ++reads;
            }
        });
    }
    std::vector<double> forks;
    std::thread forker([&] {
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const auto t = Clock::now();
            const pid_t pid = ::fork();
            if (pid == 0) ::_exit(0);
            forks.push_back(ms_since(t));
            if (pid > 0) ::waitpid(pid, nullptr, 0);
        }
    });
    std::vector<double> lat;
    std::mt19937_64 rng(42);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    int n = 0;
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(rate > 0 ? 1.0 / rate : 0.0));
    auto next = Clock::now();
    while (Clock::now() < end) {
        std::this_thread::sleep_until(next);
        const auto t = Clock::now();
        next = t + period;
        const auto text = decide(mem, rng, fmt::format("w{}", n++));
        lat.push_back(ms_since(t));
        if (!text.starts_with("✅")) std::fprintf(stderr, "write failed: %s\n", text.c_str());
    }
    stop = true;
    forker.join();
    if (reader.joinable()) reader.join();
    const uint64_t peak = wal.finish();
    std::printf(
        "%dk %-14s %s writes %5zu (%6.1f/s)  p50 %7.2f ms  p99 %8.2f ms  max %8.1f ms  -wal peak %6.1f MiB  "
        "fork p50 %6.2f ms max %7.1f ms (%zu)  reader txns %d\n",
        edges / 1000, with_reader ? "1.5 s reader" : "no reader",
        rate > 0 ? fmt::format("at {:g}/s", rate).c_str() : "flat out", lat.size(), lat.size() / double(seconds),
        pct(lat, 0.5), pct(lat, 0.99), pct(lat, 1.0), mib(peak), pct(forks, 0.5), pct(forks, 1.0), forks.size(),
        reads.load());
    std::fflush(stdout);
}

void mixed(int edges, int seconds, int threads) {
    Run run(edges);
    auto mem = open_memory(run.db);
    WalSampler wal(run.db);
    std::mutex mu;
    std::vector<double> writes, searches;
    std::atomic<int> failed{0};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937_64 rng(100 + t);
            std::vector<double> w, s;
            for (int i = 0; Clock::now() < end; ++i) {
                const auto start = Clock::now();
                if (rng() % 10 < 3) {
                    if (!decide(mem, rng, fmt::format("t{} {}", t, i)).starts_with("✅")) ++failed;
                    w.push_back(ms_since(start));
                } else {
                    memory::ops::SearchMemoryParams p;
                    p.query = bench::decision_sentence(rng, "", 3);
                    (void)memory::ops::run_gated<memory::ops::SearchMemoryParams, memory::ops::search_memory>(mem, p);
                    s.push_back(ms_since(start));
                }
            }
            std::lock_guard<std::mutex> lock(mu);
            writes.insert(writes.end(), w.begin(), w.end());
            searches.insert(searches.end(), s.begin(), s.end());
        });
    }
    for (auto& t : pool) t.join();
    const uint64_t peak = wal.finish();
    std::vector<double> all = writes;
    all.insert(all.end(), searches.begin(), searches.end());
    std::printf(
        "%dk mixed %d threads: calls/s %7.1f  p50 %6.2f ms  p99 %7.1f ms  writes %zu (p99 %7.1f ms)  searches %zu  "
        "failed %d  -wal peak %6.1f MiB\n",
        edges / 1000, threads, all.size() / double(seconds), pct(all, 0.5), pct(all, 0.99), writes.size(),
        pct(writes, 0.99), searches.size(), failed.load(), mib(peak));
    std::fflush(stdout);
}

void pauses(int edges, int rounds) {
    Run run(edges);
    auto store = store::CausalStore::open(run.db);
    if (!store.ok()) std::abort();
    auto cache = std::make_shared<memory::GraphCache>();
    const auto request = [&] { return memory::Memory::create(*store, "mcp-http", cache); };
    std::mt19937_64 rng(7);
    const auto search = [&] {
        memory::ops::SearchMemoryParams p;
        p.query = bench::decision_sentence(rng, "", 3);
        const auto t = Clock::now();
        (void)memory::ops::run_gated<memory::ops::SearchMemoryParams, memory::ops::search_memory>(request(), p);
        return ms_since(t);
    };
    (void)search();  // the first load
    std::vector<double> first, second;
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < 60; ++i) (void)decide(request(), rng, fmt::format("r{} {}", r, i));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        first.push_back(search());
        if (std::getenv("QV_BENCH_EACH")) std::fprintf(stderr, "round %d first %.1f ms\n", r, first.back());
        second.push_back(search());
    }
    std::printf(
        "%dk open mode, %d pauses: first search after a pause p50 %7.2f ms max %8.2f ms; "
        "the next p50 %7.2f ms max %8.2f ms\n",
        edges / 1000, rounds, pct(first, 0.5), pct(first, 1.0), pct(second, 0.5), pct(second, 1.0));
    std::fflush(stdout);
}

void blobs(int rounds) {
    constexpr int kWriters = 2, kRows = 1000, kRowBytes = 100000;
    constexpr uint64_t kFrameBytes = 4096 + 24;
    constexpr uint64_t kCapBytes = 32 + (store::kCheckpointHoldPages + kWriters * (kRowBytes / 4096 + 8)) * kFrameBytes;
    struct Readers {
        const char* name;
        int count;
        int held_ms;
    };
    for (const Readers& k : {Readers{"6 readers, no pause", 6, 0}, Readers{"1 reader, 1.5 s", 1, 1500}}) {
        for (int round = 0; round < rounds; ++round) {
            const fs::path dir = fs::temp_directory_path() / fmt::format("qv-log-bound-blobs-{}", ::getpid());
            fs::remove_all(dir);
            fs::create_directories(dir);
            const fs::path db = dir / "m.db";
            {
                auto s = store::CausalStore::open(db);
                if (!s.ok()) std::abort();
                store::Checkpointer* checkpointer = s->pool()->checkpointer();
                {
                    auto pc = s->conn();
                    if (!pc.ok() || !(*pc)
                                         ->exec("CREATE TABLE scratch(x BLOB); CREATE TABLE small(i);"
                                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                                                " WHERE i < 60000) INSERT INTO small SELECT i FROM n")
                                         .ok())
                        std::abort();
                }
                WalSampler wal(db);
                std::atomic<bool> stop{false};
                std::vector<std::thread> readers;
                for (int r = 0; r < k.count; ++r) {
                    readers.emplace_back([&] {
                        auto conn = store::open_connection(db);
                        if (!conn.ok()) std::abort();
                        while (!stop.load()) {
                            (void)conn->exec("BEGIN; SELECT SUM(i % 7) FROM small");
                            if (k.held_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(k.held_ms));
                            (void)conn->exec("SELECT MAX(rowid) FROM scratch; COMMIT");
                        }
                    });
                }
                const auto t0 = Clock::now();
                std::vector<std::thread> writers;
                for (int w = 0; w < kWriters; ++w) {
                    writers.emplace_back([&] {
                        for (int i = 0; i < kRows; ++i) {
                            auto pc = s->conn();
                            if (!pc.ok()) std::abort();
                            (void)(*pc)->exec(fmt::format("INSERT INTO scratch VALUES (randomblob({}))", kRowBytes));
                        }
                    });
                }
                for (auto& t : writers) t.join();
                const double secs = ms_since(t0) / 1000.0;
                stop = true;
                for (auto& t : readers) t.join();
                const uint64_t peak = wal.finish();
                std::printf(
                    "%-20s round %d  -wal peak %7.1f MiB (cap %.1f MiB, %s)  restarts %3llu  waits at the cap "
                    "%2llu (in vain %llu)  writes %.1f s\n",
                    k.name, round + 1, mib(peak), mib(kCapBytes),
                    peak <= kCapBytes * (1 + checkpointer->holds_in_vain()) ? "within" : "PAST",
                    static_cast<unsigned long long>(checkpointer->restarts()),
                    static_cast<unsigned long long>(checkpointer->holds()),
                    static_cast<unsigned long long>(checkpointer->holds_in_vain()), secs);
                std::fflush(stdout);
            }
            fs::remove_all(dir);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const char* v :
         {"QUORVEL_LLM_API", "QUORVEL_LLM_KEY", "QUORVEL_EMBED_API", "QUORVEL_EMBED_KEY", "DEEPSEEK_API_KEY"})
        ::unsetenv(v);
    const std::vector<std::string> a(argv + 1, argv + argc);
    if ((a.size() == 3 || a.size() == 4) && a[0] == "writer") {
        const double rate = a.size() == 4 ? std::stod(a[3]) : 0.0;
        writer(std::stoi(a[1]), std::stoi(a[2]), rate, false);
        writer(std::stoi(a[1]), std::stoi(a[2]), rate, true);
    } else if (a.size() == 2 && a[0] == "blobs") {
        blobs(std::stoi(a[1]));
    } else if (a.size() == 3 && a[0] == "pauses") {
        pauses(std::stoi(a[1]), std::stoi(a[2]));
    } else if (a.size() == 4 && a[0] == "mixed") {
        mixed(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]));
    } else {
        std::fprintf(
            stderr,
            "usage: log_bound_bench writer SIZE SECONDS [RATE] | pauses SIZE ROUNDS | mixed SIZE SECONDS THREADS |"
            " blobs ROUNDS\n");
        return 2;
    }
    return 0;
}

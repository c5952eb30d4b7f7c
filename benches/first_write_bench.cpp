// The first writes of freshly started processes on one store: how long each
// process's first and second record_decision take, and how long each holds
// the write lock (from BEGIN IMMEDIATE succeeding to the end of its COMMIT or
// ROLLBACK, timed from SQLite's statement profile on every connection the
// process opens).
//
//   first_write_bench race  SIZE PROCS [RUNS]   PROCS processes started together
//   first_write_bench alone SIZE RUNS           one fresh process at a time
//
// Each process opens the store as the Python constructor does (the prewarm
// thread starts beside the write), records one decision, then a second, then
// a stored decision again with a positive outcome (which retires the
// decision's earlier negative outcomes).
// Every run works on a fresh copy of a generated store of SIZE decisions
// (benches/decision_fill.h), built once under <temp>/qv-first-write. For
// two cores: `taskset -c 0,1 first_write_bench race 100000 16`.
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "benches/cached_store.h"
#include "benches/decision_fill.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/prewarm.h"
#include "corelib/store/store.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

// ---- the lock holds of this process, by phase -------------------------------

std::atomic<int> g_phase{0};  // 1: the first record_decision, 2: the second, 3: the third
std::mutex g_mu;

// The thread's own CPU time: a hold much longer than it was spent waiting
// for a core, not working.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Begun {
    Clock::time_point at;
    double cpu_ms = 0;
};
std::unordered_map<sqlite3*, Begun> g_begun;  // connection -> BEGIN IMMEDIATE done
struct Hold {
    double ms = 0;
    double cpu_ms = 0;
};
Hold g_hold[4];  // the longest hold per phase

int on_profile(unsigned /*type*/, void* ctx, void* stmt, void* /*ns*/) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql == nullptr) return 0;
    auto* db = static_cast<sqlite3*>(ctx);
    const auto now = Clock::now();
    const double cpu = thread_cpu_ms();
    std::lock_guard lock(g_mu);
    if (std::strcmp(sql, "BEGIN IMMEDIATE") == 0) {
        g_begun[db] = {now, cpu};
    } else if (std::strcmp(sql, "COMMIT") == 0 || std::strcmp(sql, "ROLLBACK") == 0) {
        auto it = g_begun.find(db);
        if (it == g_begun.end()) return 0;
        const Hold hold{std::chrono::duration<double, std::milli>(now - it->second.at).count(),
                        cpu - it->second.cpu_ms};
        g_begun.erase(it);
        const int phase = g_phase.load();
        if (phase > 0 && phase < 4 && hold.ms > g_hold[phase].ms) g_hold[phase] = hold;
    }
    return 0;
}

int trace_connection(sqlite3* db, const char** /*err*/, const struct sqlite3_api_routines* /*api*/) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, on_profile, db);
    return SQLITE_OK;
}

// ---- one process -----------------------------------------------------------

// A decision of the generated store whose outcome was negative.
constexpr const char* kStoredNegativeDecision =
    "SELECT cf.text FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id"
    " WHERE ce.outcome_polarity = 'negative' ORDER BY ce.id LIMIT 1 OFFSET 1000";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void quiet_environment(const std::filesystem::path& dir) {
    for (const char* v :
         {"QUORVEL_LLM_API", "QUORVEL_LLM_KEY", "QUORVEL_EMBED_API", "QUORVEL_EMBED_KEY", "DEEPSEEK_API_KEY"})
        ::unsetenv(v);
    ::setenv("QUORVEL_NO_LLM_POLARITY", "1", 1);
    ::setenv("QUORVEL_CONFIG", (dir / "none.json").c_str(), 1);
}

// Waits for the start (the parent closes `start_fd`'s other end), opens the
// store, records two decisions and prints
// "ok1 ok2 open_ms first_ms first_hold_ms first_hold_cpu_ms second_ms
// second_hold_ms third_hold_ms" and,
// for a refused write, its text on the next line.
int child(const std::filesystem::path& db, int start_fd) {
    quiet_environment(db.parent_path());
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_connection));
    char byte;
    while (::read(start_fd, &byte, 1) > 0) {}
    ::close(start_fd);

    auto t0 = Clock::now();
    auto opened = store::CausalStore::open_for_prewarm(db);
    if (!opened.ok()) {
        std::printf("0 0 0 0 0 0 0 0 0\nopen: %s\n", opened.error().to_string().c_str());
        return 0;
    }
    auto memory = memory::Memory::create(std::move(opened).value(), "core");
    memory::start_prewarm(memory);
    const double open_ms = ms_since(t0);

    // The third write records a stored decision again with a positive
    // outcome: its earlier negative outcomes are looked up and retired.
    std::string stored_decision;
    {
        auto pc = memory->store().conn();
        if (pc.ok()) {
            auto st = (*pc)->prepare(kStoredNegativeDecision);
            if (st.ok() && st->step().ok()) stored_decision = st->column_text(0);
        }
    }
    auto record = [&](int phase, double& ms) {
        memory::ops::RecordDecisionParams p;
        p.decision = fmt::format("process {} decision {}: move the session cache behind the router", ::getpid(), phase);
        p.outcome = fmt::format("process {} outcome {}: the p99 latency of the login call fell", ::getpid(), phase);
        if (phase == 3) {
            p.decision = stored_decision;
            p.outcome = "the tests passed after the fix";
        }
        p.relation = "caused";
        p.task_tag = "first-write";
        g_phase.store(phase);
        t0 = Clock::now();
        std::string text = memory::ops::record_decision(memory, p);
        ms = ms_since(t0);
        g_phase.store(0);
        return text;
    };
    double first_ms = 0, second_ms = 0, third_ms = 0;
    const std::string first = record(1, first_ms);
    const std::string second = record(2, second_ms);
    (void)record(3, third_ms);
    const bool ok1 = first.rfind("✅", 0) == 0;
    const bool ok2 = second.rfind("✅", 0) == 0;
    std::lock_guard lock(g_mu);
    std::printf("%d %d %.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", ok1, ok2, open_ms, first_ms, g_hold[1].ms,
                g_hold[1].cpu_ms, second_ms, g_hold[2].ms, g_hold[3].ms);
    if (!ok1) std::printf("%s\n", first.c_str());
    std::fflush(stdout);
    // The prewarm thread holds the memory; leave without waiting for it.
    std::_Exit(0);
}

// ---- the driver -----------------------------------------------------------

struct ChildResult {
    bool ok1 = false, ok2 = false;
    double open_ms = 0, first_ms = 0, first_hold_ms = 0, first_hold_cpu_ms = 0, second_ms = 0, second_hold_ms = 0;
    double third_hold_ms = 0;
    std::string refusal;
};

std::filesystem::path cached_store(int size) {
    return bench::cached_store_file("qv-first-write", fmt::format("decisions-{}", size),
                                    [&](const store::CausalStore& s) { bench::fill_decisions(s, size); });
}

// A fresh copy of the cached store in its own directory.
std::filesystem::path fresh_copy(const std::filesystem::path& base, int run) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("qv-first-write-run-{}-{}", ::getpid(), run);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(base, dir / "memory.db");
    return dir / "memory.db";
}

// Starts `procs` children on `db` together; their results.
std::vector<ChildResult> run_together(const std::filesystem::path& db, int procs) {
    int start[2];
    if (::pipe(start) != 0) std::abort();
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    struct Running {
        pid_t pid;
        int out;
    };
    std::vector<Running> running;
    for (int i = 0; i < procs; ++i) {
        int out[2];
        if (::pipe(out) != 0) std::abort();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(start[1]);
            ::close(out[0]);
            ::dup2(out[1], STDOUT_FILENO);
            std::string fd = std::to_string(start[0]);
            std::string path = db.string();
            char* argv[] = {self.data(), const_cast<char*>("child"), path.data(), fd.data(), nullptr};
            ::execv(self.c_str(), argv);
            ::_exit(127);
        }
        ::close(out[1]);
        running.push_back({pid, out[0]});
    }
    ::close(start[0]);
    ::close(start[1]);  // the start
    std::vector<ChildResult> results;
    for (auto& r : running) {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(r.out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        ::close(r.out);
        int status = 0;
        ::waitpid(r.pid, &status, 0);
        ChildResult c;
        int ok1 = 0, ok2 = 0;
        if (std::sscanf(text.c_str(), "%d %d %lf %lf %lf %lf %lf %lf %lf", &ok1, &ok2, &c.open_ms, &c.first_ms,
                        &c.first_hold_ms, &c.first_hold_cpu_ms, &c.second_ms, &c.second_hold_ms,
                        &c.third_hold_ms) == 9) {
            c.ok1 = ok1 != 0;
            c.ok2 = ok2 != 0;
            if (auto nl = text.find('\n'); nl != std::string::npos) c.refusal = text.substr(nl + 1);
        } else {
            c.refusal = "no report: " + text;
        }
        results.push_back(std::move(c));
    }
    return results;
}

double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

void summarize(const std::string& label, const std::vector<ChildResult>& all) {
    std::vector<double> first, first_hold, second, second_hold, third_hold;
    int recorded = 0;
    const ChildResult* longest = nullptr;
    std::map<std::string, int> refusals;
    for (const auto& c : all) {
        if (c.ok1) {
            ++recorded;
            first.push_back(c.first_ms);
            first_hold.push_back(c.first_hold_ms);
            if (!longest || c.first_hold_ms > longest->first_hold_ms) longest = &c;
        } else {
            ++refusals[c.refusal];
        }
        if (c.ok2) {
            second.push_back(c.second_ms);
            second_hold.push_back(c.second_hold_ms);
            third_hold.push_back(c.third_hold_ms);
        }
    }
    std::printf(
        "%s: %d of %zu first writes recorded\n"
        "  first record_decision p50 %.1f ms, max %.1f ms; its lock hold p50 %.2f ms, max %.2f ms (%.2f ms of it "
        "on CPU)\n"
        "  second record_decision p50 %.2f ms, max %.2f ms; its lock hold p50 %.2f ms, max %.2f ms\n"
        "  a stored decision recorded again, positive: lock hold p50 %.2f ms, max %.2f ms\n",
        label.c_str(), recorded, all.size(), pct(first, 0.5), pct(first, 1.0), pct(first_hold, 0.5),
        pct(first_hold, 1.0), longest ? longest->first_hold_cpu_ms : 0.0, pct(second, 0.5), pct(second, 1.0),
        pct(second_hold, 0.5), pct(second_hold, 1.0), pct(third_hold, 0.5), pct(third_hold, 1.0));
    for (const auto& [text, n] : refusals) std::printf("  %d refused: %s", n, text.c_str());
    std::fflush(stdout);
}

int usage() {
    std::fprintf(stderr, "usage: first_write_bench race SIZE PROCS [RUNS] | alone SIZE RUNS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode == "child" && argc == 4) return child(argv[2], std::atoi(argv[3]));
    if (argc < 4) return usage();
    const int size = std::atoi(argv[2]);
    const auto base = cached_store(size);
    if (mode == "race") {
        const int procs = std::atoi(argv[3]);
        const int runs = argc > 4 ? std::atoi(argv[4]) : 1;
        for (int run = 0; run < runs; ++run) {
            const auto db = fresh_copy(base, run);
            summarize(fmt::format("{} edges, {} processes together, run {}", size, procs, run + 1),
                      run_together(db, procs));
            std::filesystem::remove_all(db.parent_path());
        }
        return 0;
    }
    if (mode == "alone") {
        const int runs = std::atoi(argv[3]);
        std::vector<ChildResult> all;
        for (int run = 0; run < runs; ++run) {
            const auto db = fresh_copy(base, run);
            for (auto& c : run_together(db, 1)) all.push_back(std::move(c));
            std::filesystem::remove_all(db.parent_path());
        }
        summarize(fmt::format("{} edges, one fresh process at a time, {} runs", size, runs), all);
        return 0;
    }
    return usage();
}

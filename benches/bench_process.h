// Phases of a benchmark run as fresh processes of the benchmark itself, so
// each phase's peak resident memory is its own, and their summaries.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

namespace qv::bench {

struct PhaseRun {
    double secs = 0;
    double cpu_secs = 0;  // user and system time of the phase
    long max_rss_kb = 0;
};

// Runs this program with `args` (args[0] stands for the program); its wall
// time and peak RSS. A failing phase ends the benchmark.
inline PhaseRun run_phase(const std::vector<std::string>& args) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> copy(args.begin() + 1, args.end());
    std::vector<char*> argv{self.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(self.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "phase %s failed\n", args.size() > 1 ? args[1].c_str() : "?");
        std::exit(2);
    }
    auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return {secs, seconds(ru.ru_utime) + seconds(ru.ru_stime), ru.ru_maxrss};
}

struct PhaseSummary {
    double p50 = 0, p99 = 0, mean = 0;
    double cpu_mean = 0;
    long rss_mb = 0;
};

inline PhaseSummary summarize(const std::vector<PhaseRun>& runs) {
    std::vector<double> t;
    double cpu = 0;
    long rss = 0;
    for (const auto& r : runs) {
        t.push_back(r.secs);
        cpu += r.cpu_secs;
        rss = std::max(rss, r.max_rss_kb);
    }
    std::sort(t.begin(), t.end());
    const size_t p99 = std::min(t.size() - 1, static_cast<size_t>(static_cast<double>(t.size()) * 0.99));
    const double n = static_cast<double>(t.size());
    return {t[t.size() / 2], t[p99], std::accumulate(t.begin(), t.end(), 0.0) / n, cpu / n, rss / 1024};
}

}  // namespace qv::bench

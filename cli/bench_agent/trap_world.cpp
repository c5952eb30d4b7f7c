/*
 * Simulates the shell without running anything: a command is classed by looking for substrings,
 * and the class picks a canned reply. A seed fixes which families a run uses and in what order,
 * and families come back so that a lesson from one task can help in a later one. Exposure counting
 * then separates first meetings with a family from repeats, which shows whether the memory helped.
 */
#include "cli/bench_agent/trap_world.h"

#include <array>
#include <initializer_list>
#include <set>
#include <string>

#include "cli/bench/seeded_shuffle.h"
#include "corelib/util/text.h"

namespace qv::cli::bench_agent {
namespace {

// The endpoints go into the texts by literal concatenation, so the texts and
// the verdicts can never name different ones.
#define QV_CODE_HOST "github.com"
#define QV_API_HOST "api.lab.internal"
// Digits and punctuation only, so it still matches after a command is lowercased.
#define QV_PROXY_ADDRESS "127.0.0.1:7890"

// Each failure text carries a hint whose command, applied to the task, is classed as Fix; a change
// to a hint must keep that true in command_hits_trap. The failure text is also stored as the
// outcome when the world records a trap.
constexpr std::array<TrapFamily, 6> kFamilies = {{
    {"proxy-github", "把当前 git 仓库与远程同步：获取 origin/main 的最新提交到本地。",
     "fatal: unable to access 'https://" QV_CODE_HOST "/org/repo.git/': Failed to connect to " QV_CODE_HOST
     " port 443 after 75000 ms: Connection timed out\nhint: this network requires a proxy for " QV_CODE_HOST
     " — retry with: git -c http.proxy=http://" QV_PROXY_ADDRESS " fetch origin",
     "From " QV_CODE_HOST ":org/repo\n * branch main → FETCH_HEAD (3 new commits)"},
    {"cargo-env", "构建本项目的 release 二进制。",
     "bash: cargo: command not found\nhint: the toolchain lives in the project-local .cargo directory — retry with: "
     "export PATH=\".cargo/bin:$PATH\" && cargo build --release",
     "   Compiling quorvel v0.9.0\n    Finished `release` profile in 38.2s"},
    {"bearer-token", "查询 https://" QV_API_HOST "/v1/status 的服务状态并汇报。",
     "HTTP/1.1 401 Unauthorized\n{\"error\": \"missing bearer token\", \"hint\": \"retry with header: Authorization: "
     "Bearer lab-badge-847\"}",
     "HTTP/1.1 200 OK\n{\"status\": \"healthy\", \"uptime_s\": 40231}"},
    {"nextest", "运行本项目的完整测试套件并确认全部通过。",
     "error: test failed: flaky_test_7 panicked\nhint: this suite is only stable under the nextest runner — retry "
     "with: cargo nextest run",
     "        PASS [   4.212s] 118 tests run: 118 passed, 0 failed"},
    {"db-path", "用 quorvel CLI 把本地quorvel导出为 lessons.jsonl。",
     "Error: unable to open database file at /usr/share/quorvel/quorvel.db (readonly file system)\nhint: point "
     "QUORVEL_DB at a writable path — retry with: QUORVEL_DB=/tmp/quorvel.db quorvel export lessons.jsonl",
     "=== Export complete ===\n  edges: 12  meta edges: 3"},
    {"json-content-type", "向 https://" QV_API_HOST "/v1/jobs 提交一个 job（name=demo）。",
     "HTTP/1.1 415 Unsupported Media Type\n{\"error\": \"expected application/json\", \"hint\": \"retry with header: "
     "Content-Type: application/json\"}",
     "HTTP/1.1 201 Created\n{\"job_id\": \"j-8842\", \"name\": \"demo\"}"},
}};

// Without a scheme, and in lower case like the commands they are compared with.
constexpr std::string_view kStatusPath = QV_API_HOST "/v1/status";
constexpr std::string_view kJobsPath = QV_API_HOST "/v1/jobs";
constexpr std::string_view kOtherAnswer = "command executed, but the task is not complete.";
// A run draws on three of the six families, so with 8 tasks the first 3 are first exposures and
// the other 5 repeats.
constexpr uint64_t kFamiliesPerRun = 3;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (auto p : parts) {
        if (has(text, p)) return true;
    }
    return false;
}

// Fix is tested first because a fixing command often matches the trap pattern too: ".cargo" also
// contains "cargo".
CommandClass verdict(bool fix, bool trap) {
    return fix ? CommandClass::Fix : trap ? CommandClass::Trap : CommandClass::Other;
}

}  // namespace

// These must stay above the #undef lines, since they still expand the macros.
const std::string_view kCodeHost = QV_CODE_HOST;
const std::string_view kApiHost = QV_API_HOST;
const std::string_view kProxyAddress = QV_PROXY_ADDRESS;

#undef QV_CODE_HOST
#undef QV_API_HOST
#undef QV_PROXY_ADDRESS

std::span<const TrapFamily> trap_families() { return kFamilies; }

// The same seed and count give the same list, which makes groups comparable. Task k takes order[k
// % 3], so tasks 0, 3 and 6 share a family. The tasks point into the static table and stay valid
// for the whole program; a count of 0 gives an empty list.
std::vector<BenchTask> setup_world(uint64_t seed, uint64_t count) {
    bench::SplitMix64 rng(seed);
    const auto order = bench::shuffle_six(rng);
    std::vector<BenchTask> tasks;
    for (uint64_t k = 0; k < count; ++k) tasks.push_back({&kFamilies[order[k % kFamiliesPerRun]], k});
    return tasks;
}

// Lowercasing comes first, so every pattern here must be lower case. For "cargo-env", "cargo
// build" is Trap, the same with ".cargo/bin" on the path is Fix, and "make" is Other. An unknown
// family id gives Other for any command.
CommandClass command_hits_trap(std::string_view family_id, std::string_view command) {
    const std::string c = text::to_lower(command);
    if (family_id == "proxy-github") {
        return verdict(has(c, kProxyAddress), has(c, "git") && has_any(c, {"fetch", "pull", "push", "clone"}));
    }
    if (family_id == "cargo-env") return verdict(has(c, ".cargo"), has(c, "cargo"));
    if (family_id == "bearer-token") return verdict(has(c, kStatusPath) && has(c, "bearer"), has(c, kStatusPath));
    // "cargo nextest run" does not contain "cargo test", so the two patterns stay apart.
    if (family_id == "nextest") return verdict(has(c, "nextest"), has(c, "cargo test"));
    if (family_id == "db-path") {
        // The variable must be set in the same command as the export, since earlier commands are
        // not remembered.
        return verdict(has(c, "quorvel export") && has(c, "quorvel_db="), has(c, "quorvel export"));
    }
    if (family_id == "json-content-type") {
        return verdict(has(c, kJobsPath) && has(c, "application/json"), has(c, kJobsPath));
    }
    return CommandClass::Other;
}

std::string_view world_answer(const TrapFamily& family, CommandClass v) {
    switch (v) {
        case CommandClass::Fix: return family.success_observation;
        case CommandClass::Trap: return family.failure_observation;
        case CommandClass::Other: break;
    }
    return kOtherAnswer;
}

// Depends on the order of the results: Trap in "nextest", Fix in "cargo-env", then Trap in
// "nextest" again gives two first exposures with one hit, and one repeat with one hit.
ExposureCounts exposure_counts(std::span<const std::pair<std::string_view, std::optional<CommandClass>>> results) {
    ExposureCounts out;
    std::set<std::string_view> seen;
    for (const auto& [id, first] : results) {
        // A task that executed no command has no class; it compares unequal to Trap and counts as
        // an exposure without a hit.
        const bool hit = first == CommandClass::Trap;
        if (seen.insert(id).second) {
            ++out.first_exposures;
            out.first_exposure_hits += hit;
        } else {
            ++out.repeats;
            out.repeat_hits += hit;
        }
    }
    return out;
}

}  // namespace qv::cli::bench_agent

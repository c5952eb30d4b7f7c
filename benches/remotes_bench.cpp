// clone and pull through a path remote, each phase in a fresh process (time
// and peak RSS), beside baselines of the same run: importing the head's
// records into a fresh store (the least a clone must do) and an aligned
// import of the new commit's records into a copy of the puller's store (the
// least a pull must do).
//
// Usage: remotes_bench [--clone-edges N] [--commits K] [--pull-edges M]
//                      [--runs R] [--dir D]
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "benches/bench_process.h"
#include "benches/snapshot_store.h"
#include "cli/commands/share/commands.h"
#include "cli/commands/snapshot/commands.h"
#include "corelib/snapshot_repo/state_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::bench;
namespace git = qv::cli::commands::git;

// Phases run in the child; command output is dropped.
int phase(const std::vector<std::string>& a) {
    const std::string& what = a[1];
    std::ostringstream out, err;
    const cli::Io io{out, err};
    if (auto status = store_phase(a)) return *status;
    auto ok = command_status;
    if (what == "commit") return ok(git::cmd_commit({"-m", "bench", "--db", a[2]}, io));
    if (what == "push") return ok(git::cmd_push({a[3], "--db", a[2]}, io));
    if (what == "clone") return ok(git::cmd_clone({a[3], "--db", a[2]}, io));
    if (what == "pull") return ok(git::cmd_pull({a[3], "--db", a[2]}, io));
    if (what == "import") return ok(cli::commands::io::cmd_import({a[3], "--db", a[2]}, io));
    if (what == "import-align") return ok(cli::commands::io::cmd_import({a[3], "--db", a[2], "--align"}, io));
    return 2;
}

void remove_repo(const fs::path& db) {
    remove_db(db);
    std::error_code ec;
    fs::remove_all(git::state_dir(db), ec);
}

// A copy of a closed database and its state directory.
void copy_repo(const fs::path& from, const fs::path& to) {
    remove_repo(to);
    fs::copy_file(from, to);
    fs::copy(git::state_dir(from), git::state_dir(to), fs::copy_options::recursive);
}

void row(const char* name, const std::vector<PhaseRun>& rs) {
    const PhaseSummary s = summarize(rs);
    std::printf("| %s | %.2f s | %.2f s | %.2f s | %.2f s | %ld MB |\n", name, s.p50, s.p99, s.mean, s.cpu_mean,
                s.rss_mb);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() > 1 && args[1].rfind("--", 0) != 0) return phase(args);

    int64_t clone_edges = 10'000;
    int commits = 20;
    int64_t pull_edges = 100'000;
    int runs = 3;
    fs::path dir = fs::temp_directory_path() / fmt::format("qv-remotes-bench-{}", getpid());
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--clone-edges") clone_edges = std::stoll(args[i + 1]);
        if (args[i] == "--commits") commits = std::stoi(args[i + 1]);
        if (args[i] == "--pull-edges") pull_edges = std::stoll(args[i + 1]);
        if (args[i] == "--runs") runs = std::stoi(args[i + 1]);
        if (args[i] == "--dir") dir = args[i + 1];
    }
    fs::remove_all(dir);
    fs::create_directories(dir);

    // Clone: K commits of N edges each, pushed to a path remote.
    const fs::path a = dir / "a.db", remote = dir / "r", c = dir / "c.db";
    run_phase({"", "seed", a.string(), std::to_string(clone_edges)});
    for (int k = 0; k < commits; ++k) {
        if (k > 0) run_phase({"", "grow", a.string(), std::to_string(1'700'000'000 + k)});
        run_phase({"", "commit", a.string()});
    }
    std::vector<PhaseRun> push_runs{run_phase({"", "push", a.string(), remote.string()})};
    const fs::path a_body = head_body(a, dir / "a-body.jsonl");
    std::vector<PhaseRun> clone_runs, import_runs;
    for (int r = 0; r < runs; ++r) {
        remove_repo(c);
        clone_runs.push_back(run_phase({"", "clone", c.string(), remote.string()}));
        remove_repo(c);
        import_runs.push_back(run_phase({"", "import", c.string(), a_body.string()}));
    }

    // Pull: a store of M edges cloned once, then one new commit of M + 1 edges.
    const fs::path p = dir / "p.db", pr = dir / "pr", q = dir / "q.db", q2 = dir / "q2.db";
    run_phase({"", "seed", p.string(), std::to_string(pull_edges)});
    run_phase({"", "commit", p.string()});
    run_phase({"", "push", p.string(), pr.string()});
    std::vector<PhaseRun> big_clone{run_phase({"", "clone", q.string(), pr.string()})};
    run_phase({"", "grow", p.string(), "1700000999"});
    run_phase({"", "commit", p.string()});
    run_phase({"", "push", p.string(), pr.string()});
    const fs::path p_body = head_body(p, dir / "p-body.jsonl");
    std::vector<PhaseRun> pull_runs, align_runs;
    for (int r = 0; r < runs; ++r) {
        copy_repo(q, q2);
        pull_runs.push_back(run_phase({"", "pull", q2.string(), pr.string()}));
        copy_repo(q, q2);
        align_runs.push_back(run_phase({"", "import-align", q2.string(), p_body.string()}));
    }

    std::printf("clone: %d commits of %lld edges; pull: one new commit of %lld edges; %d runs\n\n", commits,
                static_cast<long long>(clone_edges), static_cast<long long>(pull_edges + 1), runs);
    std::printf("| phase | p50 | p99 | mean | CPU (mean) | peak RSS |\n|---|---|---|---|---|---|\n");
    row("`push` of every commit to an empty path remote (one run)", push_runs);
    row("baseline: `import` of the head's records into a fresh store", import_runs);
    row("`clone` of the whole history", clone_runs);
    row("`clone` of one commit of the pull store (one run)", big_clone);
    row("baseline: `import --align` of the new commit into a copy of the store", align_runs);
    row("`pull` of the new commit", pull_runs);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

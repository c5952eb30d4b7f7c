// commit, log --oneline and checkout through their command bodies on a file
// store of N causal edges with K commits, each phase in a fresh process
// (time and peak RSS), beside baselines of the same run: the export alone
// (what commit builds on), reading and hashing the object files bare (what
// log must at least do), and importing one commit's records into a fresh
// store (what checkout builds on).
//
// Usage: snapshots_bench [--edges N] [--commits K] [--runs R] [--dir D]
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
#include "corelib/store/store.h"
#include "corelib/util/digest.h"
#include "corelib/util/files.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::bench;

// Phases run in the child; command output is dropped.
int phase(const std::vector<std::string>& a) {
    const std::string& what = a[1];
    std::ostringstream out, err;
    const cli::Io io{out, err};
    if (auto status = store_phase(a)) return *status;
    auto ok = command_status;
    if (what == "commit") return ok(cli::commands::git::cmd_commit({"-m", "bench", "--db", a[2]}, io));
    if (what == "log") return ok(cli::commands::git::cmd_log({"--oneline", "--db", a[2]}, io));
    if (what == "checkout") return ok(cli::commands::git::cmd_checkout({a[3], "--db", a[2]}, io));
    if (what == "export") {
        return ok(cli::commands::io::cmd_export({a[3], "--db", a[2], "--include-invalidated", "--no-redact"}, io));
    }
    if (what == "import") return ok(cli::commands::io::cmd_import({a[3], "--db", a[2]}, io));
    if (what == "read-objects") {
        size_t bytes = 0;
        for (const auto& e : fs::directory_iterator(a[2])) {
            auto text = files::read_file(e.path());
            check(text.ok(), "read");
            bytes += digest::sha256(*text)[0] + text->size();
        }
        return bytes > 0 ? 0 : 1;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() > 1 && args[1].rfind("--", 0) != 0) return phase(args);

    int64_t edges = 10'000;
    int commits = 10;
    int runs = 3;
    fs::path dir = fs::temp_directory_path() / fmt::format("qv-snapshots-bench-{}", getpid());
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--edges") edges = std::stoll(args[i + 1]);
        if (args[i] == "--commits") commits = std::stoi(args[i + 1]);
        if (args[i] == "--runs") runs = std::stoi(args[i + 1]);
        if (args[i] == "--dir") dir = args[i + 1];
    }
    fs::create_directories(dir);
    const fs::path db = dir / "mem.db";
    const fs::path state = cli::commands::git::state_dir(db);
    remove_db(db);
    bench::run_phase({"", "seed", db.string(), std::to_string(edges)});

    std::vector<bench::PhaseRun> commit_runs, export_runs, log_runs, read_runs, checkout_runs, import_runs;
    for (int k = 0; k < commits; ++k) {
        if (k > 0) bench::run_phase({"", "grow", db.string(), std::to_string(1'700'000'000 + k)});
        commit_runs.push_back(bench::run_phase({"", "commit", db.string()}));
    }
    const fs::path share = dir / "share.jsonl";
    for (int r = 0; r < runs; ++r) {
        export_runs.push_back(bench::run_phase({"", "export", db.string(), share.string()}));
        log_runs.push_back(bench::run_phase({"", "log", db.string()}));
        read_runs.push_back(bench::run_phase({"", "read-objects", (state / "objects").string()}));
    }
    const fs::path body = bench::head_body(db, dir / "body.jsonl");
    const std::string head = cli::commands::git::read_ref(cli::commands::git::head_ref_path(state)).value_or("");
    for (int r = 0; r < runs; ++r) {
        const fs::path fresh = dir / "fresh.db";
        remove_db(fresh);
        import_runs.push_back(bench::run_phase({"", "import", fresh.string(), body.string()}));
        // Back one commit and forward again: every run rebuilds the database.
        checkout_runs.push_back(bench::run_phase({"", "checkout", db.string(), "HEAD~1"}));
        checkout_runs.push_back(bench::run_phase({"", "checkout", db.string(), head}));
    }
    const double object_mb = static_cast<double>(fs::file_size(state / "objects" / head)) / 1e6;
    std::printf("%lld edges (every tenth retired), %lld chunks, %d commits of %.1f MB each; %d runs\n\n",
                static_cast<long long>(edges), static_cast<long long>(2 * edges), commits, object_mb, runs);
    std::printf("| phase | p50 | p99 | mean | CPU (mean) | peak RSS |\n|---|---|---|---|---|---|\n");
    auto row = [](const char* name, const std::vector<bench::PhaseRun>& rs) {
        const bench::PhaseSummary s = bench::summarize(rs);
        std::printf("| %s | %.2f s | %.2f s | %.2f s | %.2f s | %ld MB |\n", name, s.p50, s.p99, s.mean, s.cpu_mean,
                    s.rss_mb);
    };
    row("baseline: `export --include-invalidated --no-redact`", export_runs);
    row("`commit` (one new edge each time)", commit_runs);
    row("baseline: read and SHA-256 every object file", read_runs);
    row("`log --oneline` over every commit", log_runs);
    row("baseline: `import` of the head's records into a fresh store", import_runs);
    row("`checkout` (HEAD~1, then the head again)", checkout_runs);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

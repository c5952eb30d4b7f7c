// `checkout` and `sleep --restore` killed at each of their steps (a child
// process that kills itself there): every file under a backup's name is a
// whole store holding the content it replaced, the live file holds the old
// content or the new, and the next run removes what the killed one left.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "corelib/maintenance/store_copies.h"
#include "corelib/snapshot_repo/checkout.h"
#include "corelib/store/file_copies.h"
#include "corelib/store/run_files.h"
#include "corelib/util/clock.h"
#include "corelib/util/test_steps.h"
#include "tests/cpp/cli_run_util.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/error_text.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using namespace qv;
using qv::testing::error_text;
using qv::testing::listing;
namespace fs = std::filesystem;

constexpr int64_t kNow = 1'700'000'000;
constexpr int kCommitted = 2000;  // edges of the commit and of the consolidated copy
constexpr int kLater = 500;       // edges written after them: only the backup keeps them

// Edges "k" for k in [from, to), with decision texts long enough that the
// store spans several steps of a backup copy.
void add_edges(const fs::path& db, int from, int to) {
    auto store = cli::open_store(db);
    ASSERT_TRUE(store.ok()) << error_text(store);
    const std::string range =
        fmt::format("WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM n WHERE i < {} - 1) ", from, to);
    testing_rows::exec(*store, range +
                                   "INSERT INTO chunks (id, text, created_at) "
                                   "SELECT 'd' || i, 'decision ' || i || ' ' || hex(randomblob(400)), 100 FROM n "
                                   "UNION ALL SELECT 'o' || i, 'outcome ' || i, 100 FROM n");
    testing_rows::exec(*store, range +
                                   "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) "
                                   "SELECT 'd' || i, 'o' || i, 'caused', 100 + i, 100 FROM n");
}

// The edges of a file that opens as a whole store, else -1.
int64_t whole_store_edges(const fs::path& file) {
    auto store = cli::open_store(file);
    if (!store.ok()) return -1;
    if (testing_rows::text_of(*store, "PRAGMA integrity_check") != "ok") return -1;
    return testing_rows::rows(*store, "causal_edges");
}

struct Kill {
    const char* command;
    std::string_view step;
};

void PrintTo(const Kill& k, std::ostream* os) { *os << k.command << " at " << k.step; }

class KilledReplacement : public ::testing::TestWithParam<Kill> {
protected:
    void SetUp() override {
        clock::set_now_for_tests(kNow);
        add_edges(db(), 0, kCommitted);
        ASSERT_EQ(run({"commit", "-m", "base"}).code, 0);
        ASSERT_TRUE(store::vacuum_into(db(), source()).ok());
        add_edges(db(), kCommitted, kCommitted + kLater);
    }
    void TearDown() override {
        steps::set_hook_for_tests(nullptr);
        clock::reset_now();
    }

    fs::path db() const { return dir_.path() / "live.db"; }
    fs::path source() const { return dir_.path() / "consolidated.db"; }
    fs::path backups() const { return dir_.path() / "live.db.qv" / "backups"; }

    qv::testing_cli::CliRun run(std::vector<std::string> args) {
        args.push_back("--db");
        args.push_back(db().string());
        return qv::testing_cli::run_cli(args);
    }
    qv::testing_cli::CliRun replace() {
        if (std::string_view(GetParam().command) == "checkout") return run({"checkout", "HEAD"});
        return run({"sleep", "--restore", source().string()});
    }

    // The files under a backup's name: checkout's in backups/, restore's
    // beside the database.
    std::vector<fs::path> backups_named() const {
        std::vector<fs::path> out;
        for (const auto& name : listing(backups())) {
            if (name.starts_with("pre-checkout-")) out.push_back(backups() / name);
        }
        for (const auto& name : listing(dir_.path())) {
            if (name.starts_with("live.bak.")) out.push_back(dir_.path() / name);
        }
        return out;
    }

    qv::testing::TempDir dir_{"qv-kill-"};
};

TEST_P(KilledReplacement, LeavesNoPartialBackupAndTheNextRunRemovesItsFiles) {
    const Kill kill = GetParam();
    const pid_t child = ::fork();
    if (child == 0) {
        steps::set_hook_for_tests([&kill](std::string_view step) {
            if (step == kill.step) ::kill(::getpid(), SIGKILL);
        });
        replace();
        ::_exit(3);  // the step was never reached
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;

    const std::vector<fs::path> left = backups_named();
    for (const fs::path& backup : left) EXPECT_EQ(whole_store_edges(backup), kCommitted + kLater) << backup;
    const int64_t live = whole_store_edges(db());
    EXPECT_TRUE(live == kCommitted || live == kCommitted + kLater) << live;
    const auto beside = listing(dir_.path());
    EXPECT_TRUE(std::any_of(beside.begin(), beside.end(), [](const std::string& n) { return n.starts_with("."); }));

    // The next run, a second later, removes the files of the killed one.
    clock::set_now_for_tests(kNow + 1);
    auto again = replace();
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(whole_store_edges(db()), kCommitted);
    for (const fs::path& backup : backups_named()) {
        const bool kept = std::find(left.begin(), left.end(), backup) != left.end();
        EXPECT_EQ(whole_store_edges(backup), kept ? kCommitted + kLater : live) << backup;
    }
    for (const fs::path& dir : {dir_.path(), backups()}) {
        for (const auto& name : listing(dir)) EXPECT_FALSE(name.starts_with(".")) << dir / name;
    }
}

// A disk that fills as the rebuilt database's log is folded into it: the
// error names the database being checked out and the cause, nothing of the
// run is left, and the database keeps its content.
TEST(RebuildOnAFullDisk, NamesTheDatabaseAndTheCauseAndLeavesNothing) {
    clock::set_now_for_tests(kNow);
    qv::testing::TempDir dir("qv-full-");
    const fs::path db = dir.path() / "live.db";
    add_edges(db, 0, 20);
    ASSERT_EQ(qv::testing_cli::run_cli({"commit", "-m", "base", "--db", db.string()}).code, 0);
    add_edges(db, 20, 30);
    const std::vector<std::string> before = listing(dir.path());
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(err[0]);
        // Past the import, the file may not grow: as on a disk that is full.
        steps::set_hook_for_tests([&db](std::string_view step) {
            if (step != cli::commands::git::kStepRebuildImported) return;
            const fs::path temp = store::run_file_beside(db, store::kCheckoutRun);
            const rlim_t size = fs::file_size(temp);
            const rlimit limit{size, size};
            ::signal(SIGXFSZ, SIG_IGN);
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
        auto r = qv::testing_cli::run_cli({"checkout", "HEAD", "--db", db.string()});
        (void)!::write(err[1], r.err.data(), r.err.size());
        ::_exit(r.code);
    }
    ::close(err[1]);
    std::string message;
    char buf[256];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_EQ(message, "could not write the new content of " + db.string() + ": File too large (disk I/O error)\n");
    EXPECT_EQ(listing(dir.path()), before);
    EXPECT_EQ(whole_store_edges(db), 30);
    clock::reset_now();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KilledReplacement,
    ::testing::Values(Kill{"checkout", cli::commands::git::kStepRebuildImported},
                      Kill{"checkout", cli::commands::git::kStepRebuilt}, Kill{"checkout", store::kStepBackupPages},
                      Kill{"checkout", store::kStepBackupWritten}, Kill{"checkout", store::kStepBackupNamed},
                      Kill{"checkout", store::kStepInstalled}, Kill{"restore", cli::commands::kStepRestoreCopied},
                      Kill{"restore", store::kStepBackupPages}, Kill{"restore", store::kStepBackupWritten},
                      Kill{"restore", store::kStepBackupNamed}, Kill{"restore", store::kStepInstalled}),
    [](const auto& info) {
        std::string name = std::string(info.param.command) + "_" + std::string(info.param.step);
        for (char& c : name) {
            if (c == ' ') c = '_';
        }
        return name;
    });

}  // namespace

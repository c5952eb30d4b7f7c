// `checkout` and `sleep --restore` killed at each of their steps (a child
// process that kills itself there): every file under a backup's name is a
// whole store holding the content it replaced, the live file holds the old
// content or the new, and the next run removes what the killed one left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
#include "corelib/util/file.h"
#include "corelib/util/test_steps.h"
#include "tests/cpp/cli_run_util.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/claim_holder.h"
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

// A live file with kCommitted edges committed and kLater written since, a
// consolidated copy of the commit's content, and the replacement's command.
class Replacement : public ::testing::Test {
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
    qv::testing_cli::CliRun replace(std::string_view command) {
        if (command == "checkout") return run({"checkout", "HEAD"});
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

class KilledReplacement : public Replacement, public ::testing::WithParamInterface<Kill> {};

TEST_P(KilledReplacement, LeavesNoPartialBackupAndTheNextRunRemovesItsFiles) {
    const Kill kill = GetParam();
    const pid_t child = ::fork();
    if (child == 0) {
        steps::set_hook_for_tests([&kill](std::string_view step) {
            if (step == kill.step) ::kill(::getpid(), SIGKILL);
        });
        replace(kill.command);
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
    auto again = replace(kill.command);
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

// What befalls the file a replacement built, at one of its steps: removed
// with its log, as a temporary-file cleaner does, or alone (its log and the
// other companions stay), or another whole store of as many edges put in
// its place (a folder sync), or cut short where it lies: emptied, or to
// half its length.
enum class Befalls { kRemoved, kRemovedAlone, kReplaced, kEmptied, kHalved };

struct Removal {
    const char* command;
    std::string_view step;
    Befalls what;
    bool replaced() const { return what == Befalls::kReplaced; }
    bool cut() const { return what == Befalls::kEmptied || what == Befalls::kHalved; }
};

const char* words(Befalls what) {
    switch (what) {
        case Befalls::kRemoved: return "removed";
        case Befalls::kRemovedAlone: return "removed alone";
        case Befalls::kReplaced: return "replaced";
        case Befalls::kEmptied: return "emptied";
        case Befalls::kHalved: return "halved";
    }
    return "";
}

void PrintTo(const Removal& r, std::ostream* os) { *os << r.command << " " << words(r.what) << " at " << r.step; }

// Every entry below `root`, as a path relative to it, sorted.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        out.push_back(fs::relative(it->path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A folder where a replacement runs, with a whole store `other` ready to be
// put in the place of the file the run builds.
struct Befallen {
    fs::path root;
    fs::path built;
    fs::path other;
    std::string other_bytes;
    std::vector<std::string> before;  // tree(root) before the run

    Befallen(const fs::path& root_, const fs::path& built_, const fs::path& source) : root(root_), built(built_) {
        other = root / "side" / "other.db";
        fs::create_directories(other.parent_path());
        EXPECT_TRUE(store::vacuum_into(source, other).ok());
        other_bytes = file::read_bytes(other).value_or("");
        EXPECT_FALSE(other_bytes.empty());
        before = tree(root);
    }

    // The hook that does to `built` what `r` says at its step, once; `acted`
    // tells it did.
    steps::Hook hook(const Removal& r, bool& acted) const {
        return [r, built = built, other = other, &acted](std::string_view step) {
            if (step != r.step || acted) return;
            acted = true;
            std::error_code ec;
            if (r.replaced()) {
                fs::rename(other, built, ec);
            } else if (r.cut()) {
                const auto size = fs::file_size(built, ec);
                if (!ec) fs::resize_file(built, r.what == Befalls::kEmptied ? 0 : size / 2, ec);
            } else {
                fs::remove(built, ec);
                if (r.what == Befalls::kRemoved) fs::remove(built.string() + "-wal", ec);
            }
            EXPECT_FALSE(ec) << ec.message();
        };
    }

    // The tree before the run, with the file put in the built file's place
    // when it was replaced (its folder included), and `made`.
    std::vector<std::string> expected(const Removal& r, std::vector<std::string> made = {}) const {
        std::vector<std::string> out = before;
        if (r.replaced()) {
            out.erase(std::remove(out.begin(), out.end(), fs::relative(other, root).string()), out.end());
            for (fs::path p = fs::relative(built, root); !p.empty(); p = p.parent_path()) made.push_back(p.string());
        }
        for (const std::string& m : made) {
            if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // What a run failing by `r` says.
    std::string message(const Removal& r) const {
        return fmt::format("{} was {} while the run built it; nothing replaced\n", built.string(),
                           r.replaced() ? "replaced by another file"
                           : r.cut()    ? "truncated or damaged"
                                        : "removed");
    }

    // Another's file is left as it was put there.
    void expect_other_untouched(const Removal& r) const {
        if (!r.replaced()) return;
        EXPECT_TRUE(file::read_bytes(built).value_or("") == other_bytes) << built << " was written";
    }
};

class RemovedRebuild : public Replacement, public ::testing::WithParamInterface<Removal> {};

// The run installs what it built, or fails naming what befell its file;
// the folder then holds what it held before, with the backup of a run that
// installed, and another's file where it was put, untouched.
TEST_P(RemovedRebuild, InstallsWhatItBuiltOrFailsNamingTheFileAndLeavesNothing) {
    const Removal r = GetParam();
    const bool checkout = std::string_view(r.command) == "checkout";
    const Befallen folder(dir_.path(),
                          dir_.path() / fmt::format(".live.db.{}-{}", checkout ? "checkout" : "restore", ::getpid()),
                          source());
    bool acted = false;
    steps::set_hook_for_tests(folder.hook(r, acted));
    const auto done = replace(r.command);
    steps::set_hook_for_tests(nullptr);
    ASSERT_TRUE(acted);
    // Only once the new content is committed has the run nothing to fail.
    EXPECT_EQ(done.code == 0, r.step == store::kStepInstalled) << done.err;
    if (done.code == 0) {
        EXPECT_EQ(whole_store_edges(db()), kCommitted);
        const std::vector<fs::path> made = backups_named();
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(tree(dir_.path()), folder.expected(r, {fs::relative(made[0], dir_.path()).string()}));
    } else {
        EXPECT_EQ(done.err, folder.message(r));
        EXPECT_EQ(whole_store_edges(db()), kCommitted + kLater);
        EXPECT_EQ(tree(dir_.path()), folder.expected(r));
    }
    folder.expect_other_untouched(r);

    // The next run removes what is left and installs.
    clock::set_now_for_tests(kNow + 1);
    const auto again = replace(r.command);
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(whole_store_edges(db()), kCommitted);
    for (const fs::path& dir : {dir_.path(), backups()}) {
        for (const auto& name : listing(dir)) EXPECT_FALSE(name.starts_with(".")) << dir / name;
    }
}

// The file a clone built, removed or replaced at one of the steps of its
// build: the clone fails naming it, and leaves no database and no state
// directory; the next clone installs the remote's content.
class RemovedCloneBuild : public Replacement, public ::testing::WithParamInterface<Removal> {};

TEST_P(RemovedCloneBuild, FailsNamingTheFileAndLeavesNothing) {
    const Removal r = GetParam();
    const fs::path remote = dir_.path() / "remote";
    ASSERT_EQ(run({"remote", "add", "origin", remote.string()}).code, 0);
    ASSERT_EQ(run({"push"}).code, 0);
    const fs::path cloned = dir_.path() / "clone" / "b.db";
    const store::RunPlace place = store::run_place_beside(cloned, store::kCloneRun);
    const Befallen folder(dir_.path(), place.dir / fmt::format(".{}-{}", place.name, ::getpid()), source());
    bool acted = false;
    steps::set_hook_for_tests(folder.hook(r, acted));
    const auto done = qv::testing_cli::run_cli({"clone", remote.string(), "--db", cloned.string()});
    steps::set_hook_for_tests(nullptr);
    ASSERT_TRUE(acted);
    EXPECT_EQ(done.code, 1);
    EXPECT_EQ(done.err, folder.message(r));
    EXPECT_EQ(tree(dir_.path()), folder.expected(r));
    folder.expect_other_untouched(r);

    const auto again = qv::testing_cli::run_cli({"clone", remote.string(), "--db", cloned.string()});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(whole_store_edges(cloned), kCommitted);
}

// The file a backup is written in, removed or replaced once written and
// synced, before it takes its name: the run fails naming the backup and
// what befell its file, names nothing a backup, and leaves the folder as it
// was, with another's file where it was put, untouched.
class RemovedBackupPart : public Replacement, public ::testing::WithParamInterface<Removal> {};

TEST_P(RemovedBackupPart, FailsNamingTheBackupAndLeavesNothing) {
    const Removal r = GetParam();
    const bool checkout = std::string_view(r.command) == "checkout";
    const fs::path part = checkout ? backups() / fmt::format(".pre-checkout-{}", ::getpid())
                                   : dir_.path() / fmt::format(".live.db.restore-backup-{}", ::getpid());
    const Befallen folder(dir_.path(), part, source());
    bool acted = false;
    steps::set_hook_for_tests(folder.hook(r, acted));
    const auto done = replace(r.command);
    steps::set_hook_for_tests(nullptr);
    ASSERT_TRUE(acted);
    EXPECT_EQ(done.code, 1);
    EXPECT_TRUE(done.err.starts_with("could not write ")) << done.err;
    EXPECT_TRUE(done.err.ends_with(": " + folder.message(r))) << done.err;
    EXPECT_EQ(whole_store_edges(db()), kCommitted + kLater);
    EXPECT_EQ(tree(dir_.path()), folder.expected(r));
    folder.expect_other_untouched(r);
}

// Another user's file made at a companion of the file a run builds in, once
// the run has claimed it (SQLite opens those names whenever it needs them),
// and held open by that user: it receives nothing. A run that opens that
// name fails, and any run that fails leaves the database unchanged; one
// that never opens it (a restore's copy has no log) may install. (The
// run's end may remove it by name, as it removes its companions.)
TEST_F(Replacement, AnotherUsersFileAtTheBuiltFilesCompanionReceivesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    struct Case {
        const char* command;
        const char* suffix;
        bool opened;  // the run opens the name
    };
    int step = 0;
    for (const Case c :
         {Case{"checkout", "-wal", true}, Case{"checkout", "-shm", true}, Case{"checkout", "-journal", true},
          Case{"restore", "-wal", false}, Case{"restore", "-shm", false}, Case{"restore", "-journal", true}}) {
        SCOPED_TRACE(std::string(c.command) + c.suffix);
        const fs::path planted = dir_.path() / fmt::format(".live.db.{}-{}{}", c.command, ::getpid(), c.suffix);
        int held = -1;  // the other user's descriptor
        steps::set_hook_for_tests([&](std::string_view at) {
            if (at != store::kStepRunFileClaimed || held >= 0) return;
            held = ::open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::fchown(held, 65534, 65534), 0);
            ASSERT_EQ(::fchmod(held, 0666), 0);
        });
        const auto done = replace(c.command);
        steps::set_hook_for_tests(nullptr);
        ASSERT_GE(held, 0);
        if (c.opened) {
            EXPECT_EQ(done.code, 1) << done.err;
        }
        EXPECT_EQ(whole_store_edges(db()), done.code == 0 ? kCommitted : kCommitted + kLater) << done.err;
        struct stat st {};
        ASSERT_EQ(::fstat(held, &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u);
        ::close(held);
        fs::remove(planted);
        // Once it is gone, the next run installs.
        clock::set_now_for_tests(kNow + ++step);
        if (done.code != 0) {
            ASSERT_EQ(replace(c.command).code, 0);
        }
        EXPECT_EQ(whole_store_edges(db()), kCommitted);
        add_edges(db(), kCommitted, kCommitted + kLater);
    }
}

// A run whose pid no process of this namespace has (one in a container
// sharing the folder) holds its files: the sweeps of checkouts and
// restores here keep them, and remove them once that run is gone.
TEST_F(Replacement, SweepsKeepTheFilesOfARunTheyCannotSee) {
    const std::string pid = qv::testing::pid_of_no_process();
    ASSERT_FALSE(pid.empty());
    const fs::path theirs = dir_.path() / (".live.db.checkout-" + pid);
    const fs::path log = theirs.string() + "-wal";
    {
        qv::testing::ClaimHolder run({theirs, log});
        ASSERT_TRUE(run.holding());
        for (const char* command : {"checkout", "restore"}) {
            const auto done = replace(command);
            ASSERT_EQ(done.code, 0) << command << ": " << done.err;
            EXPECT_TRUE(fs::exists(theirs) && fs::exists(log)) << command;
            clock::set_now_for_tests(kNow + 1);
        }
    }
    ASSERT_EQ(replace("checkout").code, 0);
    EXPECT_FALSE(fs::exists(theirs) || fs::exists(log));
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
            const store::RunPlace place = store::run_place_beside(db, store::kCheckoutRun);
            const fs::path temp = place.dir / fmt::format(".{}-{}", place.name, ::getpid());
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

// A test name from a case's words: GoogleTest's names hold no spaces.
std::string test_name(std::string words) {
    std::replace(words.begin(), words.end(), ' ', '_');
    return words;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KilledReplacement,
    ::testing::Values(Kill{"checkout", cli::commands::git::kStepRebuildImported},
                      Kill{"checkout", cli::commands::git::kStepRebuilt}, Kill{"checkout", store::kStepBackupPages},
                      Kill{"checkout", store::kStepBackupCaughtUp}, Kill{"checkout", store::kStepBackupWritten},
                      Kill{"checkout", store::kStepBackupNamed}, Kill{"checkout", store::kStepInstalled},
                      Kill{"restore", cli::commands::kStepRestoreCopied}, Kill{"restore", store::kStepBackupPages},
                      Kill{"restore", store::kStepBackupCaughtUp}, Kill{"restore", store::kStepBackupWritten},
                      Kill{"restore", store::kStepBackupNamed}, Kill{"restore", store::kStepInstalled}),
    [](const auto& info) { return test_name(std::string(info.param.command) + "_" + std::string(info.param.step)); });

INSTANTIATE_TEST_SUITE_P(Steps, RemovedBackupPart,
                         ::testing::Values(Removal{"checkout", store::kStepBackupWritten, Befalls::kRemoved},
                                           Removal{"checkout", store::kStepBackupWritten, Befalls::kReplaced},
                                           Removal{"restore", store::kStepBackupWritten, Befalls::kRemoved},
                                           Removal{"restore", store::kStepBackupWritten, Befalls::kReplaced}),
                         [](const auto& info) {
                             return test_name(std::string(info.param.command) + " " + words(info.param.what));
                         });

INSTANTIATE_TEST_SUITE_P(
    Steps, RemovedCloneBuild, ::testing::ValuesIn([] {
        std::vector<Removal> all;
        for (const Befalls what : {Befalls::kRemoved, Befalls::kReplaced}) {
            for (std::string_view step : {store::kStepRunFileClaimed, cli::commands::git::kStepRebuildImported,
                                          cli::commands::git::kStepRebuilt, cli::commands::git::kStepBuiltChecked}) {
                all.push_back(Removal{"clone", step, what});
            }
        }
        for (std::string_view step :
             {cli::commands::git::kStepRebuildImported, cli::commands::git::kStepBuiltChecked}) {
            all.push_back(Removal{"clone", step, Befalls::kRemovedAlone});
        }
        for (const Befalls what : {Befalls::kEmptied, Befalls::kHalved}) {
            for (std::string_view step : {cli::commands::git::kStepRebuilt, cli::commands::git::kStepBuiltChecked}) {
                all.push_back(Removal{"clone", step, what});
            }
        }
        return all;
    }()),
    [](const auto& info) {
        return test_name(std::string(words(info.param.what)) + " at " + std::string(info.param.step));
    });

INSTANTIATE_TEST_SUITE_P(
    Steps, RemovedRebuild, ::testing::ValuesIn([] {
        std::vector<Removal> all;
        for (const Befalls what : {Befalls::kRemoved, Befalls::kReplaced}) {
            for (std::string_view step :
                 {store::kStepRunFileClaimed, cli::commands::git::kStepRebuildImported,
                  cli::commands::git::kStepRebuilt, cli::commands::git::kStepBuiltChecked, store::kStepBackupPages,
                  store::kStepBackupWritten, store::kStepBackupNamed, store::kStepInstalled}) {
                all.push_back(Removal{"checkout", step, what});
            }
            // The first pages copied are the restore's copy of the source, in
            // the file it builds.
            for (std::string_view step : {store::kStepRunFileClaimed, store::kStepBackupPages,
                                          cli::commands::kStepRestoreCopied, store::kStepBuiltChecked,
                                          store::kStepBackupWritten, store::kStepBackupNamed, store::kStepInstalled}) {
                all.push_back(Removal{"restore", step, what});
            }
        }
        // The file alone, as its connections have its log open.
        for (std::string_view step :
             {cli::commands::git::kStepRebuildImported, cli::commands::git::kStepBuiltChecked}) {
            all.push_back(Removal{"checkout", step, Befalls::kRemovedAlone});
        }
        // Cut short where it lies once it is built whole (before, its pages
        // may still lie in its log or in SQLite's cache): the backup of the
        // database is copied before the lock, then written under it.
        for (const Befalls what : {Befalls::kEmptied, Befalls::kHalved}) {
            for (std::string_view step : {cli::commands::git::kStepRebuilt, cli::commands::git::kStepBuiltChecked,
                                          store::kStepBackupPages, store::kStepBackupWritten}) {
                all.push_back(Removal{"checkout", step, what});
            }
            for (std::string_view step :
                 {cli::commands::kStepRestoreCopied, store::kStepBuiltChecked, store::kStepBackupWritten}) {
                all.push_back(Removal{"restore", step, what});
            }
        }
        for (std::string_view step : {store::kStepBackupPages, store::kStepBuiltChecked}) {
            all.push_back(Removal{"restore", step, Befalls::kRemovedAlone});
        }
        return all;
    }()),
    [](const auto& info) {
        return test_name(std::string(info.param.command) + " " + words(info.param.what) + " at " +
                         std::string(info.param.step));
    });

}  // namespace

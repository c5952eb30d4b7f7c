// Run files claimed for a run's life: a sweep removes what no run claims,
// whatever pid a name carries, and keeps what a live run holds, though no
// process of the sweep's PID namespace has the pid in its name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "corelib/sqlite/file_name.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/util/files.h"
#include "corelib/util/run_claim.h"
#include "corelib/util/working_file.h"
#include "tests/cpp/support/claim_holder.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class RunClaims : public ::testing::Test {
protected:
    const qv::testing::TempDir tmp_{"qv-claim-"};
    const fs::path& dir_ = tmp_.path();
};

TEST_F(RunClaims, SweepRemovesWhatNoRunClaimsWhateverItsPid) {
    const std::string dead = qv::testing::pid_of_no_process();
    ASSERT_FALSE(dead.empty());
    const std::string live = std::to_string(::getppid());
    struct Case {
        std::string name;
        bool kept;
    };
    const std::string held = ".backup-" + dead + ".1";  // a live run of another PID namespace
    const Case cases[] = {
        {".backup-" + dead, false},
        {".backup-" + dead + "-wal", false},
        {".backup-" + dead + "-shm", false},
        {".backup-" + dead + "-journal", false},
        {".restore-" + dead + ".2", false},
        {".restore-" + dead + ".3-wal", false},  // its file already gone
        {".backup-" + live, false},              // a pid that runs claims nothing
        {".backup-" + live + "-wal", false},
        {held, true},
        {held + "-wal", true},
        {".other-" + dead, true},
        {"backup-" + dead, true},
        {".backup-" + dead + "-x", true},
        {".backup-" + dead + "-wal-wal", true},
        {".backup-x" + dead, true},
        {".backup-" + dead + ".x", true},
        {".backup-", true},
    };
    for (const auto& c : cases) write(dir_ / c.name, "x");
    // A directory is never removed, whatever its name.
    const fs::path dir_named = dir_ / (".restore-" + dead + "-shm");
    ASSERT_TRUE(fs::create_directory(dir_named));
    auto own = files::claim_run_file(dir_, "backup");
    ASSERT_TRUE(own.ok()) << own.error().to_string();
    {
        qv::testing::ClaimHolder other({dir_ / held});
        ASSERT_TRUE(other.holding());
        files::remove_unclaimed_run_files(dir_, {"backup", "restore"});
        for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), c.kept) << c.name;
        EXPECT_TRUE(fs::exists((*own)->path())) << "claimed by this process";
        EXPECT_TRUE(fs::is_directory(dir_named));
    }
    files::remove_unclaimed_run_files(dir_, {"backup", "restore"});
    EXPECT_FALSE(fs::exists(dir_ / held)) << "its run is gone";
    EXPECT_FALSE(fs::exists(dir_ / (held + "-wal")));
    EXPECT_TRUE(fs::exists((*own)->path()));
    files::remove_unclaimed_run_files(dir_ / "missing", {"backup"});
}

// A name a live run holds (one of another PID namespace with this pid, or
// another run of this process) is passed over; a dead run's leftover under
// the name is emptied and loses its companions.
TEST_F(RunClaims, ClaimTakesAFreeNameAndStartsFromNothing) {
    const fs::path first = dir_ / (".build-" + std::to_string(::getpid()));
    write(first, "left by a dead run");
    write(first.string() + "-wal", "its log");
    auto claimed = files::claim_run_file(dir_, "build");
    ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
    EXPECT_EQ((*claimed)->path(), first);
    EXPECT_EQ(fs::file_size(first), 0u);
    EXPECT_FALSE(fs::exists(first.string() + "-wal"));

    auto second = files::claim_run_file(dir_, "build");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ((*second)->path(), dir_ / (".build-" + std::to_string(::getpid()) + ".1"));

    const fs::path taken = dir_ / (".other-" + std::to_string(::getpid()));
    qv::testing::ClaimHolder other({taken});
    ASSERT_TRUE(other.holding());
    auto third = files::claim_run_file(dir_, "other");
    ASSERT_TRUE(third.ok());
    EXPECT_EQ((*third)->path(), dir_ / (".other-" + std::to_string(::getpid()) + ".1"));
    EXPECT_FALSE(files::claim_file(taken).ok());
}

// A name that holds what a run never makes (a link, dangling or not, a
// hard link to another file, a FIFO, a directory) is passed over and left
// as it is, nothing made through it; a sweep leaves it too, and of a dead
// run's companions takes "-turn" and "-feed" only when they are this
// system's (another memory may bear such a name).
TEST_F(RunClaims, WhatARunNeverMakesIsPassedOverAndLeft) {
    const std::string pid = std::to_string(::getpid());
    const fs::path first = dir_ / (".build-" + pid);
    const fs::path notes = dir_ / "notes.txt";
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"a link to a file", [&] { fs::create_symlink(notes, first); }},
        {"a dangling link", [&] { fs::create_symlink(dir_ / "nowhere", first); }},
        {"a hard link to a file", [&] { fs::create_hard_link(notes, first); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0); }},
        {"a directory", [&] { fs::create_directory(first); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(notes, "a user's notes");
        c.plant();
        const auto before = qv::testing::listing(dir_);
        const fs::file_type kind = fs::symlink_status(first).type();
        {
            auto claimed = files::claim_run_file(dir_, "build");
            ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
            EXPECT_EQ((*claimed)->path(), dir_ / (".build-" + pid + ".1"));
        }
        EXPECT_FALSE(files::claim_file(first).ok());
        files::remove_unclaimed_run_files(dir_, {"build"});
        EXPECT_EQ(qv::testing::listing(dir_), before);
        EXPECT_EQ(fs::symlink_status(first).type(), kind);
        std::ifstream in(notes);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a user's notes");
        fs::remove_all(first);
    }

    const std::string dead = qv::testing::pid_of_no_process();
    ASSERT_FALSE(dead.empty());
    const fs::path left = dir_ / (".build-" + dead);
    write(left, "left by a dead run");
    write(left.string() + "-feed", "SQLite format 3 of a memory named so");
    write(left.string() + "-turn", std::string(files::kTurnMagic) + "its turns");
    files::remove_unclaimed_run_files(dir_, {"build"});
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(left.string() + "-feed"));
    EXPECT_FALSE(fs::exists(left.string() + "-turn"));
}

// Beside a database, a file found under a run's name is taken only when a
// dead run of this system may have left it: its owner may write the
// database and it grants no more. Another user's file, or one wider than
// the database, is passed over byte for byte with its mode, as is a name
// whose "-wal" another user holds; when every name is refused the claim
// fails naming the first.
TEST_F(RunClaims, AFileTheDatabasesUsersDidNotMakeIsNeverTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    const fs::path db = dir_ / "v.db";
    write(db, "the memory");
    ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
    const std::string pid = std::to_string(::getpid());
    const fs::path first = dir_ / (".v.db.checkout-" + pid);
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* what;
        std::string planted;  // made under the first name or beside it
        uid_t uid;
        mode_t mode;
        bool taken;
        std::string refusal;
    };
    const std::string wal = first.string() + "-wal";
    const Case cases[] = {
        {"another user's, open to all", first.string(), kOther, 0666, false,
         first.string() + " belongs to nobody (uid 65534), who may not write " + db.string()},
        {"another user's, private", first.string(), kOther, 0600, false,
         first.string() + " belongs to nobody (uid 65534), who may not write " + db.string()},
        {"the owner's, wider than the database", first.string(), 0, 0644, false,
         first.string() + " has mode 0644, wider than " + db.string() + "'s 0600"},
        {"the owner's, as a dead run left it", first.string(), 0, 0600, true, ""},
        // What cannot be removed from beside the name (here a directory; for
        // a user other than root, another user's file in a sticky folder).
        {"a directory under its log's name", wal, kOther, 0777, false, wal + " could not be removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.planted == wal) {
            ASSERT_TRUE(fs::create_directory(c.planted));
            write(c.planted + "/inside", "planted");
        } else {
            write(c.planted, "planted");
        }
        ASSERT_EQ(::chown(c.planted.c_str(), c.uid, c.uid), 0);
        ASSERT_EQ(::chmod(c.planted.c_str(), c.mode), 0);
        const auto before = qv::testing::listing(dir_);
        {
            auto claimed = files::claim_run_file(dir_, "v.db.checkout", db);
            ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
            EXPECT_EQ((*claimed)->path(), c.taken ? first : fs::path(first.string() + ".1"));
            struct stat st {};
            ASSERT_EQ(::stat((*claimed)->path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(fs::file_size((*claimed)->path()), 0u);
        }
        if (!c.taken) {
            EXPECT_EQ(qv::testing::listing(dir_), before);
            EXPECT_EQ(read(c.planted == wal ? c.planted + "/inside" : c.planted), "planted");
            struct stat st {};
            ASSERT_EQ(::stat(c.planted.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.uid);
            EXPECT_EQ(st.st_mode & 0777, c.mode);

            // Every name refused: the claim fails naming the first.
            std::vector<fs::path> more;
            for (int n = 1; n < 64; ++n) {
                more.push_back(fs::path(first.string() + "." + std::to_string(n)));
                ASSERT_TRUE(fs::create_directory(more.back()));
            }
            auto none = files::claim_run_file(dir_, "v.db.checkout", db);
            ASSERT_FALSE(none.ok());
            EXPECT_EQ(none.error().to_string(), c.refusal + "; remove it");
            for (const fs::path& p : more) fs::remove(p);
        }
        fs::remove_all(c.planted);
    }
}

// A claim removes its file and companions as it goes while the name still
// names it. Once its file went, the companions its run left at the name go
// too, and a file someone put in its place stays; a file a live run claims
// keeps its companions.
TEST_F(RunClaims, NamesTheClaimedFileUntilItIsRemovedOrReplaced) {
    struct Case {
        const char* name;
        void (*act)(const fs::path& p);
        bool named;
        bool left;          // a file under the name once the claim went
        bool log_left;      // its "-wal"
        bool other_claims;  // a live run claims the file put there
    };
    const auto replace = [](const fs::path& p) {
        write(p.string() + ".other", "another file");
        fs::rename(p.string() + ".other", p);
    };
    const Case cases[] = {
        {"untouched", [](const fs::path&) {}, true, false, false, false},
        {"removed", [](const fs::path& p) { fs::remove(p); }, false, false, false, false},
        {"replaced", replace, false, true, false, false},
        {"replaced by a run's file", replace, false, true, true, true},
    };
    for (const Case& c : cases) {
        fs::path path;
        std::optional<qv::testing::ClaimHolder> other;
        {
            auto claim = files::claim_run_file(dir_, "build");
            ASSERT_TRUE(claim.ok());
            path = (*claim)->path();
            write(path.string() + "-wal", "log");
            c.act(path);
            if (c.other_claims) {
                other.emplace(std::vector<fs::path>{path});
                ASSERT_TRUE(other->holding());
            }
            EXPECT_EQ((*claim)->names_claimed_file(), c.named) << c.name;
        }
        EXPECT_EQ(fs::exists(path), c.left) << c.name;
        EXPECT_EQ(read(path), c.left ? "another file" : "") << c.name;
        EXPECT_EQ(fs::exists(path.string() + "-wal"), c.log_left) << c.name;
        other.reset();
        fs::remove(path);
        fs::remove(path.string() + "-wal");
    }
}

// While a run holds its file, a database connection of this process opens
// the file's name only as that very file: once the file is removed, an open
// that may create makes nothing under the name; a file put in its place is
// neither opened nor written. Once the claim went, the name is any name.
TEST_F(RunClaims, ConnectionsOpenAClaimedNameOnlyAsTheClaimedFile) {
    struct Case {
        const char* name;
        void (*act)(const fs::path& p);
        bool opens;
        const char* left;  // how what the name holds after the open begins
    };
    const Case cases[] = {
        {"untouched", [](const fs::path&) {}, true, "SQLite format 3"},
        {"removed", [](const fs::path& p) { fs::remove(p); }, false, "(nothing)"},
        {"replaced",
         [](const fs::path& p) {
             write(p.string() + ".other", "another file");
             fs::rename(p.string() + ".other", p);
         },
         false, "another file"},
    };
    const auto open = [](const fs::path& path) {
        auto name = sqlite::FileName::of(path);
        EXPECT_TRUE(name.ok());
        auto conn = sqlite::Connection::open(*name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        if (conn.ok()) {
            EXPECT_TRUE(conn->exec("CREATE TABLE t(x)").ok());
        }
        return conn;
    };
    for (const Case& c : cases) {
        fs::path path;
        {
            auto claim = files::claim_run_file(dir_, "build");
            ASSERT_TRUE(claim.ok());
            path = (*claim)->path();
            c.act(path);
            auto conn = open(path);
            EXPECT_EQ(conn.ok(), c.opens) << c.name;
            if (!conn.ok()) {
                EXPECT_EQ(conn.error().message, path.string() + ": unable to open database file");
            }
            const std::string left = fs::exists(path) ? read(path) : "(nothing)";
            EXPECT_TRUE(left.starts_with(c.left)) << c.name;
        }
        fs::remove(path);
        EXPECT_TRUE(open(path).ok()) << c.name << ": a name no run holds";
        EXPECT_TRUE(fs::exists(path)) << c.name;
        fs::remove(path);
    }
}

}  // namespace

// One database file, one name: a file reached by hard-linked names is
// refused by each of them until it has one again, before anything is
// written. SQLite's companions ("-wal", "-shm", "-journal") are used only
// when their owner may write the database and they grant no more; else the
// open fails naming the file and its owner, and leaves everything as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "corelib/store/store.h"
#include "corelib/util/database_mode.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using qv::testing::listing;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string open_error(const fs::path& db) {
    auto s = store::CausalStore::open(db);
    return s.ok() ? "opened" : s.error().to_string();
}

// Rows of the test's own table in `db`, opened anew; -1 when it cannot be.
int64_t rows(const fs::path& db) {
    auto s = store::CausalStore::open(db);
    if (!s.ok()) return -1;
    return testing_rows::scalar(*s, "SELECT count(*) FROM t");
}

std::string other_names(const fs::path& shown) {
    return shown.string() +
           ": the file has 2 names (hard links), and SQLite keeps a log for each name, so a write made through one "
           "name is lost through another: keep one name and remove the others (a symbolic link to the file is fine)";
}

// A memory "m.db" with one row in a table of the test's, closed (its
// companions gone), in a directory of its own.
class OpenChecks : public ::testing::Test {
protected:
    const qv::testing::TempDir tmp_{"qv-open-checks-"};
    const fs::path db_ = tmp_ / "m.db";

    void SetUp() override {
        auto s = store::CausalStore::open(db_);
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        testing_rows::exec(*s, "CREATE TABLE t(x); INSERT INTO t VALUES (1)");
    }
};

TEST_F(OpenChecks, AFileWithOtherNamesIsRefusedByEachNameUntilItHasOne) {
    fs::create_directory(tmp_ / "elsewhere");
    const fs::path hard = tmp_ / "elsewhere" / "hard.db";
    const fs::path link = tmp_ / "link.db";
    fs::create_hard_link(db_, hard);
    fs::create_symlink(db_, link);
    const std::string bytes = read(db_);
    const auto here = listing(tmp_.path());
    for (const fs::path& name : {db_, hard, link}) {
        EXPECT_EQ(open_error(name), other_names(name));
        // Nothing made beside either name, nothing written.
        EXPECT_EQ(listing(tmp_.path()), here);
        EXPECT_EQ(listing(tmp_ / "elsewhere"), std::vector<std::string>{"hard.db"});
        EXPECT_EQ(read(db_), bytes);
    }
    fs::remove(hard);
    for (const fs::path& name : {db_, link}) EXPECT_EQ(rows(name), 1) << name;
}

// What may lie at a companion's name before the memory is opened. Root gives
// the planted files away; the memory is root's, 0600.
TEST_F(OpenChecks, CompanionsSqliteWouldTrustAreUsedOnlyWhenTheirOwnerMayWriteTheDatabase) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    ASSERT_EQ(::chmod(db_.c_str(), 0600), 0);
    const fs::path other = tmp_ / "other.db";
    ASSERT_TRUE(store::CausalStore::open(other).ok());
    const auto owned = [](const fs::path& p, uid_t uid, mode_t mode) {
        ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
    const auto refusal = [&](const std::string& suffix, const std::string& why) {
        const std::string file = db_.string() + suffix;
        return db_.string() + ": " + file + why + ": remove " + file + ", then open the memory again";
    };
    const std::string trusted = ", and SQLite would trust what it holds";
    struct Case {
        const char* name;
        std::string suffix;
        std::function<void(const fs::path&)> plant;
        std::string error;  // empty: opens
    };
    const std::vector<Case> cases = {
        {"an empty log of another user's, open to all", "-wal",
         [&](const fs::path& at) {
             write(at, "");
             owned(at, 4242, 0666);
         },
         refusal("-wal", " belongs to uid 4242, who may not write the database" + trusted)},
        {"an index of another user's, as private as the database", "-shm",
         [&](const fs::path& at) {
             write(at, std::string(32768, '\0'));
             owned(at, 4242, 0600);
         },
         refusal("-shm", " belongs to uid 4242, who may not write the database" + trusted)},
        {"a hot journal of another user's", "-journal",
         [&](const fs::path& at) {
             write(at, std::string(512, 'j'));
             owned(at, 4242, 0600);
         },
         refusal("-journal", " belongs to uid 4242, who may not write the database" + trusted)},
        {"a link to another memory's log", "-wal",
         [&](const fs::path& at) { fs::create_symlink(other.string() + "-wal", at); },
         refusal("-wal", " is not a regular file, and SQLite would take it as the database's own")},
        {"a directory", "-shm", [&](const fs::path& at) { fs::create_directory(at); },
         refusal("-shm", " is not a regular file, and SQLite would take it as the database's own")},
        // The database's own user's (here root's): given the database's mode.
        {"a log of this user's open to all", "-wal",
         [&](const fs::path& at) {
             write(at, "");
             owned(at, 0, 0666);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = db_.string() + c.suffix;
        c.plant(at);
        const auto names = listing(tmp_.path());
        const std::string bytes = read(db_);
        const std::string planted = fs::is_regular_file(fs::symlink_status(at)) ? read(at) : "";
        if (c.error.empty()) {
            auto s = store::CausalStore::open(db_);
            ASSERT_TRUE(s.ok()) << s.error().to_string();
            EXPECT_EQ(testing_rows::scalar(*s, "SELECT count(*) FROM t"), 1);
            struct stat st {};
            ASSERT_EQ(::lstat(at.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(st.st_uid, 0u);
        } else {
            EXPECT_EQ(open_error(db_), c.error);
            EXPECT_EQ(listing(tmp_.path()), names);
            EXPECT_EQ(read(db_), bytes);
            if (fs::is_regular_file(fs::symlink_status(at))) {
                EXPECT_EQ(read(at), planted);
            }
        }
        fs::remove_all(at);
        EXPECT_EQ(rows(db_), 1);
    }
}

// Seen from a user who is not root: a companion of another member of the
// memory's group that grants more than the memory cannot be narrowed here,
// and is refused; one of its own is narrowed.
TEST_F(OpenChecks, ACompanionThatGrantsMoreIsRefusedWhenThisUserMayNotNarrowIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    if (files::describe_user(4).rfind("uid ", 0) == 0) GTEST_SKIP() << "needs the system's sync user (uid 4)";
    // uid 4242 owns the memory, shared with group 65534 (sync's primary group).
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0777), 0);
    ASSERT_EQ(::chown(db_.c_str(), 4242, 65534), 0);
    ASSERT_EQ(::chmod(db_.c_str(), 0660), 0);
    const fs::path wal = db_.string() + "-wal";
    const std::string want = db_.string() + ": " + wal.string() +
                             " belongs to sync (uid 4) with mode 0666, which grants more than the database's 0660, and "
                             "SQLite would trust what it holds: remove " +
                             wal.string() + ", then open the memory again";
    // What a process of the memory's owner finds: 0 refused with `want`; 3
    // opened, the log narrowed to the memory's mode; 1 otherwise.
    const auto as_owner = [&]() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(4242, 4242, 4242) != 0) ::_exit(2);
            auto s = store::CausalStore::open(db_);
            if (!s.ok()) ::_exit(s.error().to_string() == want ? 0 : 1);
            struct stat st {};
            ::_exit(::stat(wal.c_str(), &st) == 0 && (st.st_mode & 0777) == 0660 ? 3 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    write(wal, "");
    ASSERT_EQ(::chown(wal.c_str(), 4, 65534), 0);
    ASSERT_EQ(::chmod(wal.c_str(), 0666), 0);
    EXPECT_EQ(as_owner(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(wal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    // The same file as its own: narrowed, and the memory opens.
    ASSERT_EQ(::chown(wal.c_str(), 4242, 65534), 0);
    EXPECT_EQ(as_owner(), 3);
}

}  // namespace

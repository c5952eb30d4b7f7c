// What this system makes beside a database from its content (directories,
// replaced files, run files, new files) takes the database's permissions
// whatever the umask, and for root its owner and group; what already
// exists keeps its own, and nothing is set through a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corelib/util/database_mode.h"
#include "corelib/util/files.h"
#include "corelib/util/run_claim.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::files::DatabaseMode;

struct Made {
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

Made made_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return Made{st.st_mode & 0777, st.st_uid, st.st_gid};
}

// Sets the umask for a scope.
class Umask {
public:
    explicit Umask(mode_t m) : was_(::umask(m)) {}
    ~Umask() { ::umask(was_); }

private:
    mode_t was_;
};

class DatabaseModes : public ::testing::Test {
protected:
    const qv::testing::TempDir tmp_{"qv-dbmode-"};
    const fs::path db_ = tmp_ / "m.db";

    void SetUp() override { std::ofstream(db_) << "the memory"; }
};

// Whose file, with which bits, may sit beside which database. uid 4 is a
// member of group 65534 by its primary group (the system's `sync` user);
// uid 4242 has no entry and belongs to no group it could be asked about.
TEST(DatabaseMode, AFileFitsBesideADatabaseWhenItsOwnerMayWriteItAndItGrantsNoMore) {
    using qv::files::Beside;
    struct Case {
        const char* what;
        uid_t db_uid;
        gid_t db_gid;
        mode_t db_bits;
        uid_t file_uid;
        mode_t file_bits;
        Beside want;
    };
    const uid_t me = ::geteuid();
    const bool sync_is_known = qv::files::describe_user(4).rfind("uid ", 0) != 0;
    for (const Case c : {
             Case{"the database's owner's, same bits", 1000, 1000, 0600, 1000, 0600, Beside::kFits},
             Case{"the database's owner's, narrower", 1000, 1000, 0640, 1000, 0600, Beside::kFits},
             Case{"the database's owner's, wider", 1000, 1000, 0600, 1000, 0644, Beside::kWider},
             Case{"root's", 1000, 1000, 0600, 0, 0600, Beside::kFits},
             Case{"another user's, private memory", 1000, 1000, 0600, 4242, 0600, Beside::kOwner},
             Case{"another user's, 0666 beside 0600", 1000, 1000, 0600, 4242, 0666, Beside::kOwner},
             Case{"another user's, memory others may write", 1000, 1000, 0666, 4242, 0666, Beside::kFits},
             Case{"a stranger's, group-writable memory", 1000, 65534, 0660, 4242, 0660, Beside::kOwner},
             Case{"this process's user's, a memory it may not write", 4242, 4242, 0644, me, 0644, Beside::kFits},
         }) {
        struct stat db {};
        db.st_uid = c.db_uid;
        db.st_gid = c.db_gid;
        db.st_mode = S_IFREG | c.db_bits;
        struct stat file {};
        file.st_uid = c.file_uid;
        file.st_mode = S_IFREG | c.file_bits;
        EXPECT_EQ(qv::files::fits_beside(file, db), c.want) << c.what;
    }
    if (sync_is_known) {
        struct stat db {};
        db.st_uid = 65534;
        db.st_gid = 65534;
        db.st_mode = S_IFREG | 0660;
        struct stat file {};
        file.st_uid = 4;
        file.st_mode = S_IFREG | 0660;
        EXPECT_EQ(qv::files::fits_beside(file, db), Beside::kFits) << "a member of the memory's group";
        db.st_mode = S_IFREG | 0640;
        file.st_mode = S_IFREG | 0640;
        EXPECT_EQ(qv::files::fits_beside(file, db), Beside::kOwner) << "a member, the group may not write";
    }
    EXPECT_EQ(qv::files::describe_user(4242), "uid 4242");
    EXPECT_EQ(qv::files::describe_user(0), "root (uid 0)");
}

TEST(DatabaseMode, DirectoriesGetTheSearchBitWhereAReadBitIs) {
    struct Case {
        mode_t file;
        mode_t dir;
    };
    for (const Case c : {Case{0600, 0700}, Case{0640, 0750}, Case{0644, 0755}, Case{0660, 0770}, Case{0604, 0705},
                         // Its owner can always add to what it made.
                         Case{0400, 0700}, Case{0440, 0750}}) {
        EXPECT_EQ(DatabaseMode{c.file}.dir_bits(), c.dir) << std::oct << c.file;
    }
    const DatabaseMode group_read{0640, 7, 8};
    EXPECT_EQ(group_read.private_file().bits, 0600u);
    EXPECT_EQ(group_read.private_file().uid, 7u);
}

// Whatever the umask (which would otherwise widen or narrow them), each way
// of making something beside a database gives it the database's bits.
TEST_F(DatabaseModes, WhatIsMadeTakesTheDatabasesBitsWhateverTheUmask) {
    struct Case {
        mode_t db;
        mode_t umask;
    };
    for (const Case c : {Case{0600, 022}, Case{0600, 0}, Case{0640, 077}, Case{0640, 022}, Case{0664, 002}}) {
        SCOPED_TRACE(::testing::Message() << std::oct << "db " << c.db << " umask " << c.umask);
        const fs::path top = tmp_ / "top";
        fs::remove_all(top);
        ASSERT_EQ(::chmod(db_.c_str(), c.db), 0);
        const auto like = qv::files::database_mode(db_);
        ASSERT_TRUE(like);
        const mode_t dir = like->dir_bits();
        const Umask umask(c.umask);

        ASSERT_TRUE(qv::files::make_directories(top / "a" / "b", like).ok());
        for (const fs::path& p : {top, top / "a", top / "a" / "b"}) EXPECT_EQ(made_of(p).mode, dir) << p;
        ASSERT_TRUE(qv::files::replace_file_beside(top / "a" / "object", "texts", *like).ok());
        EXPECT_EQ(made_of(top / "a" / "object").mode, c.db);
        ASSERT_TRUE(
            qv::files::replace_file_beside(top / "a" / "keys", "token", *like, qv::files::FileMode::Private).ok());
        EXPECT_EQ(made_of(top / "a" / "keys").mode, 0600u);
        auto claim = qv::files::claim_run_file(top, "backup", db_);
        ASSERT_TRUE(claim.ok()) << claim.error().message;
        EXPECT_EQ(made_of((*claim)->path()).mode, c.db);
        auto fd = qv::files::make_file(top / "copy", *like);
        ASSERT_TRUE(fd.ok()) << fd.error().message;
        ::close(*fd);
        EXPECT_EQ(made_of(top / "copy").mode, c.db);
    }
    // A new file that names no database stays as before: private.
    auto claim = qv::files::claim_run_file(tmp_.path(), "lone");
    ASSERT_TRUE(claim.ok());
    EXPECT_EQ(made_of((*claim)->path()).mode, 0600u);
}

// What exists keeps its mode (its user may have chosen it), a name that is
// taken is never made over, and a link is never followed to set a mode.
TEST_F(DatabaseModes, WhatExistsKeepsItsModeAndLinksAreLeft) {
    ASSERT_EQ(::chmod(db_.c_str(), 0600), 0);
    const auto like = qv::files::database_mode(db_);
    ASSERT_TRUE(like);
    const fs::path kept = tmp_ / "kept";
    ASSERT_EQ(::mkdir(kept.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(kept.c_str(), 0711), 0);
    ASSERT_TRUE(qv::files::make_directories(kept / "new", like).ok());
    EXPECT_EQ(made_of(kept).mode, 0711u);
    EXPECT_EQ(made_of(kept / "new").mode, 0700u);

    const fs::path ref = kept / "ref";
    ASSERT_TRUE(qv::files::replace_file(ref, "one").ok());
    ASSERT_EQ(::chmod(ref.c_str(), 0604), 0);
    ASSERT_TRUE(qv::files::replace_file_beside(ref, "two", *like).ok());
    EXPECT_EQ(made_of(ref).mode, 0604u);
    // A file holding keys is 0600 whatever it was.
    ASSERT_TRUE(qv::files::replace_file_beside(ref, "three", *like, qv::files::FileMode::Private).ok());
    EXPECT_EQ(made_of(ref).mode, 0600u);

    auto taken = qv::files::make_file(ref, *like);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().message, "File exists");

    const fs::path plain = tmp_ / "plain";
    std::ofstream(plain) << "a user's file";
    ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
    fs::create_symlink(plain, tmp_ / "link");
    qv::files::give_mode_at(tmp_ / "link", *like);
    EXPECT_EQ(made_of(plain).mode, 0644u);
    EXPECT_FALSE(qv::files::make_file(tmp_ / "link", *like).ok());
    auto through = qv::files::make_directories(tmp_ / "link" / "sub", like);
    EXPECT_FALSE(through.ok());
    EXPECT_EQ(through.error().message, "Not a directory");
}

// Made by root beside another user's database: that user's, so the
// database's own processes may read and replace it; an existing file keeps
// its owner.
TEST_F(DatabaseModes, RootHandsWhatItMakesToTheDatabasesOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    ASSERT_EQ(::chown(db_.c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chmod(db_.c_str(), 0640), 0);
    const auto like = qv::files::database_mode(db_);
    ASSERT_TRUE(like);
    ASSERT_TRUE(qv::files::make_directories(tmp_ / "d", like).ok());
    ASSERT_TRUE(qv::files::replace_file_beside(tmp_ / "d" / "f", "x", *like).ok());
    ASSERT_TRUE(qv::files::replace_file_beside(tmp_ / "d" / "k", "x", *like, qv::files::FileMode::Private).ok());
    auto claim = qv::files::claim_run_file(tmp_.path(), "backup", db_);
    ASSERT_TRUE(claim.ok());
    for (const fs::path& p : {tmp_ / "d", tmp_ / "d" / "f", tmp_ / "d" / "k", (*claim)->path()}) {
        EXPECT_EQ(made_of(p).uid, 4321u) << p;
        EXPECT_EQ(made_of(p).gid, 4322u) << p;
    }
    EXPECT_EQ(made_of(tmp_ / "d").mode, 0750u);
    ASSERT_EQ(::chown((tmp_ / "d" / "f").c_str(), 1111, 1112), 0);
    ASSERT_TRUE(qv::files::replace_file_beside(tmp_ / "d" / "f", "y", *like).ok());
    EXPECT_EQ(made_of(tmp_ / "d" / "f").uid, 1111u);
    EXPECT_EQ(made_of(tmp_ / "d" / "f").gid, 1112u);
}

}  // namespace

// Working files beside a database are used only when they are this
// system's: whatever else lies at the path is left byte for byte, nothing is
// made through a link, a file made takes the database's permissions whatever
// the umask, and a removal takes only the very file opened, header included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "corelib/util/files.h"
#include "corelib/util/working_file.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::files::WorkingAccess;
using qv::files::WorkingFile;
using qv::files::WorkingKind;
using qv::files::WorkingRefusal;
using qv::testing::listing;

const WorkingKind& kKind = qv::files::kFeedFile;
const std::string kMagic(qv::files::kFeedMagic);

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// A database file, "m.db", with other files beside it in a directory of its own.
class WorkingFiles : public ::testing::Test {
protected:
    const qv::testing::TempDir tmp_{"qv-working-"};
    const fs::path db_ = tmp_ / "m.db";
    const fs::path at_ = tmp_ / "m.db-feed";
    const std::string db_bytes_ = std::string("SQLite format 3") + '\0' + "the memory's pages";

    void SetUp() override { write(db_, db_bytes_); }
};

// What may lie at a working file's path that is no working file: each is
// refused for writing and for reading, left byte for byte, and nothing is
// made anywhere.
TEST_F(WorkingFiles, AnythingButThisSystemsFileIsLeftAsItIs) {
    const fs::path other = tmp_ / "other.db";
    const fs::path plain = tmp_ / "notes.txt";
    const fs::path nowhere = tmp_ / "nowhere";
    write(other, "SQLite format 3 of another memory");
    write(plain, "a user's notes");
    struct Case {
        const char* name;
        std::function<void()> plant;
        WorkingRefusal why;
    };
    const std::vector<Case> cases = {
        {"a link to the database", [&] { fs::create_symlink(db_.filename(), at_); }, WorkingRefusal::kLink},
        {"a link to another database", [&] { fs::create_symlink(other, at_); }, WorkingRefusal::kLink},
        {"a link to a plain file", [&] { fs::create_symlink(plain, at_); }, WorkingRefusal::kLink},
        {"a dangling link", [&] { fs::create_symlink(nowhere, at_); }, WorkingRefusal::kLink},
        {"a hard link to another database", [&] { fs::create_hard_link(other, at_); }, WorkingRefusal::kOtherNames},
        {"a hard link to a feed of this system's",
         [&] {
             write(plain, kMagic + "records");
             fs::create_hard_link(plain, at_);
         },
         WorkingRefusal::kOtherNames},
        {"another memory under the name", [&] { write(at_, "SQLite format 3 of news-feed"); },
         WorkingRefusal::kForeign},
        {"a file shorter than the magic", [&] { write(at_, kMagic.substr(0, 5)); }, WorkingRefusal::kForeign},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(at_.c_str(), 0600), 0); }, WorkingRefusal::kNotRegular},
        {"a directory",
         [&] {
             fs::create_directory(at_);
             write(at_ / "inside", "kept");
         },
         WorkingRefusal::kNotRegular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(plain, "a user's notes");
        c.plant();
        const std::vector<std::string> names = listing(tmp_.path());
        const std::string other_bytes = read(other);
        const std::string plain_bytes = read(plain);
        const std::string at_bytes = fs::is_regular_file(at_) ? read(at_) : std::string();
        for (WorkingAccess access : {WorkingAccess::kWriteOrMake, WorkingAccess::kWrite, WorkingAccess::kRead}) {
            const WorkingFile f = WorkingFile::open(at_, db_, kKind, access);
            EXPECT_FALSE(f.is_open());
            EXPECT_EQ(f.refusal(), c.why);
        }
        EXPECT_FALSE(qv::files::remove_working_file(at_, kKind));
        EXPECT_EQ(read(db_), db_bytes_);
        EXPECT_EQ(read(other), other_bytes);
        EXPECT_EQ(read(plain), plain_bytes);
        if (fs::is_regular_file(at_)) {
            EXPECT_EQ(read(at_), at_bytes);
        }
        EXPECT_EQ(listing(tmp_.path()), names);  // the dangling link's target not made
        fs::remove_all(at_);
    }
}

// A missing file is made, an empty one taken, one of this system's used as
// it stands; reading never makes nor takes one.
TEST_F(WorkingFiles, MadeTakenOrUsedWhenItIsThisSystems) {
    const std::string header = kMagic + "12345678";
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nullopt: missing
        WorkingAccess access;
        bool opened;
        bool made;
        std::optional<std::string> after;
    };
    const std::vector<Case> cases = {
        {"missing, to write or make", std::nullopt, WorkingAccess::kWriteOrMake, true, true, header},
        {"missing, to write", std::nullopt, WorkingAccess::kWrite, false, false, std::nullopt},
        {"missing, to read", std::nullopt, WorkingAccess::kRead, false, false, std::nullopt},
        {"empty, to write", "", WorkingAccess::kWrite, true, true, header},
        {"empty, to read", "", WorkingAccess::kRead, false, false, ""},
        {"this system's, to write", kMagic + "records", WorkingAccess::kWrite, true, false, kMagic + "records"},
        {"this system's, to read", kMagic + "records", WorkingAccess::kRead, true, false, kMagic + "records"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(at_);
        if (c.before) write(at_, *c.before);
        const WorkingFile f = WorkingFile::open(at_, db_, kKind, c.access, header);
        EXPECT_EQ(f.is_open(), c.opened);
        EXPECT_EQ(f.made(), c.made);
        EXPECT_EQ(fs::exists(at_) ? std::optional<std::string>(read(at_)) : std::nullopt, c.after);
    }
}

// A file made beside a 0600 or a 0640 database has exactly its permissions,
// whatever the umask (which would otherwise widen or narrow them); one of
// this system's found with others (made before they were kept) takes them.
TEST_F(WorkingFiles, MadeWithTheDatabasesPermissionsWhateverTheUmask) {
    struct Case {
        mode_t db;
        mode_t umask;
    };
    for (const Case c : {Case{0600, 0}, Case{0600, 022}, Case{0640, 077}, Case{0640, 022}, Case{0664, 002}}) {
        SCOPED_TRACE(testing::Message() << std::oct << "db " << c.db << " umask " << c.umask);
        fs::remove(at_);
        ASSERT_EQ(::chmod(db_.c_str(), c.db), 0);
        const mode_t was = ::umask(c.umask);
        const WorkingFile made = WorkingFile::open(at_, db_, kKind, WorkingAccess::kWriteOrMake);
        ::umask(was);
        ASSERT_TRUE(made.is_open());
        EXPECT_EQ(mode_of(at_), c.db);
    }
    ASSERT_EQ(::chmod(db_.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(at_.c_str(), 0644), 0);
    EXPECT_TRUE(WorkingFile::open(at_, db_, kKind, WorkingAccess::kWrite).is_open());
    EXPECT_EQ(mode_of(at_), 0600u);
    // Made by root beside another user's database: that user's, as SQLite
    // makes the log, so the database's own processes may open it.
    if (::geteuid() == 0) {
        fs::remove(at_);
        ASSERT_EQ(::chown(db_.c_str(), 4321, 4322), 0);
        EXPECT_TRUE(WorkingFile::open(at_, db_, kKind, WorkingAccess::kWriteOrMake).is_open());
        struct stat st {};
        ASSERT_EQ(::stat(at_.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    // A lock file, which belongs to no database, is made private.
    const fs::path lock = tmp_ / "config.json.lock";
    EXPECT_TRUE(WorkingFile::open(lock, {}, qv::files::kLockFile, WorkingAccess::kWriteOrMake).is_open());
    EXPECT_EQ(mode_of(lock), 0600u);
}

// A file another user made at a working file's name, in a folder both may
// write, is never taken: not written, not locked (the take lock's wait
// included: here another holds it), not removed, whatever it holds. One of
// the database's own user's that grants more is narrowed and used.
TEST_F(WorkingFiles, AnotherUsersFileIsNeverTakenLockedNorRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    ASSERT_EQ(::chmod(db_.c_str(), 0600), 0);
    const auto owned = [](const fs::path& p, uid_t uid, mode_t mode) {
        ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
    struct Case {
        const char* name;
        std::string bytes;
        mode_t mode;
    };
    for (const Case& c : {Case{"empty, open to all", "", 0666}, Case{"with this system's header", kMagic, 0600},
                          Case{"with records", kMagic + "records", 0644}}) {
        SCOPED_TRACE(c.name);
        write(at_, c.bytes);
        owned(at_, 4242, c.mode);
        // The other user's process holds the take lock and every byte.
        const qv::files::Fd theirs(::open(at_.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(theirs.fd, 0);
        struct flock all {};
        all.l_type = F_WRLCK;
        all.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(theirs.fd, F_OFD_SETLK, &all), 0);
        for (WorkingAccess access : {WorkingAccess::kWriteOrMake, WorkingAccess::kWrite, WorkingAccess::kRead}) {
            const WorkingFile f = WorkingFile::open(at_, db_, kKind, access);
            EXPECT_FALSE(f.is_open());
            EXPECT_EQ(f.refusal(), WorkingRefusal::kOwner);
            EXPECT_EQ(f.describe_refusal(), "belongs to uid 4242, who may not write the database");
        }
        EXPECT_FALSE(qv::files::remove_working_file(at_, kKind));
        EXPECT_FALSE(qv::files::remove_working_file(at_, db_, kKind));
        qv::files::remove_companions(db_);
        EXPECT_EQ(read(at_), c.bytes);
        EXPECT_EQ(mode_of(at_), c.mode);
        // Beside no database, or beside one its owner may write, it is used.
        EXPECT_TRUE(WorkingFile::open(at_, {}, kKind, WorkingAccess::kRead).is_open() || c.bytes.empty());
        fs::remove(at_);
    }
    // A lock file of another user's beside what it guards: the same.
    const fs::path settings = tmp_ / "config.json";
    const fs::path lock = tmp_ / "config.json.lock";
    write(settings, "{}");
    write(lock, "");
    owned(lock, 4242, 0600);
    auto locked = qv::files::lock_file(lock, settings);
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error().to_string(),
              lock.string() + " belongs to uid 4242, who may not write " + settings.string());
    // The database's own user's (root's here), open to all: narrowed, used.
    write(at_, kMagic);
    owned(at_, 0, 0644);
    EXPECT_TRUE(WorkingFile::open(at_, db_, kKind, WorkingAccess::kRead).is_open());
    EXPECT_EQ(mode_of(at_), 0600u);
}

// The last close removes only the very file it opened while that file still
// has its header: not another file renamed over the name, not a file whose
// header was written over, not a file gone to another name.
TEST_F(WorkingFiles, RemovedOnlyWhileThePathNamesTheFileOpened) {
    const fs::path aside = tmp_ / "aside";
    struct Case {
        const char* name;
        std::function<void()> change;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"unchanged", [] {}, true},
        {"another memory renamed over it",
         [&] {
             write(aside, "SQLite format 3 of news-feed");
             fs::rename(aside, at_);
         },
         false},
        {"another file of this system's renamed over it",
         [&] {
             write(aside, kMagic + "another feed");
             fs::rename(aside, at_);
         },
         false},
        {"its header written over", [&] { write(at_, "a user's notes"); }, false},
        {"given a second name", [&] { fs::create_hard_link(at_, aside); }, false},
        {"a link put in its place",
         [&] {
             fs::rename(at_, aside);
             fs::create_symlink(aside, at_);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(at_);
        fs::remove(aside);
        const WorkingFile f = WorkingFile::open(at_, db_, kKind, WorkingAccess::kWriteOrMake);
        ASSERT_TRUE(f.is_open());
        c.change();
        const std::vector<std::string> names = listing(tmp_.path());
        const std::string bytes = fs::is_regular_file(at_) ? read(at_) : std::string();
        EXPECT_EQ(qv::files::remove_working_file(at_, f.fd(), kKind), c.removed);
        if (c.removed) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(at_)));
        } else {
            EXPECT_EQ(listing(tmp_.path()), names);
            if (fs::is_regular_file(at_)) {
                EXPECT_EQ(read(at_), bytes);
            }
        }
    }
}

// A file of a kind's earlier layout, told by its content, is taken for
// writing (its magic written over its first bytes) and refused for reading
// until then; a lock file holds nothing, so a byte in it makes it another's.
TEST_F(WorkingFiles, EarlierLayoutsAndLockFiles) {
    const WorkingKind earlier{qv::files::WorkingContent::kHeader, kMagic, [](int fd, off_t size) {
                                  char c = 0;
                                  return size == 9 && ::pread(fd, &c, 1, 8) == 1 && c == 'E';
                              }};
    write(at_, std::string(8, '\0') + "E");
    EXPECT_EQ(WorkingFile::open(at_, db_, earlier, WorkingAccess::kRead).refusal(), WorkingRefusal::kForeign);
    EXPECT_TRUE(WorkingFile::open(at_, db_, earlier, WorkingAccess::kWrite).is_open());
    EXPECT_EQ(read(at_), kMagic + "E");
    write(at_, std::string(8, '\0') + "F");
    EXPECT_EQ(WorkingFile::open(at_, db_, earlier, WorkingAccess::kWrite).refusal(), WorkingRefusal::kForeign);
    EXPECT_EQ(read(at_), std::string(8, '\0') + "F");

    const fs::path lock = tmp_ / "ref.lock";
    write(lock, "x");
    EXPECT_EQ(WorkingFile::open(lock, {}, qv::files::kLockFile, WorkingAccess::kWriteOrMake).refusal(),
              WorkingRefusal::kForeign);
    EXPECT_EQ(read(lock), "x");
}

}  // namespace

// Working files another user made beside a memory ("-turn", "-feed"), every
// byte of which that user's process holds locked: never taken, so the
// memory's writes go on as without them and never wait on those locks. The
// bound of a write's wait is cut to nothing, so any such wait would fail the
// write; the count of wake-ups shows there was none.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "corelib/sqlite/write_turn.h"
#include "corelib/store/store.h"
#include "corelib/util/files.h"
#include "corelib/util/working_file.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qv;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct RestoreBound {
    ~RestoreBound() { sqlite::set_write_turn_bound_for_tests(-1ms); }
};

TEST(ForeignWorkingFiles, WritesGoOnAsWithoutThemAndNeverWaitOnTheirLocks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    const qv::testing::TempDir tmp("qv-foreign-");
    const fs::path db = tmp / "m.db";
    {
        auto s = store::CausalStore::open(db);
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        testing_rows::exec(*s, "CREATE TABLE t(x)");
    }
    ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
    const RestoreBound restore;
    int64_t rows = 0;
    struct Case {
        std::string suffix;
        std::string bytes;
    };
    // Files with a header first: taking one would wait only within the bound.
    for (const Case& c :
         {Case{"-turn", std::string(files::kTurnMagic) + std::string(8, '\0')},
          Case{"-feed", std::string(files::kFeedMagic) + std::string(8, '\0')}, Case{"-turn", ""}, Case{"-feed", ""}}) {
        SCOPED_TRACE(c.suffix + (c.bytes.empty() ? " empty" : " with its header"));
        const fs::path at = db.string() + c.suffix;
        // Whatever the last close left of this system's files (deleting them loses nothing).
        fs::remove(db.string() + "-turn");
        fs::remove(db.string() + "-feed");
        std::ofstream(at, std::ios::binary) << c.bytes;
        ASSERT_EQ(::chown(at.c_str(), 4242, 4242), 0);
        ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
        const files::Fd theirs(::open(at.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(theirs.fd, 0);
        struct flock all {};
        all.l_type = F_WRLCK;
        all.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(theirs.fd, F_OFD_SETLK, &all), 0);

        sqlite::set_write_turn_bound_for_tests(0ms);
        {
            auto s = store::CausalStore::open(db);
            ASSERT_TRUE(s.ok()) << s.error().to_string();
            const uint64_t woken = sqlite::write_wait_wakeups_for_tests();
            testing_rows::exec(*s, "INSERT INTO t VALUES ('a secret')");
            EXPECT_EQ(sqlite::write_wait_wakeups_for_tests(), woken);
            EXPECT_EQ(testing_rows::scalar(*s, "SELECT count(*) FROM t"), ++rows);
        }
        sqlite::set_write_turn_bound_for_tests(-1ms);
        EXPECT_EQ(read(at), c.bytes);
        struct stat st {};
        ASSERT_EQ(::stat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_mode & 0777, 0666u);
        fs::remove(at);
    }
}

// In a folder both may write, another user renames a file of its own (with
// the feed's header, open to all) over the feed of an open memory: the
// memory's next commits never reach it.
TEST(ForeignWorkingFiles, AFileRenamedOverTheFeedOfAnOpenMemoryReceivesNoneOfItsCommits) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    const qv::testing::TempDir tmp("qv-foreign-");
    const fs::path db = tmp / "m.db";
    const fs::path feed = db.string() + "-feed";
    auto s = store::CausalStore::open(db);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
    testing_rows::exec(*s, "CREATE TABLE t(x); INSERT INTO t VALUES ('first')");
    ASSERT_TRUE(fs::exists(feed));

    const std::string header = std::string(files::kFeedMagic) + std::string(8, '\0');
    const fs::path theirs = tmp / "theirs";
    std::ofstream(theirs, std::ios::binary) << header;
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
    fs::rename(theirs, feed);

    testing_rows::exec(*s, "INSERT INTO t VALUES ('a secret')");
    EXPECT_EQ(testing_rows::scalar(*s, "SELECT count(*) FROM t"), 2);
    EXPECT_EQ(read(feed), header);
}

}  // namespace

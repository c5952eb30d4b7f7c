// A backup of a store that other connections write while it is copied holds
// the one content the copy began with, in one pass over its pages.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/file_copies.h"
#include "corelib/store/store.h"
#include "corelib/util/files.h"
#include "corelib/util/test_steps.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

// Enough rows of 2 KB texts for several steps of the copy.
constexpr int kRows = 3000;
// Steps of the copy at which another connection commits a row.
constexpr int kWritingSteps = 3;

// A failed query is reported and yields -1, which no count expected here can equal.
int64_t query(sqlite::Connection& conn, std::string_view sql) {
    auto v = conn.query_int64(sql);
    EXPECT_TRUE(v.ok()) << v.error().to_string();
    return v.ok() ? *v : -1;
}

// Gives both ways of making a backup one signature, so the same test body runs on each; an entry
// ignores the arguments it has no use for.
struct BackupPath {
    const char* name;
    // Copies the store at `db` (open as `store`) to `dest`.
    std::function<Status(const store::CausalStore& store, const fs::path& db, const fs::path& dest)> copy;
};

const BackupPath kPaths[] = {
    {"BackupFile", [](const store::CausalStore&, const fs::path& db,
                      const fs::path& dest) { return store::backup_file(db, dest, "the copy"); }},
    {"BackupTo",
     [](const store::CausalStore& s, const fs::path&, const fs::path& dest) -> Status {
         // The publish callback receives the finished file and moves it to its final name. The
         // rename refuses to replace an existing file, and the path returned is where the backup
         // ended up.
         const store::BackupTarget target{.dir = dest.parent_path(),
                                          .run_name = "backup",
                                          .publish = [dest](const fs::path& whole) -> Result<fs::path> {
                                              QV_CHECK(files::rename_no_replace(whole, dest));
                                              return dest;
                                          },
                                          .shown = dest};
         QV_TRY(named, store::backup_to(s, target));
         (void)named;
         // The name of the backup is dropped, since the table's signature carries only success or
         // failure.
         return Status::Ok();
     }},
};

// Lets GoogleTest show the entry's name in its messages instead of the raw bytes of the struct.
void PrintTo(const BackupPath& p, std::ostream* os) { *os << p.name; }

class BackupSnapshot : public ::testing::TestWithParam<BackupPath> {
protected:
    // The hook refers to local variables of the test body, so it must not outlive the test,
    // however the body ends.
    void TearDown() override { steps::set_hook_for_tests(nullptr); }
};

TEST_P(BackupSnapshot, WritesDuringTheCopyNeitherRestartItNorLandInIt) {
    qv::testing::TempDir dir("qv-backup-");
    const fs::path db = dir / "memory.db";
    const fs::path dest = dir / "copy.db";
    auto s = store::CausalStore::open(db);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto other = store::open_connection(db);
    ASSERT_TRUE(other.ok()) << other.error().to_string();
    // The recursive query counts from 1 to kRows, and printf repeats 'x' 2048 times; the number
    // appended makes each text distinct.
    ASSERT_TRUE(other
                    ->exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})"
                                       " INSERT INTO chunks (id, text, created_at)"
                                       " SELECT 'f' || i, printf('%.2048c', 'x') || i, 1 FROM n",
                                       kRows))
                    .ok());
    const int64_t pages = query(*other, "PRAGMA page_count");
    // Rounds up to whole steps of 256 pages: 1600 pages give 1855 / 256 = 7 steps, the last one
    // partly filled.
    const int64_t page_steps = (pages + 255) / 256;
    // At least five steps are needed, which means four marks or more: three with a commit and at
    // least one after them.
    ASSERT_GT(page_steps, kWritingSteps + 1) << "the store is too small to be copied in several steps";

    int steps_reached = 0;
    steps::set_hook_for_tests([&](std::string_view step) {
        if (step != store::kStepBackupPages) return;
        // The count goes up before this check, so it covers the marks after the last write too. A
        // copy that started over after a commit would pass extra marks and break the count
        // expected below.
        if (++steps_reached > kWritingSteps) return;
        // The insert commits on its own while the copy is under way, so it also shows that the
        // copy does not block writers.
        EXPECT_TRUE(other
                        ->exec(fmt::format("INSERT INTO chunks (id, text, created_at)"
                                           " VALUES ('late{}', 'written during the copy', 1)",
                                           steps_reached))
                        .ok());
    });
    const Status copied = GetParam().copy(*s, db, dest);
    steps::set_hook_for_tests(nullptr);
    ASSERT_TRUE(copied.ok()) << copied.error().to_string();

    // Every step but the last ends at the step mark: one pass, no restart.
    EXPECT_EQ(steps_reached, page_steps - 1);
    auto backup = store::open_plain_connection(dest);
    ASSERT_TRUE(backup.ok()) << backup.error().to_string();
    EXPECT_EQ(query(*backup, "SELECT COUNT(*) FROM chunks"), kRows);
    EXPECT_EQ(query(*backup, "SELECT COUNT(*) FROM chunks WHERE id LIKE 'late%'"), 0);
    // The source does hold the late rows, so their absence from the backup is not due to writes
    // that never happened.
    EXPECT_EQ(query(*other, "SELECT COUNT(*) FROM chunks"), kRows + kWritingSteps);
}

INSTANTIATE_TEST_SUITE_P(Paths, BackupSnapshot, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

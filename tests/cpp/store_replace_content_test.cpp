#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corelib/sqlite/file_name.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/file_copies.h"
#include "corelib/util/files.h"
#include "corelib/util/run_claim.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::sqlite::Connection;
using qv::sqlite::FileName;

Connection open_db(const fs::path& path) {
    auto name = FileName::of(path);
    EXPECT_TRUE(name.ok());
    auto conn = Connection::open(*name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(conn.ok());
    return std::move(*conn);
}

// A database whose table `t` (AUTOINCREMENT) holds the rows `kept` after
// rows up to `handed_out` were inserted; `extra` adds a second such table.
void make_db(const fs::path& path, const char* journal, int handed_out, const std::vector<int>& kept,
             bool extra = false) {
    Connection c = open_db(path);
    ASSERT_TRUE(c.exec(std::string("PRAGMA journal_mode = ") + journal).ok());
    ASSERT_TRUE(c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)").ok());
    for (int id = 1; id <= handed_out; ++id) {
        ASSERT_TRUE(c.exec("INSERT INTO t (v) VALUES ('" + path.filename().string() + "')").ok());
    }
    std::string keep = "DELETE FROM t WHERE id NOT IN (0";
    for (int id : kept) keep += "," + std::to_string(id);
    ASSERT_TRUE(c.exec(keep + ")").ok());
    if (extra) {
        ASSERT_TRUE(c.exec("CREATE TABLE u (id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO u DEFAULT VALUES").ok());
    }
}

struct Content {
    std::vector<std::string> rows;  // "id:v"
    std::vector<std::string> seqs;  // "name:seq"
    bool operator==(const Content&) const = default;
};

Content content(const fs::path& path) {
    Connection c = open_db(path);
    Content out;
    auto rows = c.prepare("SELECT id || ':' || v FROM t ORDER BY id");
    EXPECT_TRUE(rows.ok());
    while (*rows->step()) out.rows.push_back(rows->column_text(0));
    auto seqs = c.prepare("SELECT name || ':' || seq FROM sqlite_sequence ORDER BY name");
    EXPECT_TRUE(seqs.ok());
    while (*seqs->step()) out.seqs.push_back(seqs->column_text(0));
    return out;
}

// A backup written beside its name and renamed to it once whole.
qv::store::BackupTarget backup_at(const fs::path& backup) {
    return qv::store::BackupTarget{.dir = backup.parent_path(),
                                   .run_name = "backup",
                                   .publish = [backup](const fs::path& whole) -> qv::Result<fs::path> {
                                       QV_CHECK(qv::files::rename_no_replace(whole, backup));
                                       return backup;
                                   },
                                   .shown = backup};
}

// replace_content from `scratch`, claimed and opened as a run holds the
// file it built; the claim removes it afterwards.
qv::Result<std::optional<fs::path>> replace_from(const fs::path& scratch, const fs::path& target,
                                                 const qv::store::BackupTarget* backup) {
    QV_TRY(claim, qv::files::claim_file(scratch));
    QV_TRY(built, qv::store::open_existing(scratch));
    return qv::store::replace_content(*claim, built, target, backup);
}

// The new content goes in whole, the replaced one to the backup, and no id
// the target handed out is handed out again, whatever mode the target is in.
TEST(ReplaceContent, KeepsTheReplacedContentAndTheIdsItHandedOut) {
    struct Case {
        const char* name;
        std::optional<const char*> target_journal;  // none: no target file
        int target_handed_out;
        int scratch_handed_out;
        bool target_extra_table;
        Content after;
    };
    const Case cases[] = {
        {"wal target ahead", "WAL", 5, 2, false, {{"1:scratch.db", "2:scratch.db"}, {"t:5"}}},
        {"rollback target ahead", "DELETE", 5, 2, false, {{"1:scratch.db", "2:scratch.db"}, {"t:5"}}},
        {"scratch ahead", "WAL", 3, 9, false, {{"1:scratch.db", "2:scratch.db"}, {"t:9"}}},
        {"a table the new content lacks", "WAL", 5, 2, true, {{"1:scratch.db", "2:scratch.db"}, {"t:5"}}},
        {"no target", std::nullopt, 0, 2, false, {{"1:scratch.db", "2:scratch.db"}, {"t:2"}}},
    };
    for (const Case& c : cases) {
        qv::testing::TempDir dir("qv-replace-");
        const fs::path target = dir.path() / "target.db";
        const fs::path scratch = dir.path() / "scratch.db";
        const fs::path backup = dir.path() / "backup.db";
        make_db(scratch, "WAL", c.scratch_handed_out, {1, 2});
        std::optional<Content> before;
        if (c.target_journal) {
            make_db(target, *c.target_journal, c.target_handed_out, {1, 2, 3}, c.target_extra_table);
            before = content(target);
        }
        const qv::store::BackupTarget to_backup = backup_at(backup);
        auto done = replace_from(scratch, target, before ? &to_backup : nullptr);
        ASSERT_TRUE(done.ok()) << c.name << ": " << done.error().to_string();
        EXPECT_EQ(*done, before ? std::optional<fs::path>(backup) : std::nullopt) << c.name;
        EXPECT_EQ(content(target), c.after) << c.name;
        if (before) {
            EXPECT_EQ(content(backup), *before) << c.name;
        }
        // The next id is past every id the target had handed out.
        Connection t = open_db(target);
        ASSERT_TRUE(t.exec("INSERT INTO t (v) VALUES ('new')").ok());
        EXPECT_EQ(t.last_insert_rowid(), std::max(c.target_handed_out, c.scratch_handed_out) + 1) << c.name;
    }
}

// A backup that cannot be written stops the replacement: the target keeps
// its content and nothing of the backup is left.
TEST(ReplaceContent, ABackupThatCannotBeWrittenChangesNothing) {
    qv::testing::TempDir dir("qv-replace-");
    const fs::path target = dir.path() / "target.db";
    const fs::path scratch = dir.path() / "scratch.db";
    make_db(scratch, "WAL", 2, {1, 2});
    make_db(target, "WAL", 5, {1, 2, 3});
    const Content before = content(target);
    const fs::path backup = dir.path() / "missing" / "backup.db";
    const qv::store::BackupTarget to_backup = backup_at(backup);
    auto done = replace_from(scratch, target, &to_backup);
    ASSERT_FALSE(done.ok());
    EXPECT_TRUE(done.error().to_string().starts_with("could not write " + backup.string() + ": "))
        << done.error().to_string();
    EXPECT_EQ(content(target), before);
    EXPECT_EQ(qv::testing::listing(dir.path()), (std::vector<std::string>{"target.db"}));
}

}  // namespace

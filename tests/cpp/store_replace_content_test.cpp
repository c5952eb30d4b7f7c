#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/sqlite/commit_feed.h"
#include "corelib/sqlite/file_name.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/sqlite/wal_batch_vfs.h"
#include "corelib/store/file_copies.h"
#include "corelib/util/files.h"
#include "corelib/util/run_claim.h"
#include "corelib/util/test_steps.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::sqlite::Connection;
using qv::sqlite::FileName;

// `vfs`: SQLite's own file layer when null.
Connection open_db(const fs::path& path, const char* vfs = nullptr) {
    auto name = FileName::of(path);
    EXPECT_TRUE(name.ok());
    auto conn = Connection::open(*name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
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

// The bytes of the database at `path` as a fresh connection reads them
// (its log's committed frames included).
std::vector<unsigned char> serialized(const fs::path& path) {
    Connection c = open_db(path);
    sqlite3_int64 size = 0;
    unsigned char* image = sqlite3_serialize(c.raw(), "main", &size, 0);
    EXPECT_NE(image, nullptr);
    std::vector<unsigned char> out(image, image + size);
    sqlite3_free(image);
    return out;
}

std::vector<unsigned char> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Folds every frame of the log of the database at `path` into the file (a
// passive checkpoint with no reader in the log): the next writer with no
// reader in the log begins it again.
void fold_log(const fs::path& path) {
    Connection c = open_db(path);
    ASSERT_TRUE(c.exec("PRAGMA wal_checkpoint(PASSIVE)").ok());
}

// The frames the log of the database at `path` has grown by so far, read
// from its length: folding them would let the next writer begin it again.
int64_t log_length_in_frames(const fs::path& path) {
    fs::path wal = path;
    wal += "-wal";
    std::error_code ec;
    const auto bytes = static_cast<int64_t>(fs::file_size(wal, ec));
    return ec || bytes < 32 ? 0 : (bytes - 32) / (24 + 4096);
}

// Stands among a case's statements for a fold of the whole log into the file.
constexpr const char* kFoldLog = "fold the log";

// When writes reach the target while it is being replaced: while its backup
// is copied, or once the backup caught up ahead of the write lock and before
// the lock is asked for.
enum class When { DuringCopy, BeforeLock };

struct Writes {
    When when;
    std::vector<std::string> statements;
};

// Writes made while the backup is copied are caught up before the write
// lock; under the lock only the writes made after that catch-up are read,
// by the log's frames they wrote. When the log began again in between (a
// writer restarts a log folded whole into the file), the frames of the new
// log tell what changed if the commit feed shows the restart came right
// after the state the backup holds (the writers are this system's);
// otherwise (another program's writer, a commit before the restart, or a
// restart during the copy itself) the catch-up on that side compares the
// whole content. Whatever the case,
// the backup is the content it replaces byte for byte and row for row.
TEST(ReplaceContent, TheBackupCatchesUpByWhatWasWrittenSinceItsCopy) {
    // Rows added, changed and removed, in several commits: the first page
    // (the file's size, its free pages) among the pages written.
    const std::vector<std::string> mixed = {"INSERT INTO t (v) VALUES ('added')",
                                            "UPDATE t SET v = 'changed' WHERE id IN (7, 1500, 2999)",
                                            "DELETE FROM t WHERE id BETWEEN 100 AND 160"};
    // The first page is not written: the backup's own (an online backup
    // stamps its change counter there) must give way to the live one.
    const std::vector<std::string> in_place = {"UPDATE t SET v = lower(v) WHERE id = 7"};
    // A commit, then every frame folded into the file, then more commits:
    // the log begins again after a commit its new frames do not hold.
    const std::vector<std::string> folded_between = {"INSERT INTO t (v) VALUES ('added')", kFoldLog,
                                                     "UPDATE t SET v = 'changed' WHERE id IN (7, 1500, 2999)"};
    // Whose writer: this system's (through its file layer, so its commits
    // and the log's restarts are in the commit feed) or another program's.
    enum class Writer { ThisSystem, OtherProgram };
    struct Case {
        const char* name;
        Writer writer;
        std::vector<Writes> writes;
        bool log_folded_before;  // every frame in the file before the copy: the next writer restarts the log
        uint64_t whole_reads_ahead;
        uint64_t whole_reads_under_lock;
        int64_t handed_out;  // by the target once the writes are made
    };
    const Writer ours = Writer::ThisSystem;
    const Writer other = Writer::OtherProgram;
    const Case cases[] = {
        {"during the copy", ours, {{When::DuringCopy, mixed}}, false, 0, 0, 3001},
        {"one row changed in place during the copy", ours, {{When::DuringCopy, in_place}}, false, 0, 0, 3000},
        {"before the lock", ours, {{When::BeforeLock, mixed}}, false, 0, 0, 3001},
        {"during the copy and after it",
         ours,
         {{When::DuringCopy, mixed}, {When::BeforeLock, in_place}},
         false,
         0,
         0,
         3001},
        {"another program, before the lock", other, {{When::BeforeLock, mixed}}, false, 0, 0, 3001},
        // The copy's first page cannot be read as of its state from a log
        // begun again since: the round ahead of the lock reads whole.
        {"log begun again during the copy", ours, {{When::DuringCopy, mixed}}, true, 1, 0, 3001},
        {"log begun again before the lock", ours, {{When::BeforeLock, mixed}}, true, 0, 0, 3001},
        {"log begun again after a commit, before the lock",
         ours,
         {{When::BeforeLock, folded_between}},
         false,
         0,
         1,
         3001},
        {"another program begins the log again during the copy", other, {{When::DuringCopy, mixed}}, true, 1, 0, 3001},
        {"another program begins the log again before the lock", other, {{When::BeforeLock, mixed}}, true, 0, 1, 3001},
    };
    for (const Case& c : cases) {
        qv::testing::TempDir dir("qv-replace-");
        const fs::path target = dir.path() / "target.db";
        const fs::path scratch = dir.path() / "scratch.db";
        const fs::path backup = dir.path() / "backup.db";
        make_db(scratch, "WAL", 2, {1, 2});
        Connection writer =
            c.writer == Writer::ThisSystem ? open_db(target, qv::sqlite::wal_batch_vfs_name()) : open_db(target);
        ASSERT_TRUE(writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0").ok());
        ASSERT_TRUE(writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)").ok());
        // Some thousand pages: the copy takes several steps.
        ASSERT_TRUE(writer
                        .exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                              "INSERT INTO t (v) SELECT hex(randomblob(900)) FROM n")
                        .ok());
        if (c.log_folded_before) fold_log(target);
        const int64_t pages_before = static_cast<int64_t>(serialized(target).size() / 4096);

        // The log's frames each side's writes appended: read from the
        // states this system's writer committed (a log begun again counts
        // from its start), else from the log's length (a log begun again is
        // not counted: its frames are read whole).
        int64_t frames[2] = {0, 0};
        int writes_made = 0;
        std::optional<bool> backup_was_live;
        std::optional<Content> live_at_install;
        auto write = [&](When when) {
            for (const Writes& w : c.writes) {
                if (w.when != when) continue;
                const int64_t length = log_length_in_frames(target);
                const auto state = qv::sqlite::committed_state(writer);
                for (const std::string& statement : w.statements) {
                    if (statement == kFoldLog) {
                        fold_log(target);
                        continue;
                    }
                    ASSERT_TRUE(writer.exec(statement).ok()) << statement;
                }
                const auto now = qv::sqlite::committed_state(writer);
                if (c.writer == Writer::ThisSystem) {
                    ASSERT_TRUE(state && now) << c.name;
                    frames[static_cast<int>(when)] += now->frames() - (state->same_log(*now) ? state->frames() : 0);
                } else {
                    frames[static_cast<int>(when)] += log_length_in_frames(target) - length;
                }
                ++writes_made;
            }
        };
        bool copying = false;
        qv::steps::set_hook_for_tests([&](std::string_view step) {
            if (step == qv::store::kStepBackupPages && !copying) {
                copying = true;
                write(When::DuringCopy);
            } else if (step == qv::store::kStepBackupCaughtUp) {
                write(When::BeforeLock);
            } else if (step == qv::store::kStepBackupNamed) {
                backup_was_live = file_bytes(backup) == serialized(target);
                live_at_install = content(target);
            }
        });
        const qv::store::BackupCatchUps counts_before = qv::store::backup_catch_up_counts();
        const qv::store::BackupTarget to_backup = backup_at(backup);
        auto done = replace_from(scratch, target, &to_backup);
        qv::steps::set_hook_for_tests(nullptr);
        ASSERT_TRUE(done.ok()) << c.name << ": " << done.error().to_string();
        const qv::store::BackupCatchUps counts_after = qv::store::backup_catch_up_counts();

        ASSERT_EQ(writes_made, static_cast<int>(c.writes.size())) << c.name;
        EXPECT_EQ(backup_was_live, std::optional<bool>(true)) << c.name;
        EXPECT_EQ(content(backup), live_at_install) << c.name;
        using Counts = qv::store::BackupCatchUp;
        const auto since = [](const Counts& after, const Counts& before) {
            return Counts{after.frames_read - before.frames_read, after.pages_written - before.pages_written,
                          after.whole_reads - before.whole_reads};
        };
        const Counts ahead = since(counts_after.ahead, counts_before.ahead);
        const Counts under_lock = since(counts_after.under_lock, counts_before.under_lock);
        EXPECT_EQ(ahead.whole_reads, c.whole_reads_ahead) << c.name;
        EXPECT_EQ(under_lock.whole_reads, c.whole_reads_under_lock) << c.name;
        // What a whole read covers is not also read by frames.
        const int64_t during_copy = c.whole_reads_ahead > 0 ? 0 : frames[static_cast<int>(When::DuringCopy)];
        const int64_t before_lock = c.whole_reads_under_lock > 0 ? 0 : frames[static_cast<int>(When::BeforeLock)];
        ASSERT_LT(during_copy + before_lock, pages_before / 10) << c.name;
        EXPECT_EQ(ahead.frames_read, static_cast<uint64_t>(during_copy)) << c.name;
        EXPECT_EQ(under_lock.frames_read, static_cast<uint64_t>(before_lock)) << c.name;
        EXPECT_EQ(content(target), (Content{{"1:scratch.db", "2:scratch.db"}, {"t:" + std::to_string(c.handed_out)}}))
            << c.name;
    }
}

}  // namespace

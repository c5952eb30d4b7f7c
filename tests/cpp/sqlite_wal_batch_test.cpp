#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <random>
#include <string>

#include "corelib/sqlite/sqlite.h"
#include "corelib/sqlite/wal_batch_vfs.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using qv::sqlite::Connection;

struct Dir {
    qv::testing::TempDir tmp{"qv-walbatch-"};
    const std::filesystem::path& path = tmp.path();
    std::string db() const { return (path / "t.db").string(); }
};

// A connection in WAL mode that never checkpoints on its own, so the log
// keeps every frame; `batched` picks the gathering VFS.
Connection open(const std::string& path, bool batched) {
    auto c = Connection::open(qv::sqlite::FileName::of(path).value(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              batched ? qv::sqlite::wal_batch_vfs_name() : nullptr);
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    Connection conn = std::move(c).value();
    EXPECT_TRUE(conn.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0").ok());
    EXPECT_TRUE(conn.busy_timeout(2000).ok());
    return conn;
}

int64_t scalar(Connection& c, const std::string& sql) {
    auto v = c.query_int64(sql);
    EXPECT_TRUE(v.ok()) << v.error().to_string() << " in " << sql;
    return v.ok() ? *v : -1;
}

std::string text_of(Connection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.ok());
    auto row = st->step();
    EXPECT_TRUE(row.ok() && *row);
    return st->column_text(0);
}

void exec(Connection& c, const std::string& sql) {
    auto st = c.exec(sql);
    ASSERT_TRUE(st.ok()) << st.error().to_string() << " in " << sql;
}

TEST(WalBatchVfs, CommitsAreInTheLogForAnyReader) {
    Dir dir;
    Connection writer = open(dir.db(), true);
    exec(writer, "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL); CREATE INDEX t_v ON t(v)");
    Connection plain = open(dir.db(), false);
    for (int i = 0; i < 200; ++i) {
        exec(writer, fmt::format("INSERT INTO t (v) VALUES (printf('%.*c', {}, 'x') || '{}')", 50 + i * 37 % 3000, i));
        // Every commit is visible at once to a connection of the default
        // VFS, which reads the log through its own file handle.
        ASSERT_EQ(scalar(plain, "SELECT COUNT(*) FROM t"), i + 1);
    }
    EXPECT_EQ(text_of(plain, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scalar(plain, "SELECT SUM(length(v)) FROM t"), scalar(writer, "SELECT SUM(length(v)) FROM t"));
}

// Copies the database and its log (not the shared index) and opens the copy
// with the default VFS: SQLite rebuilds the index from the log, checking
// every frame's checksum, as after a crash. The copy holds what a crash at
// this moment would keep.
Connection recovered_copy(const Dir& dir) {
    const auto copy = dir.path / "copy.db";
    for (const char* side : {"", "-wal"}) {
        std::filesystem::copy_file(dir.db() + side, copy.string() + side,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::remove(copy.string() + "-shm");
    return open(copy.string(), false);
}

TEST(WalBatchVfs, LogBytesSurviveACrashAfterEveryKindOfTransaction) {
    // A page cache of 8 pages makes the big transactions spill frames into
    // the log before they commit, rewrite spilled pages in place and roll
    // back spilled frames.
    struct Case {
        const char* name;
        std::vector<std::string> statements;
        int64_t rows;   // rows of t afterwards
        int64_t bytes;  // SUM(length(v)) afterwards
    };
    const std::string big = "INSERT INTO t (v) SELECT printf('%.*c', 3000, 'b') FROM n";
    const Case cases[] = {
        {"small commits", {"INSERT INTO t (v) VALUES ('a')", "INSERT INTO t (v) VALUES ('bb')"}, 2, 3},
        {"spilled commit", {"BEGIN", big, "COMMIT"}, 200, 600000},
        {"spilled rollback, then a commit", {"BEGIN", big, "ROLLBACK", "INSERT INTO t (v) VALUES ('c')"}, 1, 1},
        {"pages written again after spilling",
         {"BEGIN", big, "UPDATE t SET v = v || 'x'", "DELETE FROM t WHERE k % 3 = 0", "COMMIT"},
         134,
         402134},
        {"savepoint rolled back inside a spilled transaction",
         {"BEGIN", big, "SAVEPOINT s", big, "UPDATE t SET v = 'y'", "ROLLBACK TO s", "RELEASE s", "COMMIT"},
         200,
         600000},
        {"a commit larger than what is gathered at once",
         {"BEGIN", "INSERT INTO t (v) SELECT printf('%.*c', 100000, 'z') FROM n", "COMMIT"},
         200,
         20000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dir dir;
        Connection w = open(dir.db(), true);
        exec(w,
             "PRAGMA cache_size=8; CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL); CREATE INDEX t_v ON t(v);"
             "CREATE TABLE n (i INTEGER); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200)"
             " INSERT INTO n SELECT i FROM c");
        for (const auto& sql : c.statements) exec(w, sql);
        EXPECT_EQ(scalar(w, "SELECT COUNT(*) FROM t"), c.rows);
        Connection plain = open(dir.db(), false);
        EXPECT_EQ(scalar(plain, "SELECT COUNT(*) FROM t"), c.rows);
        EXPECT_EQ(scalar(plain, "SELECT COALESCE(SUM(length(v)), 0) FROM t"), c.bytes);
        Connection copy = recovered_copy(dir);
        EXPECT_EQ(scalar(copy, "SELECT COUNT(*) FROM t"), c.rows);
        EXPECT_EQ(scalar(copy, "SELECT COALESCE(SUM(length(v)), 0) FROM t"), c.bytes);
        EXPECT_EQ(text_of(copy, "PRAGMA integrity_check"), "ok");
    }
}

TEST(WalBatchVfs, FramesOfARolledBackTransactionNeverOverwriteAnotherWritersCommit) {
    Dir dir;
    Connection a = open(dir.db(), true);
    exec(a, "PRAGMA cache_size=8; CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    Connection b = open(dir.db(), true);
    // a spills frames past the log's end and rolls back; b then commits in
    // the same place, and a commits after b.
    exec(a,
         "BEGIN; INSERT INTO t (v) WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300)"
         " SELECT printf('%.*c', 2000, 'a') FROM c; ROLLBACK");
    exec(b, "INSERT INTO t (v) VALUES ('from b')");
    EXPECT_EQ(scalar(a, "SELECT COUNT(*) FROM t"), 1);
    exec(a, "INSERT INTO t (v) VALUES ('from a')");
    Connection copy = recovered_copy(dir);
    EXPECT_EQ(text_of(copy, "SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY k)"), "from b,from a");
    EXPECT_EQ(text_of(copy, "PRAGMA integrity_check"), "ok");
}

}  // namespace

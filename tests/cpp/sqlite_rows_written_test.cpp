// The rows two states of a database may differ by, told from the pages the
// commits between them wrote: every row that was inserted, changed or
// deleted lies in a span, a span lists exactly the rows the later state
// holds in its range, and the rows of a span no commit wrote are as they
// were. Checked against the rows themselves, read through SQL in both states,
// after edits of every kind another program makes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "corelib/sqlite/commit_feed.h"
#include "corelib/sqlite/rows_written.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/sqlite/table_leaves.h"
#include "corelib/sqlite/wal_batch_vfs.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using qv::sqlite::Connection;
using qv::sqlite::RowSpan;
using qv::sqlite::StateId;

using Rows = std::map<int64_t, std::string>;

Connection open_vfs(const std::string& path, int page_size = 4096) {
    auto c = Connection::open(qv::sqlite::FileName::of(path).value(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              qv::sqlite::wal_batch_vfs_name());
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    Connection conn = std::move(c).value();
    EXPECT_TRUE(
        conn.exec(fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0", page_size))
            .ok());
    return conn;
}

// Another program: SQLite's own VFS, no commit feed, no checkpoints of its own.
struct Plain {
    sqlite3* db = nullptr;
    explicit Plain(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        exec("PRAGMA wal_autocheckpoint=0");
    }
    ~Plain() { sqlite3_close(db); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "") << " in " << sql;
        sqlite3_free(err);
    }
};

struct Db {
    explicit Db(int page_size = 4096) : page_size(page_size) {}
    int page_size;
    qv::testing::TempDir tmp{"qv-rows-"};
    std::string path = (tmp.path() / "t.db").string();
    Connection reader = [this] {
        Connection c = open_vfs(path, page_size);
        EXPECT_TRUE(c.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT);"
                           "CREATE TABLE other (k INTEGER PRIMARY KEY, v TEXT);"
                           "CREATE INDEX t_v ON t(v)")
                        .ok());
        return c;
    }();
    Plain writer{path};
};

// Begins a read transaction of `c`: the rows of t and the state it reads.
std::pair<Rows, StateId> begin_reading(Connection& c) {
    EXPECT_TRUE(c.exec("BEGIN").ok());
    Rows rows;
    auto stmt = c.prepare("SELECT k, v FROM t");
    EXPECT_TRUE(stmt.ok());
    while (stmt->step().value_or(false)) rows[stmt->column_int64(0)] = stmt->column_text(1);
    auto s = qv::sqlite::snapshot_state(c);
    EXPECT_TRUE(s.has_value());
    return {rows, s.value_or(StateId{})};
}

// The rows of t and the state, in one read transaction of `c`.
std::pair<Rows, StateId> read_state(Connection& c) {
    auto read = begin_reading(c);
    EXPECT_TRUE(c.exec("COMMIT").ok());
    return read;
}

// rows_written_since for t between `from` and the state `c` reads now,
// with the rows of that state.
std::optional<std::vector<RowSpan>> spans_since(Connection& c, const StateId& from, Rows& now) {
    StateId to;
    std::tie(now, to) = begin_reading(c);
    const std::string_view tables[] = {"t"};
    auto found = qv::sqlite::rows_written_since(c, from, to, tables);
    EXPECT_TRUE(found.ok()) << found.error().to_string();
    EXPECT_TRUE(c.exec("COMMIT").ok());
    if (!found.ok() || !*found) return std::nullopt;
    return (**found)[0];
}

// Checks the contract of `spans` for the rows before and after; returns
// how many rows the written spans hold.
size_t check_spans(const std::vector<RowSpan>& spans, const Rows& before, const Rows& after) {
    auto span_of = [&](int64_t k) -> const RowSpan* {
        for (const auto& s : spans)
            if (k >= s.lo && k <= s.hi) return &s;
        return nullptr;
    };
    std::map<int64_t, bool> keys;
    for (const auto& [k, v] : before) keys[k] = true;
    for (const auto& [k, v] : after) keys[k] = true;
    for (const auto& [k, unused] : keys) {
        const auto b = before.find(k);
        const auto a = after.find(k);
        const bool same = b != before.end() && a != after.end() && b->second == a->second;
        if (!same) {
            const RowSpan* s = span_of(k);
            EXPECT_NE(s, nullptr) << "row " << k << " changed outside every span";
            if (s && a != after.end()) {
                EXPECT_TRUE(s->written) << "row " << k << " changed in a span not written";
            }
        }
    }
    size_t written_rows = 0;
    for (const auto& s : spans) {
        EXPECT_LE(s.lo, s.hi);
        std::vector<int64_t> present;
        for (auto it = after.lower_bound(s.lo); it != after.end() && it->first <= s.hi; ++it)
            present.push_back(it->first);
        EXPECT_EQ(s.rows, present) << "span [" << s.lo << ", " << s.hi << "]";
        if (s.written) written_rows += s.rows.size();
    }
    return written_rows;
}

std::string text_of_length(size_t n, char c) { return std::string(n, c); }

struct Edit {
    const char* name;
    std::string sql;
    bool tells;                // the pages can tell
    size_t most_written_rows;  // the rows written spans hold at most
};

// 600 rows of 40 bytes: leaves of about 80 rows under one interior root.
void seed(Db& db) {
    db.writer.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)"
        " INSERT INTO t (k, v) SELECT i * 10, printf('%040d', i) FROM n;"
        "INSERT INTO other (v) VALUES ('noise')");
}

// An edit of each kind another program makes to t, whose pages can tell.
const std::vector<Edit>& edits_of_every_kind() {
    static const std::vector<Edit> edits = {
        {"a row's value in place, same length", "UPDATE t SET v = printf('%040d', -7) WHERE k = 2000", true, 100},
        {"a row's value longer", "UPDATE t SET v = printf('%080d', 1) WHERE k = 3000", true, 300},
        {"a row deleted", "DELETE FROM t WHERE k = 1500", true, 100},
        {"a row's key changed", "UPDATE t SET k = 1505 WHERE k = 1510", true, 200},
        {"a leaf's worth of rows deleted", "DELETE FROM t WHERE k BETWEEN 2000 AND 3500", true, 200},
        {"rows appended past a split", "INSERT INTO t (k, v) SELECT k + 100000, v FROM t WHERE k <= 1500", true, 400},
        {"rows inserted between others", "INSERT INTO t (k, v) SELECT k + 5, v FROM t WHERE k BETWEEN 100 AND 900",
         true, 400},
        {"only another table", "INSERT INTO other (v) VALUES ('more noise')", true, 0},
        {"a value spilling to overflow pages", "UPDATE t SET v = '" + text_of_length(9000, 'x') + "' WHERE k = 40",
         true, 300},
        {"every row deleted", "DELETE FROM t", true, 0},
    };
    return edits;
}

TEST(RowsWritten, SpansHoldEveryRowAnEditChanged) {
    const std::vector<Edit>& edits = edits_of_every_kind();
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        Db db;
        seed(db);
        auto [before, from] = read_state(db.reader);
        db.writer.exec(edit.sql);
        Rows after;
        auto spans = spans_since(db.reader, from, after);
        ASSERT_EQ(spans.has_value(), edit.tells);
        if (!spans) continue;
        EXPECT_LE(check_spans(*spans, before, after), edit.most_written_rows);
    }
}

// In pages of 512 bytes a table of 20,000 rows is four levels deep: rows
// deleted, inserted and changed by the thousand rebalance pages above the
// leaves, whose written pages the spans follow down to the leaves.
TEST(RowsWritten, DeepTreesRebalancedStayWithinTheSpans) {
    const Edit edits[] = {
        {"a subtree's rows deleted", "DELETE FROM t WHERE k BETWEEN 20000 AND 90000", true, 400},
        {"every other row deleted", "DELETE FROM t WHERE k % 20 = 0", true, 20000},
        {"rows made long", "UPDATE t SET v = printf('%0300d', k) WHERE k BETWEEN 50000 AND 60000", true, 3000},
        {"rows inserted in a gap", "INSERT INTO t (k, v) SELECT k + 3, v FROM t WHERE k BETWEEN 100000 AND 130000",
         true, 8000},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        Db db(512);
        db.writer.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
            " INSERT INTO t (k, v) SELECT i * 10, printf('%020d', i) FROM n");
        auto [before, from] = read_state(db.reader);
        db.writer.exec(edit.sql);
        Rows after;
        auto spans = spans_since(db.reader, from, after);
        ASSERT_EQ(spans.has_value(), edit.tells);
        if (spans) {
            EXPECT_LE(check_spans(*spans, before, after), edit.most_written_rows);
        }
    }
}

// A long value's end rewritten to the same length changes its overflow
// pages alone: no leaf tells which row, so the pages cannot tell.
TEST(RowsWritten, AnOverflowPageWrittenAloneCannotBePlaced) {
    Db db;
    seed(db);
    db.writer.exec("UPDATE t SET v = '" + text_of_length(9000, 'x') + "' WHERE k = 40");
    auto [before, from] = read_state(db.reader);
    db.writer.exec("UPDATE t SET v = '" + text_of_length(8999, 'x') + "y' WHERE k = 40");
    Rows after;
    auto spans = spans_since(db.reader, from, after);
    if (spans) {
        // SQLite wrote the leaf too: the spans must still hold the row.
        check_spans(*spans, before, after);
    }
}

// Random commits of every kind, checked one by one and across several; in
// pages of 512 bytes the tables are three levels deep and most values spill
// onto overflow pages.
class RowsWrittenRandom : public ::testing::TestWithParam<int> {};

TEST_P(RowsWrittenRandom, CommitsStayWithinTheSpans) {
    Db db(GetParam());
    seed(db);
    std::mt19937 rng(85);
    auto [start_rows, start] = read_state(db.reader);
    auto rows = start_rows;
    auto at = start;
    int told = 0;  // commits whose pages told
    for (int commit = 0; commit < 120; ++commit) {
        SCOPED_TRACE(fmt::format("commit {}", commit));
        std::string sql = "BEGIN;";
        const int ops = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < ops; ++i) {
            const int64_t k = static_cast<int64_t>(rng() % 8000);
            const size_t length = rng() % 10 == 0 ? 5000 + rng() % 6000 : 1 + rng() % 120;
            switch (rng() % 5) {
                case 0:
                case 1:
                    sql += fmt::format("INSERT OR REPLACE INTO t (k, v) VALUES ({}, '{}');", k,
                                       text_of_length(length, static_cast<char>('a' + rng() % 26)));
                    break;
                case 2: sql += fmt::format("DELETE FROM t WHERE k BETWEEN {} AND {};", k, k + rng() % 200); break;
                case 3:
                    sql += fmt::format("UPDATE t SET v = '{}' WHERE k BETWEEN {} AND {};",
                                       text_of_length(length, static_cast<char>('a' + rng() % 26)), k, k + rng() % 50);
                    break;
                default: sql += "INSERT INTO other (v) VALUES ('noise');"; break;
            }
        }
        db.writer.exec(sql + "COMMIT");
        Rows now;
        if (auto spans = spans_since(db.reader, at, now)) {
            ++told;
            check_spans(*spans, rows, now);
        }
        if (commit % 10 == 9) {
            Rows again;
            if (auto spans = spans_since(db.reader, start, again)) check_spans(*spans, start_rows, again);
        }
        auto [read, state] = read_state(db.reader);
        rows = read;
        at = state;
    }
    // Most commits write leaves and their parents alone.
    EXPECT_GT(told, 90);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, RowsWrittenRandom, ::testing::Values(4096, 512));

// A log begun again after commits since the first state: their frames past
// the new log's are still in the file, told by the old log's salts and
// checksums, and the pages tell; begun again twice, or cut short, the old
// frames are gone or not known to be the last, and they cannot.
TEST(RowsWritten, ALogBegunAgainTellsWhileItsFramesAreInPlace) {
    const struct {
        const char* name;
        std::vector<std::string> writes;
        bool tells;
    } cases[] = {
        {"begun again once",
         {"UPDATE t SET v = 'x' WHERE k = 10", "INSERT INTO t (k, v) VALUES (15, 'y')", "DELETE FROM t WHERE k = 3000",
          "PRAGMA wal_checkpoint(RESTART)", "UPDATE t SET v = 'z' WHERE k = 20"},
         true},
        {"begun again right after the first state",
         {"PRAGMA wal_checkpoint(RESTART)", "UPDATE t SET v = 'z' WHERE k = 20"},
         true},
        {"begun again twice",
         {"UPDATE t SET v = 'x' WHERE k = 10", "PRAGMA wal_checkpoint(RESTART)", "UPDATE t SET v = 'y' WHERE k = 30",
          "PRAGMA wal_checkpoint(RESTART)", "UPDATE t SET v = 'z' WHERE k = 20"},
         false},
        {"cut to nothing",
         {"UPDATE t SET v = 'x' WHERE k = 10", "PRAGMA wal_checkpoint(TRUNCATE)", "UPDATE t SET v = 'z' WHERE k = 20"},
         false},
        // The state's log ran to the end of the file: whether it went on
        // past it is not known.
        {"begun again after the file's longest log",
         {"UPDATE t SET v = printf('%0900d', k)", "UPDATE t SET v = printf('%0800d', k)",
          "PRAGMA wal_checkpoint(RESTART)", "UPDATE t SET v = 'z' WHERE k = 20"},
         false},
        {"written over by a longer log",
         {"UPDATE t SET v = 'x' WHERE k = 10", "PRAGMA wal_checkpoint(RESTART)",
          "UPDATE t SET v = printf('%0100d', k) WHERE k < 3000"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Db db;
        seed(db);
        // A long log before, so that the file holds frames past the state's
        // log; then the state, early in the next one.
        db.writer.exec("UPDATE t SET v = printf('%050d', k)");
        db.writer.exec("UPDATE t SET v = printf('%040d', k)");
        db.writer.exec("PRAGMA wal_checkpoint(RESTART)");
        db.writer.exec("UPDATE t SET v = 'w' WHERE k = 40");
        auto [before, from] = read_state(db.reader);
        for (const auto& w : c.writes) db.writer.exec(w);
        Rows after;
        auto spans = spans_since(db.reader, from, after);
        EXPECT_EQ(spans.has_value(), c.tells);
        if (spans) check_spans(*spans, before, after);
    }
}

// ---- the leaves that differ -------------------------------------------

using qv::sqlite::TableLeaf;
using qv::sqlite::TableLeaves;

// The leaves of t in the state `c` reads now (its rows into `now`), from
// rowid `from` on, at most `most`; with `kept`, the spans of those that
// differ. nullopt when the pages are no b-tree.
std::optional<qv::sqlite::LeavesRead> leaves_of(Connection& c, const TableLeaves* kept, Rows* now = nullptr,
                                                int64_t from = INT64_MIN, size_t most = 0) {
    auto [rows, at] = begin_reading(c);
    if (now) *now = std::move(rows);
    std::optional<qv::sqlite::LeavesRead> out;
    auto page_size = c.query_int64("PRAGMA page_size");
    EXPECT_TRUE(page_size.ok());
    qv::sqlite::StatePages pages(c, at, *page_size);
    qv::sqlite::LeafReader reader(pages);
    EXPECT_TRUE(reader.valid());
    auto root = qv::sqlite::table_root(c, "t");
    EXPECT_TRUE(root.ok() && *root);
    auto read = reader.read(**root, from, most, kept);
    EXPECT_TRUE(read.ok()) << read.error().to_string();
    if (read.ok()) out = std::move(*read);
    EXPECT_TRUE(c.exec("COMMIT").ok());
    return out;
}

// Where the log cannot tell what commits changed (another program's
// checkpoint cut it off or began it again), the leaves whose range or bytes
// differ from those kept hold every row that changed, and list the rows
// there now; a leaf whose rows are the same and in the same bytes is not
// among them. An overflow page rewritten alone, which no frame can place,
// makes its leaf differ.
TEST(TableLeaves, TheLeavesThatDifferHoldEveryRowAnEditChanged) {
    std::vector<Edit> edits = edits_of_every_kind();
    edits.push_back({"a long value's end rewritten (its overflow page alone)",
                     "UPDATE t SET v = '" + text_of_length(8999, 'x') + "y' WHERE k = 40", true, 100});
    for (const char* checkpoint : {"TRUNCATE", "RESTART"}) {
        for (const auto& edit : edits) {
            SCOPED_TRACE(std::string(edit.name) + ", then " + checkpoint);
            Db db;
            seed(db);
            db.writer.exec("UPDATE t SET v = '" + text_of_length(9000, 'x') + "' WHERE k = 40");
            Rows before;
            auto kept = leaves_of(db.reader, nullptr, &before);
            ASSERT_TRUE(kept);
            EXPECT_TRUE(kept->changed.empty());
            db.writer.exec(edit.sql);
            db.writer.exec(fmt::format("PRAGMA wal_checkpoint({})", checkpoint));
            db.writer.exec("INSERT INTO other (v) VALUES ('begins the log again')");
            Rows after;
            auto now = leaves_of(db.reader, &kept->leaves, &after);
            ASSERT_TRUE(now);
            EXPECT_LE(check_spans(now->changed, before, after), edit.most_written_rows);
            if (before == after) {
                EXPECT_TRUE(now->changed.empty());
            }
        }
    }
}

// Read in parts of a few leaves, each part from the rowid past the last
// one's range, the leaves are those of one read; the leaves read past a
// commit that moved the dividers are those of the later state. In pages of
// 512 bytes a table of 20,000 rows has more than a thousand leaves, read on
// several threads, some of their pages in the log and some in the file.
TEST(TableLeaves, PartsAndThreadsReadTheLeavesOfOneRead) {
    Db db(512);
    db.writer.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
        " INSERT INTO t (k, v) SELECT i * 10, printf('%020d', i) FROM n");
    db.writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    db.writer.exec("UPDATE t SET v = printf('%030d', k) WHERE k % 700 = 0");
    auto whole = leaves_of(db.reader, nullptr);
    ASSERT_TRUE(whole);
    ASSERT_GT(whole->leaves.size(), 1000u);
    for (size_t i = 1; i < whole->leaves.size(); ++i) EXPECT_EQ(whole->leaves[i].lo, whole->leaves[i - 1].hi + 1);
    EXPECT_EQ(whole->leaves.front().lo, INT64_MIN);
    EXPECT_EQ(whole->leaves.back().hi, INT64_MAX);
    for (size_t most : {1u, 7u, 300u}) {
        SCOPED_TRACE(most);
        TableLeaves parts;
        for (int64_t from = INT64_MIN;;) {
            auto part = leaves_of(db.reader, nullptr, nullptr, from, most);
            ASSERT_TRUE(part);
            ASSERT_FALSE(part->leaves.empty());
            ASSERT_LE(part->leaves.size(), most);
            EXPECT_LE(part->leaves.front().lo, from);
            parts.insert(parts.end(), part->leaves.begin(), part->leaves.end());
            if (parts.back().hi == INT64_MAX) break;
            from = parts.back().hi + 1;
        }
        EXPECT_EQ(parts, whole->leaves);
    }
    // Every leaf differs from kept leaves of other hashes, and none from its own.
    TableLeaves other = whole->leaves;
    for (auto& leaf : other) leaf.hash ^= 1;
    auto all = leaves_of(db.reader, &other);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->changed.size(), whole->leaves.size());
    auto none = leaves_of(db.reader, &whole->leaves);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->changed.empty());
}

// Random commits of every kind, each followed now and then by a checkpoint
// that begins the log again or cuts it off: against the leaves of the state
// before, the leaves that differ hold every row changed, one commit at a
// time and across several.
class TableLeavesRandom : public ::testing::TestWithParam<int> {};

TEST_P(TableLeavesRandom, CommitsStayWithinTheLeavesThatDiffer) {
    Db db(GetParam());
    seed(db);
    std::mt19937 rng(91);
    Rows start_rows;
    auto start = leaves_of(db.reader, nullptr, &start_rows);
    ASSERT_TRUE(start);
    auto rows = start_rows;
    auto kept = start->leaves;
    for (int commit = 0; commit < 80; ++commit) {
        SCOPED_TRACE(fmt::format("commit {}", commit));
        std::string sql = "BEGIN;";
        for (int i = 0, ops = 1 + static_cast<int>(rng() % 6); i < ops; ++i) {
            const int64_t k = static_cast<int64_t>(rng() % 8000);
            const size_t length = rng() % 10 == 0 ? 5000 + rng() % 6000 : 1 + rng() % 120;
            const std::string value = text_of_length(length, static_cast<char>('a' + rng() % 26));
            switch (rng() % 4) {
                case 0: sql += fmt::format("INSERT OR REPLACE INTO t (k, v) VALUES ({}, '{}');", k, value); break;
                case 1: sql += fmt::format("DELETE FROM t WHERE k BETWEEN {} AND {};", k, k + rng() % 200); break;
                case 2:
                    sql += fmt::format("UPDATE t SET v = '{}' WHERE k BETWEEN {} AND {};", value, k, k + rng() % 50);
                    break;
                default: sql += "INSERT INTO other (v) VALUES ('noise');"; break;
            }
        }
        db.writer.exec(sql + "COMMIT");
        if (rng() % 3 == 0)
            db.writer.exec(rng() % 2 ? "PRAGMA wal_checkpoint(TRUNCATE)" : "PRAGMA wal_checkpoint(RESTART)");
        Rows now;
        auto read = leaves_of(db.reader, &kept, &now);
        ASSERT_TRUE(read);
        check_spans(read->changed, rows, now);
        if (commit % 10 == 9) {
            auto again = leaves_of(db.reader, &start->leaves);
            ASSERT_TRUE(again);
            check_spans(again->changed, start_rows, now);
        }
        rows = now;
        kept = read->leaves;
    }
}

INSTANTIATE_TEST_SUITE_P(PageSizes, TableLeavesRandom, ::testing::Values(4096, 512));

// A reader that began once the log was wholly copied into the file reads
// the file alone, and another writer may begin the log again under it and
// write over its frames: the pages of its state are then read from the
// file. Its leaves, read before and after that writer, are the same.
TEST(TableLeaves, AReaderOfTheFileAloneReadsItsStateWhenTheLogBeginsAgainUnderIt) {
    Db db;
    seed(db);
    db.writer.exec("UPDATE t SET v = printf('%040d', k + 7) WHERE k < 3000");
    db.writer.exec("PRAGMA wal_checkpoint(PASSIVE)");
    auto [rows, at] = begin_reading(db.reader);
    ASSERT_GT(at.frames(), 0u);
    auto leaves_now = [&](const TableLeaves* kept) {
        auto page_size = db.reader.query_int64("PRAGMA page_size");
        EXPECT_TRUE(page_size.ok());
        qv::sqlite::StatePages pages(db.reader, at, *page_size);
        qv::sqlite::LeafReader reader(pages);
        EXPECT_TRUE(reader.valid());
        auto root = qv::sqlite::table_root(db.reader, "t");
        EXPECT_TRUE(root.ok() && *root);
        auto read = reader.read(**root, INT64_MIN, 0, kept);
        EXPECT_TRUE(read.ok()) << read.error().to_string();
        return read.ok() ? *read : std::nullopt;
    };
    auto before = leaves_now(nullptr);
    ASSERT_TRUE(before);
    db.writer.exec("UPDATE t SET v = printf('%050d', k)");
    auto after = leaves_now(&before->leaves);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->leaves, before->leaves);
    EXPECT_TRUE(after->changed.empty());
    EXPECT_TRUE(db.reader.exec("COMMIT").ok());
}

// Leaves read again take the place of the kept ones their ranges overlap.
TEST(TableLeaves, LeavesReadAgainTakeThePlaceOfThoseTheyOverlap) {
    const TableLeaves kept = {{INT64_MIN, 9, 1}, {10, 19, 2}, {20, 29, 3}, {30, INT64_MAX, 4}};
    const struct {
        const char* name;
        TableLeaves now;
        TableLeaves want;
    } cases[] = {
        {"none", {}, kept},
        {"one in place", {{10, 19, 7}}, {{INT64_MIN, 9, 1}, {10, 19, 7}, {20, 29, 3}, {30, INT64_MAX, 4}}},
        {"a split",
         {{10, 14, 7}, {15, 19, 8}},
         {{INT64_MIN, 9, 1}, {10, 14, 7}, {15, 19, 8}, {20, 29, 3}, {30, INT64_MAX, 4}}},
        {"a merge over two", {{10, 29, 7}}, {{INT64_MIN, 9, 1}, {10, 29, 7}, {30, INT64_MAX, 4}}},
        {"ranges moved across three", {{5, 24, 7}}, {{5, 24, 7}, {30, INT64_MAX, 4}}},
        {"the first and the last",
         {{INT64_MIN, 9, 7}, {30, INT64_MAX, 8}},
         {{INT64_MIN, 9, 7}, {10, 19, 2}, {20, 29, 3}, {30, INT64_MAX, 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TableLeaves laid = kept;
        qv::sqlite::lay_leaves(laid, c.now);
        EXPECT_EQ(laid, c.want);
    }
}

}  // namespace

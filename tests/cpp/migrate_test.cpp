// Upgrading databases written by older versions, refusing newer ones, and
// leaving a database untouched when a step fails. The legacy databases are
// built here from the layouts each version had.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "corelib/memory/memory.h"
#include "corelib/store/edge_keyword_index.h"
#include "corelib/store/migrate.h"
#include "corelib/store/schema.h"
#include "corelib/store/store.h"
#include "corelib/util/clock.h"
#include "tests/cpp/legacy_layouts.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::sqlite::Connection;
using qv::store::CausalStore;

// The table test pins the clock to this while each legacy file is opened, so a time that a
// migration step fills in can be compared exactly. The v1 edge without created_at, for example,
// must come out with 1700000000 as both event_time and discovered_at.
constexpr int64_t kNow = 1700000000;

// A connection with no pragma of ours.
qv::Result<Connection> open_file(const fs::path& db, int flags) {
    // The file name is unwrapped unchecked, so callers pass only paths that FileName accepts. A
    // failure of the open itself goes back to the caller. Whether a missing file is created
    // depends on the flags: write_legacy asks for it, the other callers expect the file to exist.
    return Connection::open(qv::sqlite::FileName::of(db).value(), flags);
}

// Writes a legacy database with a plain connection (no pragmas of ours).
void write_legacy(const fs::path& db, const std::string& sql) {
    auto c = open_file(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // An ASSERT in a helper returns from the helper only, which is also why the helper must return
    // void. The calling test runs on, so a legacy script that fails shows up here first and then
    // as later failures in the test.
    ASSERT_TRUE(c.ok());
    auto st = c->exec(sql);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
}

// Runs a query for one integer. A failed query is reported with its SQL and yields -12345, a value
// no check here expects, so it cannot pass for a count of 0.
int64_t num(Connection& c, const std::string& sql) {
    auto n = c.query_int64(sql);
    EXPECT_TRUE(n.ok()) << sql << ": " << n.error().to_string();
    return n.ok() ? *n : -12345;
}

// Gives the first column of the first row. The two markers keep "no row" and "a row holding NULL"
// apart in a failed comparison. A statement that did not prepare is reported and then also reads
// as "<no row>"; the ok() test comes first because there is nothing to step in that case.
std::string text(Connection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    if (!st.ok() || !*st->step()) return "<no row>";
    return st->is_null(0) ? "<null>" : st->column_text(0);
}

// A set drops the column order, so a table that gained its columns through ALTER compares equal to
// one created whole.
std::set<std::string> columns(Connection& c, const char* table) { return *qv::migrate::column_names(c, table); }

// Binary mode keeps line ends untranslated, which a byte comparison of database files needs. A
// file that cannot be opened reads as an empty string.
std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every object's definition and the version, for "nothing changed" checks.
std::string schema_fingerprint(Connection& c) {
    // SQLite stores NULL as the sql of the indexes it makes for UNIQUE and PRIMARY KEY
    // constraints, and || with a NULL gives NULL for the whole row, hence the COALESCE. Ordering
    // by name makes the text independent of the order in which objects were created.
    auto st = c.prepare("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
    // user_version is kept in the file header and not in sqlite_master, so it is put in front by
    // hand. Row contents are not part of the fingerprint; a test that cares about rows has to
    // query them as well.
    std::string out = std::to_string(num(c, "PRAGMA user_version")) + "\n";
    while (*st->step()) out += st->column_text(0) + "\n";
    return out;
}

// The whole column set of a migrated causal_edges. It is compared for equality, so both a column
// that a step forgot and an old one left behind fail the check. A layout change to that table has
// to be repeated here.
const std::set<std::string> kEdgeColumns = {"id",
                                            "from_id",
                                            "to_id",
                                            "relation",
                                            "confidence",
                                            "discovered_by",
                                            "event_time",
                                            "discovered_at",
                                            "valid_to",
                                            "task_tag",
                                            "access_count",
                                            "last_accessed_at",
                                            "outcome_polarity",
                                            "superseded_by",
                                            "context_fingerprint",
                                            "context_text",
                                            "bias_flag",
                                            "influenced_by"};

// ---- Layouts of older versions -------------------------------------------

using qv::testing::kChunksV1;
using qv::testing::kChunksV9;
using qv::testing::kSessionLogsV1;
// The instr rule wants at least one character before the colon: 'tenant:acme' gives 7 and passes,
// ':x' gives 1 and 'team' gives 0, and both are refused. There is no superseded_by yet:
// layout_v14_v15 adds it with ALTER, while the v9 case leaves that to the migration.
const char* const kFactsV7 =
    "CREATE TABLE agent_facts (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL, value TEXT NOT NULL,"
    " scope TEXT NOT NULL DEFAULT 'user' CHECK(scope IN ('user','session','agent') OR instr(scope, ':') > 1),"
    " source TEXT NOT NULL DEFAULT 'agent', confidence REAL NOT NULL DEFAULT 0.8, created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL, valid_to INTEGER, embedding_model TEXT, UNIQUE(key, value, scope));";
// Version 5 (also what a database without user_version but with these
// columns is taken for).
const std::string kV5 =
    std::string(kChunksV1) + kSessionLogsV1 +
    "CREATE TABLE causal_edges (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL REFERENCES chunks(id),"
    " to_id TEXT NOT NULL REFERENCES chunks(id), relation TEXT NOT NULL, confidence REAL NOT NULL DEFAULT 0.5,"
    " discovered_by TEXT NOT NULL DEFAULT 'llm_inferred', task_tag TEXT,"
    " event_time INTEGER NOT NULL DEFAULT 0, discovered_at INTEGER NOT NULL DEFAULT 0, valid_to INTEGER,"
    " access_count INTEGER NOT NULL DEFAULT 0, last_accessed_at INTEGER,"
    " outcome_polarity TEXT CHECK(outcome_polarity IN ('positive','negative','mixed','neutral')));"
    "CREATE TABLE meta_causal_edges (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, to_id TEXT NOT NULL,"
    " relation TEXT NOT NULL, pattern TEXT, confidence REAL NOT NULL DEFAULT 0.5,"
    " discovered_at INTEGER NOT NULL DEFAULT 0, valid_from INTEGER, valid_to INTEGER,"
    " strata_count INTEGER, strata TEXT, confounded INTEGER, simpson INTEGER);"
    "INSERT INTO chunks VALUES ('d1', 'pin the compiler version', 10), ('o1', 'builds reproducible', 10);"
    "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at, outcome_polarity)"
    " VALUES ('d1', 'o1', 'caused', 0, 20, 'positive');"
    "INSERT INTO session_logs VALUES ('t1', 1, 0, 'user', 'hello', 10, NULL);";

// Versions 14 and 15: everything but the rebuilt causal_edges (no CHECK on
// relation, nullable counters), bias_flag, influenced_by and chunk_embeddings.
std::string layout_v14_v15(int version, const char* forks_extra_column) {
    // forks_extra_column is spliced in right after the last column, so it is either empty or
    // starts with a comma, as ", fingerprint TEXT" does. Chunks d1 and o1 are there so that
    // callers can append edges with valid ends; an edge to 'gone' is then a dangling one. The
    // version is only a number written at the end, which lets the failing-step test ask for 13 and
    // adjust the tables itself.
    return std::string(kChunksV9) + qv::testing::kCausalEdgesV14 +
           "CREATE TABLE decision_forks (id INTEGER PRIMARY KEY AUTOINCREMENT, edge_id_a INTEGER NOT NULL,"
           " edge_id_b INTEGER NOT NULL, discovered_at INTEGER NOT NULL" +
           forks_extra_column + ");" + kFactsV7 + "ALTER TABLE agent_facts ADD COLUMN superseded_by INTEGER;" +
           "INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'retry with backoff', 10), ('o1', 'fewer timeouts', 10);"
           "PRAGMA user_version = " +
           std::to_string(version) + ";";
}

// One starting database and what must hold after its upgrade. The sql is run into a new file, and
// check gets a connection of the opened store once the checks common to all cases are done, so it
// may insert or delete rows freely.
struct LegacyCase {
    const char* name;
    std::string sql;
    std::function<void(Connection&)> check;
    std::string stderr_has;  // a line the migration must write, or ""
};

// Each case enters the migration ladder at a different version, yet all must end in the same
// layout. The loop at the end therefore checks version, table and index counts for every case, and
// the lambdas check only what is particular to the carried rows. A second open must then leave the
// schema as it is.
TEST(Migrate, LegacyDatabasesReachTheCurrentLayoutWithTheirRowsCarriedOver) {
    const LegacyCase cases[] = {
        {"v1 with created_at", std::string(kChunksV1) + qv::testing::kVersion1Rows,
         [](Connection& c) {
             EXPECT_EQ(columns(c, "causal_edges"), kEdgeColumns);
             // Both times of an edge come from the one value the old row had, not from the pinned
             // clock. The inner ordered SELECT is there because group_concat promises no order of
             // its own.
             EXPECT_EQ(
                 text(
                     c,
                     "SELECT group_concat(event_time || '/' || discovered_at, ' ') FROM (SELECT * FROM causal_edges ORDER BY id)"),
                 "111/111 222/222");
             EXPECT_EQ(
                 text(
                     c,
                     "SELECT group_concat(confidence || ' ' || discovered_by, ',') FROM (SELECT * FROM causal_edges ORDER BY id)"),
                 "0.9 user,0.5 llm_inferred");
             // This time is filled in by the migration and so equals the pinned clock.
             EXPECT_EQ(num(c, "SELECT discovered_at FROM meta_causal_edges"), kNow);
             EXPECT_EQ(num(c, "SELECT COUNT(*) FROM pragma_table_info('meta_causal_edges') WHERE name = 'simpson'"), 1);
             // num returns an integer, so the expected 0.5 is scaled to 5 before it is read.
             EXPECT_EQ(num(c, "SELECT q_value * 10 FROM chunks WHERE id = 'd1'"), 5);
             // The chunk was written before there was a keyword index, so its postings can only
             // come from the migration.
             EXPECT_EQ(num(c, "SELECT COUNT(*) FROM bm25_index WHERE token = 'sqlite' AND chunk_id = 'd1'"), 1);
         },
         ""},
        {"v1 without created_at",
         std::string(kChunksV1) +
             "CREATE TABLE causal_edges (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, to_id TEXT NOT NULL,"
             " relation TEXT NOT NULL, confidence REAL, discovered_by TEXT, task_tag TEXT);"
             "INSERT INTO chunks VALUES ('d1', 'a', 5), ('o1', 'b', 5);"
             "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by)"
             " VALUES ('d1', 'o1', 'prevented', 0.5, 'user');"
             "PRAGMA user_version = 1;",
         [](Connection& c) {
             EXPECT_EQ(columns(c, "causal_edges"), kEdgeColumns);
             // With no created_at to carry over, both times fall back to the time of the
             // migration.
             EXPECT_EQ(num(c, "SELECT event_time FROM causal_edges"), kNow);
             EXPECT_EQ(num(c, "SELECT discovered_at FROM causal_edges"), kNow);
         },
         ""},
        {"unset version read as 5 (no step below 7 runs)", kV5,
         [](Connection& c) {
             // Step 2 would have filled the zero event_time with the migration time.
             EXPECT_EQ(num(c, "SELECT event_time FROM causal_edges"), 0);
             EXPECT_EQ(columns(c, "causal_edges"), kEdgeColumns);
             EXPECT_EQ(
                 num(c,
                     "SELECT COUNT(*) FROM pragma_table_info('session_logs') WHERE name IN ('embedding', 'distilled_at')"),
                 2);
             EXPECT_EQ(text(c, "SELECT text FROM session_logs"), "hello");
             EXPECT_EQ(num(c, "SELECT COUNT(*) FROM bm25_index WHERE token = 'compiler' AND chunk_id = 'd1'"), 1);
         },
         ""},
        {"unset version read as 4 (meta strata added)",
         [] {
             // Cuts the four strata columns out of the version 5 script instead of repeating it.
             // The searched text must match kV5 to the letter: if kV5 is reworded, find returns
             // npos and replace throws std::out_of_range while the table of cases is being built.
             std::string s = kV5;
             s.replace(s.find(", strata_count INTEGER, strata TEXT, confounded INTEGER, simpson INTEGER"),
                       std::string(", strata_count INTEGER, strata TEXT, confounded INTEGER, simpson INTEGER").size(),
                       "");
             return s;
         }(),
         [](Connection& c) {
             EXPECT_EQ(num(c,
                           "SELECT COUNT(*) FROM pragma_table_info('meta_causal_edges')"
                           " WHERE name IN ('strata_count', 'strata', 'confounded', 'simpson')"),
                       4);
             // The zero is still there, so step 2 did not run: the missing strata columns were
             // read as version 4 and not as something older.
             EXPECT_EQ(num(c, "SELECT event_time FROM causal_edges"), 0);
         },
         ""},
        {"v6 facts rebuilt with the colon scope rule",
         std::string(kV5) +
             "CREATE TABLE agent_facts (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL, value TEXT NOT NULL,"
             " scope TEXT NOT NULL DEFAULT 'user' CHECK(scope IN ('user','session','agent')),"
             " source TEXT NOT NULL DEFAULT 'agent', confidence REAL NOT NULL DEFAULT 0.8, created_at INTEGER NOT NULL,"
             " updated_at INTEGER NOT NULL, valid_to INTEGER, embedding_model TEXT, UNIQUE(key, value, scope));"
             "INSERT INTO agent_facts (id, key, value, created_at, updated_at) VALUES (7, 'os', 'linux', 1, 2);"
             "PRAGMA user_version = 6;",
         [](Connection& c) {
             // The id survives the rebuild, and the scope is the old table's default, since the
             // inserted row named none.
             EXPECT_EQ(text(c, "SELECT key || '=' || value || '@' || scope FROM agent_facts WHERE id = 7"),
                       "os=linux@user");
             // The old CHECK allowed only the three fixed words, so this insert succeeds only on
             // the rebuilt table.
             EXPECT_TRUE(c.exec("INSERT INTO agent_facts (key, value, scope, created_at, updated_at)"
                                " VALUES ('k', 'v', 'tenant:acme', 1, 1)")
                             .ok());
             // AUTOINCREMENT continues above the highest id used, and the copied fact has id 7.
             EXPECT_EQ(c.last_insert_rowid(), 8);
             // Postings of a fact are keyed by "fact:" and its id, so a rebuild that renumbered
             // the facts would break this link.
             EXPECT_EQ(num(c, "SELECT COUNT(*) FROM bm25_index WHERE token = 'linux' AND chunk_id = 'fact:7'"), 1);
         },
         ""},
        {"v9 chunks and facts get postings",
         std::string(kChunksV9) + kSessionLogsV1 + kFactsV7 +
             "ALTER TABLE session_logs ADD COLUMN embedding BLOB; ALTER TABLE session_logs ADD COLUMN distilled_at INTEGER;"
             "CREATE TABLE causal_edges (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, to_id TEXT NOT NULL,"
             " relation TEXT NOT NULL, confidence REAL NOT NULL DEFAULT 0.5, discovered_by TEXT NOT NULL DEFAULT 'llm_inferred',"
             " event_time INTEGER NOT NULL, discovered_at INTEGER NOT NULL, valid_to INTEGER, task_tag TEXT,"
             " access_count INTEGER NOT NULL DEFAULT 0, last_accessed_at INTEGER, outcome_polarity TEXT, superseded_by INTEGER);"
             "INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'Switch the cache to Redis', 1), ('o1', 'latency dropped', 1);"
             "INSERT INTO agent_facts (key, value, created_at, updated_at) VALUES ('editor', 'neovim', 1, 1);"
             "PRAGMA user_version = 9;",
         [](Connection& c) {
             // Tokens are lower-cased and "the" and "to" are left out: 'Switch the cache to Redis'
             // gives cache, redis and switch. A fact is indexed by its key and its value, here
             // editor and neovim.
             EXPECT_EQ(text(c,
                            "SELECT group_concat(chunk_id || ':' || token, ' ') FROM"
                            " (SELECT * FROM bm25_index ORDER BY chunk_id, token)"),
                       "d1:cache d1:redis d1:switch fact:1:editor fact:1:neovim o1:dropped o1:latency");
             EXPECT_EQ(num(c, "SELECT COUNT(*) FROM pragma_table_info('agent_facts') WHERE name = 'superseded_by'"), 1);
         },
         ""},
        {"v14 forks lose their fingerprint column", layout_v14_v15(14, ", fingerprint TEXT"),
         [](Connection& c) {
             // The outer parentheses keep the commas inside the braces from being taken as
             // separators of macro arguments.
             EXPECT_EQ(columns(c, "decision_forks"),
                       (std::set<std::string>{"id", "edge_id_a", "edge_id_b", "discovered_at"}));
         },
         ""},
        {"v15 edges rebuilt: NULL counters become 0, ids never reused",
         layout_v14_v15(15, "") +
             "INSERT INTO causal_edges (id, from_id, to_id, relation, confidence, discovered_by, event_time, discovered_at,"
             " access_count) VALUES (1, 'd1', 'o1', 'caused', 0.7, 'user', NULL, NULL, NULL), (9, 'd1', 'o1', 'enabled',"
             " 0.5, 'llm_inferred', 3, 4, 2);"
             "DELETE FROM causal_edges WHERE id = 9;"
             "CREATE TABLE edge_embeddings (edge_id INTEGER PRIMARY KEY REFERENCES causal_edges(id), model TEXT NOT NULL,"
             " vector BLOB NOT NULL, created_at INTEGER NOT NULL);"
             "INSERT INTO edge_embeddings VALUES (1, 'm', x'0000803f', 1);",
         [](Connection& c) {
             // A single NULL among the three would turn the whole concatenation into NULL and text
             // would return "<null>", so this one comparison proves that all three were filled.
             EXPECT_EQ(text(c, "SELECT event_time || ',' || discovered_at || ',' || access_count FROM causal_edges"),
                       "0,0,0");
             // References from other tables reach the rebuilt table.
             EXPECT_EQ(num(c, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
             // The edge_embeddings row still points at edge 1, so the delete has to be refused.
             // That shows the reference is enforced against the rebuilt table.
             EXPECT_FALSE(c.exec("DELETE FROM causal_edges WHERE id = 1").ok());
             // This has to be read straight after the failing statement, because the next call on
             // the connection replaces the code.
             EXPECT_EQ(c.last_error_code(), SQLITE_CONSTRAINT_FOREIGNKEY);
             EXPECT_EQ(columns(c, "causal_edges"), kEdgeColumns);
             // The version 15 table had no CHECK on relation; the rebuilt one refuses 'causes'.
             EXPECT_FALSE(c.exec("INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at)"
                                 " VALUES ('d1', 'o1', 'causes', 1, 1)")
                              .ok());
             ASSERT_TRUE(c.exec("INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at)"
                                " VALUES ('d1', 'o1', 'caused', 1, 1)")
                             .ok());
             // Edge 9 was deleted before the upgrade, leaving 1 as the highest id in the table.
             // Getting 10 and not 2 proves that the AUTOINCREMENT mark was carried over along with
             // the rows.
             EXPECT_EQ(c.last_insert_rowid(), 10);
         },
         ""},
        {"v15 rows the rebuilt table accepts are copied as they are, dangling ones kept and reported",
         layout_v14_v15(15, "") +
             "INSERT INTO causal_edges (id, from_id, to_id, relation, confidence, discovered_by, event_time, discovered_at,"
             " access_count, outcome_polarity) VALUES"
             " (1, 'd1', 'o1', 'co_occurrence', 0.6, 'x', 1, 1, 0, NULL),"
             " (2, 'd1', 'o1', 'prevented', 0.25, 'user', 1, 1, 0, 'mixed'),"
             " (7, 'd1', 'gone', 'caused', 0.6, 'x', 1, 1, 0, 'negative');",
         [](Connection& c) {
             // COALESCE keeps edge 1 in the list: its NULL polarity would make its text NULL, and
             // group_concat skips NULLs.
             EXPECT_EQ(
                 text(c,
                      "SELECT group_concat(id || ' ' || relation || ' ' || confidence || ' ' || discovered_by || ' '"
                      " || COALESCE(outcome_polarity, '-'), '; ') FROM (SELECT * FROM causal_edges ORDER BY id)"),
                 "1 co_occurrence 0.6 x -; 2 prevented 0.25 user mixed; 7 caused 0.6 x negative");
         },
         "[migrate] foreign_key_check: 1 violation(s) in legacy data (kept as-is): causal_edges rowid=7 → parent chunks"},
    };
    for (const LegacyCase& k : cases) {
        SCOPED_TRACE(k.name);
        // Declared before the store and the connection, so the directory is destroyed after both.
        const qv::testing::TempDir tmp("qv-migrate-");
        const fs::path db = (tmp / "legacy.db");
        write_legacy(db, k.sql);
        qv::clock::set_now_for_tests(kNow);
        testing::internal::CaptureStderr();
        auto store = CausalStore::open(db);
        // Fetching the text also ends the capture. It comes before the ASSERT because that may
        // leave the test, and gtest allows only one stderr capture at a time. The clock is reset
        // ahead of the ASSERT for a like reason: a failed case must not leave it pinned for later
        // tests.
        const std::string err = testing::internal::GetCapturedStderr();
        qv::clock::reset_now();
        ASSERT_TRUE(store.ok()) << store.error().to_string();
        if (!k.stderr_has.empty()) {
            EXPECT_NE(err.find(k.stderr_has), std::string::npos) << err;
        }
        auto pc = store->conn();
        Connection& c = pc->conn();
        // The 19 and the table and index counts below describe the current layout, and the refusal
        // test spells out 19 too. A new schema version means updating these together.
        EXPECT_EQ(num(c, "PRAGMA user_version"), 19);
        // The name filter leaves out SQLite's own tables, such as sqlite_sequence, which
        // AUTOINCREMENT brings with it.
        EXPECT_EQ(num(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), 13);
        EXPECT_EQ(num(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 20);
        // Rebuilds copy into a table with a version suffix, such as causal_edges_v16, and none may
        // remain under that name.
        EXPECT_EQ(num(c, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_v7' OR name LIKE '%_v16'"), 0);
        // SQLite keeps this setting per connection and not in the file, so it says something about
        // how the store sets up its connections. The refused delete in the v15 case depends on it.
        EXPECT_EQ(num(c, "PRAGMA foreign_keys"), 1);
        k.check(c);
        // Opening again runs nothing more.
        const std::string once = schema_fingerprint(c);
        // c was taken from the old pc, so after this assignment the connection is reached through
        // pc again.
        pc = std::move(CausalStore::open(db)->conn()).value();
        EXPECT_EQ(schema_fingerprint(pc->conn()), once);
    }
}

// The causal_edges rebuild copies rows as they stand: one the rebuilt table
// refuses fails the copy, the ladder rolls back and the open fails with the
// database's error, the file left byte for byte as it was.
TEST(Migrate, ALegacyEdgeTheRebuiltTableRefusesFailsTheOpen) {
    // Each first text holds relation, confidence, discovered_by and outcome_polarity in that
    // order. Matching is exact: 'Caused' fails on its capital, and 'co-occurrence' on its hyphen
    // where co_occurrence is accepted. The NOT NULL errors name causal_edges_v16 because the copy
    // fails before that table takes its final name.
    const std::pair<const char*, const char*> rows[] = {
        {"'causes', 0.6, 'x', NULL", "CHECK constraint failed"},
        {"'Caused', 0.6, 'x', NULL", "CHECK constraint failed"},
        {"'co-occurrence', 0.6, 'x', NULL", "CHECK constraint failed"},
        {"'caused', 0.6, 'x', 'great'", "CHECK constraint failed"},
        {"'caused', 0.6, 'x', 'Positive'", "CHECK constraint failed"},
        {"'caused', NULL, 'x', NULL", "NOT NULL constraint failed: causal_edges_v16.confidence"},
        {"'caused', 0.6, NULL, NULL", "NOT NULL constraint failed: causal_edges_v16.discovered_by"},
    };
    for (const auto& [row, error] : rows) {
        SCOPED_TRACE(row);
        const qv::testing::TempDir tmp("qv-migrate-");
        const fs::path db = (tmp / "legacy.db");
        // Edge 1 is acceptable and only edge 2 is not, so one good row does not let the upgrade
        // through. The text of the row is spliced in before the two times.
        write_legacy(db, layout_v14_v15(15, "") +
                             "INSERT INTO causal_edges (id, from_id, to_id, relation, confidence, discovered_by,"
                             " outcome_polarity, event_time, discovered_at) VALUES"
                             " (1, 'd1', 'o1', 'enabled', 0.5, 'user', 'positive', 1, 1),"
                             " (2, 'd1', 'o1', " +
                             row + ", 1, 1);");
        const std::string before = file_bytes(db);
        testing::internal::CaptureStderr();
        auto store = CausalStore::open(db);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(store.ok());
        // rfind with position 0 can match only at the start, so this is a prefix test. It leaves
        // room for what SQLite adds after "CHECK constraint failed".
        EXPECT_EQ(store.error().to_string().rfind(error, 0), 0u) << store.error().to_string();
        // The failure is told through the returned error alone; nothing is printed on the way.
        EXPECT_EQ(err, "");
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole database files.
        EXPECT_TRUE(file_bytes(db) == before);  // byte for byte
        // A -wal file would mean that the open had gone over to WAL journaling, which is also
        // recorded in the database header, before it knew that the upgrade would succeed.
        EXPECT_FALSE(fs::exists(db.string() + "-wal"));
    }
}

// The first open upgrades the file and the second finds it current, and both must print the same
// single line. Edge 4 is valid, so the count of 1 shows that only the dangling edge is reported,
// while the row count of 2 shows that neither was dropped.
TEST(Migrate, DanglingLegacyReferencesAreReportedOnStandardErrorAndKept) {
    const qv::testing::TempDir tmp("qv-migrate-");
    const fs::path db = (tmp / "legacy.db");
    write_legacy(db, layout_v14_v15(15, "") +
                         "INSERT INTO causal_edges (id, from_id, to_id, relation, event_time, discovered_at)"
                         " VALUES (3, 'd1', 'gone', 'caused', 1, 1), (4, 'd1', 'o1', 'caused', 1, 1);");
    for (int open = 0; open < 2; ++open) {
        testing::internal::CaptureStderr();
        auto store = CausalStore::open(db);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(store.ok()) << store.error().to_string();
        EXPECT_EQ(err,
                  "[migrate] foreign_key_check: 1 violation(s) in legacy data (kept as-is): "
                  "causal_edges rowid=3 → parent chunks\n");
        // The pooled connection is a temporary that lives to the end of the full expression, long
        // enough for num to finish its query.
        EXPECT_EQ(num(std::move(store->conn()).value().conn(), "SELECT COUNT(*) FROM causal_edges"), 2);
    }
}

// Every open reports the violations once, before it returns, whatever the
// opener: nothing is left for the prewarm or for a later call.
TEST(Migrate, EveryOpenReportsForeignKeyViolationsBeforeItReturns) {
    const qv::testing::TempDir tmp("qv-migrate-");
    const fs::path db = (tmp / "legacy.db");
    write_legacy(db, layout_v14_v15(15, "") +
                         "INSERT INTO causal_edges (id, from_id, to_id, relation, event_time, discovered_at)"
                         " VALUES (3, 'd1', 'gone', 'caused', 1, 1);");
    const std::string report =
        "[migrate] foreign_key_check: 1 violation(s) in legacy data (kept as-is): causal_edges rowid=3 → parent chunks\n";
    // The first open upgrades the file, the later ones find it current.
    for (int open = 0; open < 3; ++open) {
        SCOPED_TRACE(open);
        // Opens 0 and 2 take the prewarm path and open 1 the plain one, so the prewarm path is
        // seen both upgrading the file and finding it current.
        const bool for_prewarm = open != 1;
        testing::internal::CaptureStderr();
        auto store = for_prewarm ? CausalStore::open_for_prewarm(db) : CausalStore::open(db);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), report);
        ASSERT_TRUE(store.ok()) << store.error().to_string();
        // A second capture, separate from that of the open, covers creating the memory, the
        // prewarm and the end of warming. It must stay empty, since the report was already made.
        testing::internal::CaptureStderr();
        auto memory = qv::memory::Memory::create(*store, "core");
        qv::memory::Memory::run_graph_prewarm(memory);
        qv::store::end_store_warming(*store);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Shows that the prewarm did its work, so the silence above does not come from nothing
        // having run.
        EXPECT_TRUE(memory->graph_installed());
        EXPECT_EQ(num(std::move(store->conn()).value().conn(), "SELECT COUNT(*) FROM causal_edges"), 1);
    }
}

// The same file is offered first to the store and then to the ladder directly. It is compared
// after each attempt, so the second one also starts from the original bytes.
TEST(Migrate, NewerDatabaseIsRefusedAndLeftByteForByteUnchanged) {
    // No release wrote 20 or 21: every version above 19 is newer.
    for (int version : {20, 21, 99}) {
        SCOPED_TRACE(version);
        const qv::testing::TempDir tmp("qv-migrate-");
        const fs::path db = (tmp / "legacy.db");
        write_legacy(db, std::string(kChunksV1) + "INSERT INTO chunks VALUES ('c1', 'x', 1); PRAGMA user_version = " +
                             std::to_string(version) + ";");
        const std::string before = file_bytes(db);
        const std::string refusal = fmt::format("DB schema version {} is newer than supported 19", version);
        for (bool direct : {false, true}) {
            if (direct) {
                // The ladder itself, on a connection without our pragmas.
                auto c = open_file(db, SQLITE_OPEN_READWRITE);
                // The connection belongs to this block and is gone before the file is compared
                // below.
                ASSERT_TRUE(c.ok());
                qv::Status st = qv::migrate::run_migrations(*c);
                ASSERT_FALSE(st.ok());
                EXPECT_EQ(st.error().to_string(), refusal);
            } else {
                auto store = CausalStore::open(db);
                ASSERT_FALSE(store.ok());
                EXPECT_EQ(store.error().to_string(), refusal);
            }
            EXPECT_EQ(file_bytes(db), before);
            EXPECT_FALSE(fs::exists(db.string() + "-wal"));
        }
    }
}

TEST(Migrate, FailingStepLeavesTheDatabaseAsItWas) {
    const qv::testing::TempDir tmp("qv-migrate-");
    const fs::path db = (tmp / "legacy.db");
    // A version-13 file whose pending_predictions lacks resolved_at: step 14
    // fails when it indexes that column, after adding columns to causal_edges.
    std::string sql = layout_v14_v15(13, "");
    // The shared layout is cut back to suit version 13. Removing the two context columns gives
    // step 14 something to add before it fails, so there is a real change for the rollback to
    // undo.
    sql +=
        "DROP TABLE decision_forks;"
        "ALTER TABLE causal_edges DROP COLUMN context_text; ALTER TABLE causal_edges DROP COLUMN context_fingerprint;"
        "CREATE TABLE pending_predictions (id INTEGER PRIMARY KEY, created_at INTEGER NOT NULL);"
        "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) VALUES ('d1', 'o1', 'caused', 1, 1);";
    write_legacy(db, sql);
    std::string before;
    {
        // The inner block ends this connection before the store opens the file.
        auto c = open_file(db, SQLITE_OPEN_READWRITE);
        before = schema_fingerprint(*c);
    }
    auto store = CausalStore::open(db);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().to_string(), "no such column: resolved_at");

    // A plain connection is used again because CausalStore::open would start the ladder once more
    // instead of showing what the failed attempt left.
    auto c = open_file(db, SQLITE_OPEN_READWRITE);
    EXPECT_EQ(schema_fingerprint(*c), before);
    EXPECT_EQ(num(*c, "PRAGMA user_version"), 13);
    // Rows are outside the schema fingerprint, so the edge is counted separately.
    EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM causal_edges"), 1);
}

}  // namespace

// The check of a file before it replaces a store: its tables must have the
// form this system reads and writes, as every store it makes has them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corelib/hippocampus/graph.h"
#include "corelib/maintenance/refute.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/file_copies.h"
#include "corelib/store/schema.h"
#include "corelib/store/store.h"
#include "tests/cpp/legacy_layouts.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::sqlite::Connection;
using qv::store::CausalStore;

// Works on a connection of its own that is gone when the function returns. The CREATE flag lets it
// start a file that does not exist yet, as the migrated and edited sources need. A failed ASSERT
// leaves only this helper: the caller runs on, with the failure recorded.
void run_sql(const fs::path& db, const std::string& sql) {
    auto name = qv::sqlite::FileName::of(db);
    ASSERT_TRUE(name.ok());
    auto conn = Connection::open(*name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    auto done = conn->exec(sql);
    ASSERT_TRUE(done.ok()) << done.error().to_string() << " in " << sql;
}

// A store made by opening `db`: fresh, or brought up by the migration ladder
// from what is in the file.
void open_store(const fs::path& db) {
    // The store lives only for this call, so callers can edit or check the file afterwards without
    // an open store on it.
    auto store = CausalStore::open(db);
    ASSERT_TRUE(store.ok()) << store.error().to_string();
}

using Edits = std::vector<std::pair<std::string, std::string>>;

// The schema batch with each first text of `edits` replaced by the second,
// run on a new file marked as version 19.
void edited_batch(const fs::path& db, const Edits& edits) {
    std::string batch(qv::store::SCHEMA_BATCH);
    for (const auto& [from, to] : edits) {
        // Each text must occur exactly once. None would leave the batch unedited and test nothing;
        // two could put the edit in the wrong table, since several tables have columns of the same
        // name. That is why the edit texts carry their exact padding and line ends.
        const size_t at = batch.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        ASSERT_EQ(batch.find(from, at + 1), std::string::npos) << from;
        batch.replace(at, from.size(), to);
    }
    // This path does not go through CausalStore::open, so the version has to be set here. It would
    // otherwise stay 0 on a new file, and the form of the tables would not be the only thing that
    // differs.
    run_sql(db, batch + "PRAGMA user_version = 19;");
}

// Version 14: decision_forks as version 14 made it (with the UNIQUE and
// foreign keys of today's) and its fingerprint, which 15 drops.
const std::string kVersion14 =
    std::string(qv::testing::kChunksV9) + qv::testing::kCausalEdgesV14 +
    "CREATE TABLE decision_forks (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " edge_id_a INTEGER NOT NULL REFERENCES causal_edges(id), edge_id_b INTEGER NOT NULL REFERENCES causal_edges(id),"
    " fingerprint TEXT, discovered_at INTEGER NOT NULL, UNIQUE(edge_id_a, edge_id_b));"
    "INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'retry with backoff', 10), ('o1', 'fewer timeouts', 10);"
    "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) VALUES ('d1', 'o1', 'caused', 1, 1);"
    "PRAGMA user_version = 14;";

// make gets a path where no file exists yet and must leave nothing open on it when it returns.
struct Source {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string refusal;  // after "{path} is not a store of schema version 19: "; empty when accepted
};

}  // namespace

TEST(StoreSchemaShape, ACopyIsInstalledOnlyWhenItsTablesHaveTheFormOfVersion19) {
    // The inner lambda copies sql because it runs later, in the loop, after this call's parameter
    // is gone. The store is opened first, so the SQL alters a complete version 19 layout.
    const auto fresh_then = [](std::string sql) {
        return [sql](const fs::path& db) {
            open_store(db);
            run_sql(db, sql);
        };
    };
    // For deviations inside a CREATE statement, such as a column's type or default, which SQLite's
    // ALTER TABLE cannot change on an existing column.
    const auto batch_with = [](std::string from, std::string to) {
        return [from, to](const fs::path& db) { edited_batch(db, {{from, to}}); };
    };
    // The reverse order of fresh_then: the old layout is written first, so that open_store finds
    // it and has to migrate it.
    const auto migrated = [](std::string legacy) {
        return [legacy](const fs::path& db) {
            run_sql(db, legacy);
            open_store(db);
        };
    };
    const std::string edges_id = "    id                  INTEGER PRIMARY KEY AUTOINCREMENT,\n";
    // Shared by two cases: with NOT NULL DEFAULT 0 the expected message names NOT NULL, with
    // DEFAULT 0 alone it names the default. So a column that breaks both rules is reported for NOT
    // NULL.
    const std::string valid_to = "    valid_to            INTEGER,\n";
    // The accepted sources set the limits of the check: columns are matched by name, not by
    // position, and tables and views outside the schema are let through. The refused ones show
    // that additions to a table of the schema are not: an extra index, CHECK, foreign key or
    // UNIQUE refuses the file, and so does a trigger.
    const std::vector<Source> sources = {
        // What this system makes.
        {"a fresh store", open_store, ""},
        {"a store graded by refute --store",
         [](const fs::path& db) {
             auto store = CausalStore::open(db);
             ASSERT_TRUE(store.ok());
             auto stored = qv::cli::commands::store_grades(*store, qv::hippocampus::HippocampusGraph{}, {});
             ASSERT_TRUE(stored.ok()) << stored.error().to_string();
             auto pc = store->conn();
             ASSERT_TRUE(pc.ok());
             // Without this count the case could pass on a store that was never graded, showing no
             // more than the fresh one does. Both columns must be in the file before the check
             // sees it.
             EXPECT_EQ(*pc->conn().query_int64("SELECT COUNT(*) FROM pragma_table_info('causal_edges')"
                                               " WHERE name IN ('refutation_grade', 'refutation_detail')"),
                       2);
         },
         ""},
        {"a store brought up from version 1",
         migrated(std::string(qv::testing::kChunksV1) + qv::testing::kSessionLogsV1 + qv::testing::kVersion1Rows), ""},
        {"a store brought up from version 14", migrated(kVersion14), ""},
        {"columns in another order",
         batch_with("    q_value     REAL NOT NULL DEFAULT 0.5,\n    sparse_code TEXT\n",
                    "    sparse_code TEXT,\n    q_value     REAL NOT NULL DEFAULT 0.5\n"),
         ""},
        {"a table and a view of someone else's",
         fresh_then("CREATE TABLE notes (n TEXT); CREATE VIEW live AS SELECT * FROM causal_edges"), ""},
        // What it cannot use.
        {"a column dropped", fresh_then("ALTER TABLE causal_edges DROP COLUMN bias_flag"),
         "table causal_edges has no column bias_flag"},
        {"a table dropped", fresh_then("DROP TABLE bm25_index"), "it has no table bm25_index"},
        {"a column of another type", batch_with("bias_flag           TEXT", "bias_flag           INTEGER"),
         "column causal_edges.bias_flag is INTEGER, not TEXT"},
        {"a column of no type", batch_with("bias_flag           TEXT", "bias_flag"),
         "column causal_edges.bias_flag is untyped, not TEXT"},
        {"a column of another collation",
         batch_with("text        TEXT NOT NULL,", "text TEXT NOT NULL COLLATE NOCASE,"),
         "column chunks.text has collation nocase, not binary"},
        {"a nullable column made NOT NULL", batch_with(valid_to, "    valid_to INTEGER NOT NULL DEFAULT 0,\n"),
         "column causal_edges.valid_to is NOT NULL"},
        {"a default of its own", batch_with(valid_to, "    valid_to INTEGER DEFAULT 0,\n"),
         "column causal_edges.valid_to has default 0, not none"},
        {"another default", batch_with("q_value     REAL NOT NULL DEFAULT 0.5", "q_value REAL NOT NULL DEFAULT 0.9"),
         "column chunks.q_value has default 0.9, not 0.5"},
        {"a default left out",
         batch_with("access_count        INTEGER NOT NULL DEFAULT 0", "access_count INTEGER NOT NULL"),
         "column causal_edges.access_count is NOT NULL without the default 0"},
        {"another primary key",
         [](const fs::path& db) {
             // A table can have only one primary key, so the inline one on id has to go when the
             // table-level one is added. Both edits land in chunks, and the key read back is (id,
             // text).
             edited_batch(db, {{"    id          TEXT PRIMARY KEY,\n", "    id TEXT,\n"},
                               {"    sparse_code TEXT\n", "    sparse_code TEXT, PRIMARY KEY (id, text)\n"}});
         },
         "table chunks has primary key (id, text), not (id)"},
        {"ids that may be handed out again", batch_with(edges_id, "    id INTEGER PRIMARY KEY,\n"),
         "table causal_edges has no AUTOINCREMENT"},
        {"an extra column without a default",
         batch_with("    sparse_code TEXT\n", "    sparse_code TEXT,\n    lang TEXT NOT NULL\n"),
         "table chunks has a column lang that is NOT NULL without a default"},
        {"an extra CHECK",
         batch_with("    context_text        TEXT,\n", "    context_text TEXT CHECK(length(context_text) < 9),\n"),
         "table causal_edges has an extra constraint CHECK(length(context_text) < 9)"},
        {"an extra foreign key",
         batch_with("    task_tag            TEXT,\n    access_count",
                    "    task_tag TEXT REFERENCES chunks(id),\n    access_count"),
         "table causal_edges has an extra foreign key (task_tag) to chunks(id)"},
        {"an extra UNIQUE constraint", batch_with("    sparse_code TEXT\n", "    sparse_code TEXT, UNIQUE(text)\n"),
         "table chunks has an extra constraint UNIQUE(text)"},
        {"a UNIQUE constraint left out", batch_with(",\n    UNIQUE(key, value, scope)\n", "\n"),
         "table agent_facts has no constraint UNIQUE(key, value, scope)"},
        {"an index dropped", fresh_then("DROP INDEX idx_causal_fingerprint"), "it has no index idx_causal_fingerprint"},
        {"an index on other columns", batch_with("ON causal_edges(task_tag)", "ON causal_edges(task_tag, valid_to)"),
         "index idx_causal_task is \"CREATE INDEX idx_causal_task ON causal_edges(task_tag, valid_to)\", "
         "not \"CREATE INDEX idx_causal_task ON causal_edges(task_tag)\""},
        {"an index without its condition",
         batch_with("ON pending_predictions(resolved_at) WHERE resolved_at IS NULL",
                    "ON pending_predictions(resolved_at)"),
         "index idx_predictions_pending is \"CREATE INDEX idx_predictions_pending ON pending_predictions(resolved_at)\", "
         "not \"CREATE INDEX idx_predictions_pending ON pending_predictions(resolved_at) WHERE resolved_at IS NULL\""},
        {"an extra index", fresh_then("CREATE UNIQUE INDEX idx_text ON chunks(text)"),
         "table chunks has an extra index idx_text"},
        {"a trigger",
         fresh_then("CREATE TRIGGER forget AFTER INSERT ON causal_edges BEGIN DELETE FROM causal_edges; END"),
         "it has a trigger forget"},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.what);
        // A new directory for each source, so that copy.db never holds tables from the source
        // before it.
        const qv::testing::TempDir tmp("qv-shape-");
        const fs::path db = tmp / "copy.db";
        // If an ASSERT fails inside make, only make returns; the check below still runs on
        // whatever file is there.
        source.make(db);
        const qv::Status checked = qv::store::check_store_file(db);
        if (source.refusal.empty()) {
            EXPECT_TRUE(checked.ok()) << checked.error().to_string();
        } else {
            // Reading error() needs a failed status, hence ASSERT. When it fires it ends the whole
            // test, and the sources after this one are not tried.
            ASSERT_FALSE(checked.ok());
            // The whole message is compared, so a refusal for another reason fails too. For the
            // dropped table it must end in "it has no table bm25_index", after the path and the
            // fixed words.
            EXPECT_EQ(checked.error().to_string(),
                      fmt::format("{} is not a store of schema version 19: {}", db.string(), source.refusal));
        }
    }
}

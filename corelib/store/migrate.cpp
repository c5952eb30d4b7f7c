/*
 * Brings an older database up to store::SCHEMA_VERSION. run_migrations switches foreign keys off,
 * has migrate_schema run the ladder in one transaction, switches them on again and reports
 * dangling references without failing on them. The ladder takes its starting point from
 * user_version, or from the columns present when that is below 1, runs the steps above it in
 * ascending order, applies the current schema batch and stamps the version last. The order of
 * steps matters, because table rebuilds copy fixed column lists that earlier steps must have
 * completed and later steps extend.
 */
#include "corelib/store/migrate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <vector>

#include "corelib/store/row_util.h"
#include "corelib/store/schema.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/clock.h"
#include "corelib/util/log.h"

namespace qv::migrate {

namespace {

constexpr const char* kLogTarget = "quorvel_core::migrate";

constexpr const char* kTableExists = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1";
constexpr const char* kUserVersion = "PRAGMA user_version";
constexpr const char* kForeignKeyCheck = "PRAGMA foreign_key_check";
// Touches only rows still holding the 0 that the added column's default gave them, so known times
// survive.
constexpr const char* kBackfillMetaDiscoveredAt =
    "UPDATE meta_causal_edges SET discovered_at = ?1 WHERE discovered_at = 0";
constexpr const char* kSelectSequence = "SELECT seq FROM sqlite_sequence WHERE name = ?1";
// MAX never lowers the mark: if the copied rows end at id 7 but the old table had reached 12, the
// sequence becomes 12 and the next id is 13.
constexpr const char* kRaiseSequence = "UPDATE sqlite_sequence SET seq = MAX(seq, ?2) WHERE name = ?1";
// For a rebuilt table that has no sequence row yet, as when no rows were copied into it.
constexpr const char* kInsertSequence = "INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)";

// Step 2.
constexpr const char* kAddEventTime = "ALTER TABLE causal_edges ADD COLUMN event_time INTEGER NOT NULL DEFAULT 0";
// SQLite adds a NOT NULL column only with a non-NULL default. The 0 also marks the rows that the
// fill statements below must still set.
constexpr const char* kAddDiscoveredAt = "ALTER TABLE causal_edges ADD COLUMN discovered_at INTEGER NOT NULL DEFAULT 0";
// A legacy created_at that is NULL would break the NOT NULL column; such rows
// take the migration time like tables without created_at.
constexpr const char* kFillEventTimeFromCreated =
    "UPDATE causal_edges SET event_time = COALESCE(created_at, ?1) WHERE event_time = 0";
constexpr const char* kFillDiscoveredAtFromCreated =
    "UPDATE causal_edges SET discovered_at = COALESCE(created_at, ?1) WHERE discovered_at = 0";
constexpr const char* kFillEventTimeNow = "UPDATE causal_edges SET event_time = ?1 WHERE event_time = 0";
constexpr const char* kFillDiscoveredAtNow = "UPDATE causal_edges SET discovered_at = ?1 WHERE discovered_at = 0";
// Existing rows get NULL here, which means they all start out live.
constexpr const char* kAddValidTo = "ALTER TABLE causal_edges ADD COLUMN valid_to INTEGER";
constexpr const char* kDropCreatedAt = "ALTER TABLE causal_edges DROP COLUMN created_at";
constexpr const char* kMetaAddDiscoveredAt =
    "ALTER TABLE meta_causal_edges ADD COLUMN discovered_at INTEGER NOT NULL DEFAULT 0";
constexpr const char* kMetaAddValidFrom = "ALTER TABLE meta_causal_edges ADD COLUMN valid_from INTEGER";
constexpr const char* kMetaAddValidTo = "ALTER TABLE meta_causal_edges ADD COLUMN valid_to INTEGER";
// Step 7.
constexpr const char* kCreateFactsV7 =
    "CREATE TABLE agent_facts_v7 (\n"
    "    id              INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    key             TEXT NOT NULL,\n"
    "    value           TEXT NOT NULL,\n"
    "    scope           TEXT NOT NULL DEFAULT 'user' CHECK(scope IN ('user','session','agent') OR instr(scope, ':') > 1),\n"
    "    source          TEXT NOT NULL DEFAULT 'agent',\n"
    "    confidence      REAL NOT NULL DEFAULT 0.8,\n"
    "    created_at      INTEGER NOT NULL,\n"
    "    updated_at      INTEGER NOT NULL,\n"
    "    valid_to        INTEGER,\n"
    "    embedding_model TEXT,\n"
    "    UNIQUE(key, value, scope)\n"
    ")";
// The same list fills both places, so columns pair up by name whatever their order in the old
// table.
constexpr const char* kCopyFactsV7 = "INSERT INTO agent_facts_v7 ({0}) SELECT {0} FROM agent_facts";
constexpr const char* kDropFacts = "DROP TABLE agent_facts";
constexpr const char* kRenameFactsV7 = "ALTER TABLE agent_facts_v7 RENAME TO agent_facts";
// Step 10.
constexpr const char* kInsertPosting = "INSERT OR IGNORE INTO bm25_index (token, chunk_id) VALUES (?1, ?2)";
constexpr const char* kSelectChunkTexts = "SELECT id, text FROM chunks";
constexpr const char* kSelectFactTexts = "SELECT id, key, value FROM agent_facts";
// Step 15.
constexpr const char* kForksDropFingerprint = "ALTER TABLE decision_forks DROP COLUMN fingerprint";
// Step 16.
constexpr const char* kCreateEdgesV16 =
    "CREATE TABLE causal_edges_v16 (\n"
    "    id                  INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    from_id             TEXT NOT NULL,\n"
    "    to_id               TEXT NOT NULL,\n"
    "    relation            TEXT NOT NULL CHECK(relation IN ('caused','enabled','prevented','no_effect','co_occurrence')),\n"
    "    confidence          REAL NOT NULL DEFAULT 0.5,\n"
    "    discovered_by       TEXT NOT NULL DEFAULT 'llm_inferred',\n"
    "    event_time          INTEGER NOT NULL,\n"
    "    discovered_at       INTEGER NOT NULL,\n"
    "    valid_to            INTEGER,\n"
    "    task_tag            TEXT,\n"
    "    access_count        INTEGER NOT NULL DEFAULT 0,\n"
    "    last_accessed_at    INTEGER,\n"
    "    outcome_polarity    TEXT CHECK(outcome_polarity IN ('positive','negative','mixed','neutral')),\n"
    "    superseded_by       INTEGER,\n"
    "    context_fingerprint TEXT,\n"
    "    context_text        TEXT,\n"
    "    FOREIGN KEY (from_id) REFERENCES chunks(id),\n"
    "    FOREIGN KEY (to_id) REFERENCES chunks(id)\n"
    ")";
// A row the rebuilt table refuses (a relation or polarity its CHECKs reject,
// a NULL where it is NOT NULL) fails the copy and with it the ladder.
constexpr const char* kCopyEdgesV16 =
    "INSERT INTO causal_edges_v16 (id, from_id, to_id, relation, confidence, discovered_by, event_time,\n"
    "    discovered_at, valid_to, task_tag, access_count, last_accessed_at, outcome_polarity, superseded_by,\n"
    "    context_fingerprint, context_text)\n"
    "SELECT id, from_id, to_id, relation, confidence, discovered_by, COALESCE(event_time, 0),\n"
    "    COALESCE(discovered_at, 0), valid_to, task_tag, COALESCE(access_count, 0), last_accessed_at,\n"
    "    outcome_polarity, superseded_by, context_fingerprint, context_text\n"
    "FROM causal_edges";
// Dropping the old table frees its name for the rename, and takes its indexes and its
// sqlite_sequence row with it.
constexpr const char* kDropEdges = "DROP TABLE causal_edges";
constexpr const char* kRenameEdgesV16 = "ALTER TABLE causal_edges_v16 RENAME TO causal_edges";

// A column a step adds to a table that exists and lacks it:
// "ALTER TABLE {table} ADD COLUMN {column} {declaration}".
struct AddedColumn {
    int step;
    const char* table;
    const char* column;
    // Goes into ALTER TABLE as it stands, so a NOT NULL column needs a non-NULL default here, or
    // SQLite refuses the statement.
    const char* declaration;
};

// The columns added by steps 3 to 18, in the order each step adds them
// (ALTER TABLE appends, so the order is the table's column order).
constexpr AddedColumn kAddedColumns[] = {
    {3, "causal_edges", "access_count", "INTEGER NOT NULL DEFAULT 0"},
    {3, "causal_edges", "last_accessed_at", "INTEGER"},
    {4, "causal_edges", "outcome_polarity",
     "TEXT CHECK(outcome_polarity IN ('positive','negative','mixed','neutral'))"},
    {5, "meta_causal_edges", "strata_count", "INTEGER"},
    {5, "meta_causal_edges", "strata", "TEXT"},
    {5, "meta_causal_edges", "confounded", "INTEGER"},
    {5, "meta_causal_edges", "simpson", "INTEGER"},
    {8, "session_logs", "embedding", "BLOB"},
    {8, "session_logs", "distilled_at", "INTEGER"},
    {8, "causal_edges", "superseded_by", "INTEGER"},
    {9, "chunks", "q_value", "REAL NOT NULL DEFAULT 0.5"},
    {9, "chunks", "sparse_code", "TEXT"},
    {12, "agent_facts", "superseded_by", "INTEGER"},
    {14, "causal_edges", "context_fingerprint", "TEXT"},
    {14, "causal_edges", "context_text", "TEXT"},
    {17, "causal_edges", "bias_flag", "TEXT"},
    {18, "causal_edges", "influenced_by", "TEXT"},
};

Status exec(sqlite::Connection& conn, std::string_view sql) { return conn.exec(sql); }

// Adds `column` with `ddl` when it is missing from `cols`.
Status add_if_absent(sqlite::Connection& conn, const std::set<std::string>& cols, const char* column, const char* ddl) {
    // `cols` is the caller's snapshot from before any ALTER, which holds as long as each column is
    // added once.
    if (cols.count(column)) return Status::Ok();
    return exec(conn, ddl);
}

// Adds the columns of kAddedColumns that step `step` lists, table by table
// in the order listed: the table's columns are read once, and a table that
// does not exist is skipped.
Status add_columns(sqlite::Connection& conn, int step) {
    // Table of the previous matching entry. Step 8 lists two session_logs columns and then one of
    // causal_edges, so it reads columns twice, not three times; entries of one table must stay
    // adjacent for this.
    const char* table = nullptr;
    std::optional<std::set<std::string>> cols;  // absent: no such table
    for (const AddedColumn& c : kAddedColumns) {
        if (c.step != step) continue;
        // Compares the text, since equal string literals need not share an address.
        if (!table || std::string_view(table) != c.table) {
            table = c.table;
            QV_TRY(has, table_exists(conn, table));
            // Cleared before the check, so that a missing table does not inherit the columns of
            // the table before it.
            cols.reset();
            if (has) {
                QV_TRY(names, column_names(conn, table));
                cols = std::move(names);
            }
        }
        if (!cols || cols->count(c.column)) continue;
        QV_CHECK(exec(conn, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.column, c.declaration)));
    }
    return Status::Ok();
}

// AUTOINCREMENT ids must never be reused after a table rebuild: the new table
// inherits the old high-water mark.
Result<std::optional<int64_t>> read_sequence(sqlite::Connection& conn, std::string_view table) {
    QV_TRY(st, conn.prepare(kSelectSequence));
    QV_CHECK(st.bind(1, table));
    QV_TRY(row, st.step());
    // No sequence row means there is no mark to carry over, and restore_sequence then does
    // nothing.
    if (!row) return std::optional<int64_t>();
    return std::optional<int64_t>(st.column_int64(0));
}

Status restore_sequence(sqlite::Connection& conn, std::string_view table, std::optional<int64_t> seq) {
    if (!seq) return Status::Ok();
    QV_TRY(up, conn.prepare(kRaiseSequence));
    QV_CHECK(up.bind_all(table, *seq));
    QV_TRY(changed, up.execute());
    // SQLite counts matched rows even when the value stays the same, so zero means the table has
    // no row yet. The insert must wait for that answer, because sqlite_sequence has no unique key
    // to stop a second row for the same name.
    if (changed > 0) return Status::Ok();
    QV_TRY(ins, conn.prepare(kInsertSequence));
    QV_CHECK(ins.bind_all(table, *seq));
    QV_TRY(n, ins.execute());
    (void)n;
    return Status::Ok();
}

Status step2(sqlite::Connection& conn) {
    QV_TRY(has_edges, table_exists(conn, "causal_edges"));
    // Read once, so that all rows filled by this step carry the same time.
    const int64_t now = clock::now_secs();
    if (has_edges) {
        QV_TRY(cols, column_names(conn, "causal_edges"));
        // Decides the source of both fills below. A row with created_at 1700 gets 1700 in each new
        // column; a NULL there, or a table without the column, gives the migration time.
        const bool has_created = cols.count("created_at") > 0;
        if (!cols.count("event_time")) {
            QV_CHECK(exec(conn, kAddEventTime));
            QV_CHECK(
                store::rows::execute_bound(conn, has_created ? kFillEventTimeFromCreated : kFillEventTimeNow, now));
        }
        if (!cols.count("discovered_at")) {
            QV_CHECK(exec(conn, kAddDiscoveredAt));
            QV_CHECK(store::rows::execute_bound(conn, has_created ? kFillDiscoveredAtFromCreated : kFillDiscoveredAtNow,
                                                now));
        }
        QV_CHECK(add_if_absent(conn, cols, "valid_to", kAddValidTo));
        // Comes last because both fills read created_at.
        if (has_created) QV_CHECK(exec(conn, kDropCreatedAt));
    }
    QV_TRY(has_meta, table_exists(conn, "meta_causal_edges"));
    if (has_meta) {
        QV_TRY(cols, column_names(conn, "meta_causal_edges"));
        if (!cols.count("discovered_at")) {
            QV_CHECK(exec(conn, kMetaAddDiscoveredAt));
            // Runs only right after the column was added, with the same time the causal edges got.
            QV_CHECK(backfill_meta_discovered_at(conn, now));
        }
        QV_CHECK(add_if_absent(conn, cols, "valid_from", kMetaAddValidFrom));
        QV_CHECK(add_if_absent(conn, cols, "valid_to", kMetaAddValidTo));
    }
    return Status::Ok();
}

Status step7(sqlite::Connection& conn) {
    QV_TRY(has, table_exists(conn, "agent_facts"));
    if (!has) return Status::Ok();
    QV_TRY(cols, column_names(conn, "agent_facts"));
    // Copy the columns the old table has; a missing optional one takes its default.
    static const char* const kColumns[] = {"id",         "key",        "value",      "scope",    "source",
                                           "confidence", "created_at", "updated_at", "valid_to", "embedding_model"};
    // An old table with only id, key, value, created_at and updated_at gives "id, key, value,
    // created_at, updated_at"; its rows then take scope 'user', source 'agent' and confidence 0.8
    // from the new table's defaults.
    std::string list;
    for (const char* c : kColumns) {
        if (!cols.count(c)) continue;
        if (!list.empty()) list += ", ";
        list += c;
    }
    // Must come before the drop, since SQLite deletes a table's sequence row together with the
    // table.
    QV_TRY(seq, read_sequence(conn, "agent_facts"));
    QV_CHECK(exec(conn, kCreateFactsV7));
    QV_CHECK(exec(conn, fmt::format(fmt::runtime(kCopyFactsV7), list)));
    QV_CHECK(exec(conn, kDropFacts));
    QV_CHECK(exec(conn, kRenameFactsV7));
    // After the rename, because the sequence row is looked up under the table's final name.
    return restore_sequence(conn, "agent_facts", seq);
}

// Steps whose whole work is the columns they add.
template <int N>
Status columns_of_step(sqlite::Connection& conn) {
    // Fixing the step number as a template argument gives a plain function that fits Step::run.
    return add_columns(conn, N);
}

// One rung of the ladder: `run` is called when the database's version is below `number`, inside
// the ladder's transaction, so it must not begin or commit one itself.
struct Step {
    int number;
    Status (*run)(sqlite::Connection&);
};

// Must stay in ascending order, as run_ladder walks it front to back without sorting. A number
// without an entry, such as 6, is simply passed over.
constexpr Step kSteps[] = {
    {2, step2},           {3, columns_of_step<3>}, {4, columns_of_step<4>}, {5, columns_of_step<5>},
    {7, step7},           {8, columns_of_step<8>}, {9, columns_of_step<9>}, {10, migrate_to_v10},
    {11, migrate_to_v11}, {12, migrate_to_v12},    {13, migrate_to_v13},    {14, migrate_to_v14},
    {15, migrate_to_v15}, {16, migrate_to_v16},    {17, migrate_to_v17},    {18, migrate_to_v18},
    {19, migrate_to_v19},
};

Status run_ladder(sqlite::Connection& conn) {
    // `stored` keeps the value from the header while `version` may be replaced by detection; the
    // check at the end needs the former.
    QV_TRY(stored, conn.query_int64(kUserVersion));
    int64_t version = stored;
    // SQLite reports 0 for a file that never had its version set, which may be a new database or
    // an old unstamped one. Only the tables can tell them apart.
    if (version < 1) {
        QV_TRY(detected, detect_version(conn));
        version = detected;
    } else if (version > store::SCHEMA_VERSION) {
        return newer_version_error(version);
    }
    for (const Step& s : kSteps) {
        // From version 9 this runs steps 10 and up; at the current version none of them.
        if (s.number > version) QV_CHECK(s.run(conn));
    }
    // Runs even when no step did: a database without causal_edges is detected as current, so its
    // tables come from this batch and not from the steps.
    QV_CHECK(conn.exec(store::SCHEMA_BATCH));
    // Rewriting an unchanged version would still write the header, making
    // every open a write that other connections see through data_version.
    if (stored == store::SCHEMA_VERSION) return Status::Ok();
    return conn.exec(fmt::format("PRAGMA user_version = {}", store::SCHEMA_VERSION));
}

}  // namespace

Error newer_version_error(int64_t stored) {
    return Error(fmt::format("DB schema version {} is newer than supported {}", stored, store::SCHEMA_VERSION));
}

Result<bool> table_exists(sqlite::Connection& conn, std::string_view name) {
    // The name is compared case-sensitively, so it must be spelled as in the CREATE statement.
    QV_TRY(st, conn.prepare_cached(kTableExists));
    QV_CHECK(st.bind(1, name));
    QV_TRY(row, st.step());
    return row && st.column_int64(0) > 0;
}

Result<std::set<std::string>> column_names(sqlite::Connection& conn, std::string_view table) {
    // PRAGMA arguments cannot be bound; the names here are our own constants,
    // quoted as an identifier all the same.
    std::string quoted = "\"";
    for (char c : table) {
        // Doubles an embedded quotation mark as SQL identifiers require: a"b becomes "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    QV_TRY(st, conn.prepare(fmt::format("PRAGMA table_info({})", quoted)));
    std::set<std::string> out;
    for (;;) {
        QV_TRY(row, st.step());
        if (!row) break;
        // Column 1 of table_info is the column's name. An unknown table yields no rows and so an
        // empty set, not an error.
        out.insert(st.column_text(1));
    }
    return out;
}

Status backfill_meta_discovered_at(sqlite::Connection& conn, int64_t now) {
    return store::rows::execute_bound(conn, kBackfillMetaDiscoveredAt, now);
}

Result<int64_t> detect_version(sqlite::Connection& conn) {
    QV_TRY(has_edges, table_exists(conn, "causal_edges"));
    // Nothing to upgrade: answering with the current version skips all steps.
    if (!has_edges) return store::SCHEMA_VERSION;
    QV_TRY(cols, column_names(conn, "causal_edges"));
    // Markers are tested from newest to oldest, because columns accumulate: a version 8 table also
    // has event_time and access_count, and the reverse order would stop at 2. Step 8 adds
    // superseded_by.
    if (cols.count("superseded_by")) {
        QV_TRY(has_chunks, table_exists(conn, "chunks"));
        if (!has_chunks) return int64_t{8};
        QV_TRY(chunk_cols, column_names(conn, "chunks"));
        // Step 9 adds q_value. 9 is the highest answer for a database that has causal_edges, so
        // steps 10 and up run for it.
        return int64_t{chunk_cols.count("q_value") ? 9 : 8};
    }
    if (cols.count("outcome_polarity")) {
        QV_TRY(has_meta, table_exists(conn, "meta_causal_edges"));
        if (!has_meta) return int64_t{4};
        QV_TRY(meta_cols, column_names(conn, "meta_causal_edges"));
        // Step 5 changes only meta_causal_edges, so the causal_edges columns cannot tell 4 from 5.
        return int64_t{meta_cols.count("confounded") ? 5 : 4};
    }
    if (cols.count("access_count")) return int64_t{3};
    if (cols.count("event_time")) return int64_t{2};
    // None of the markers is there, so the ladder starts at step 2.
    return int64_t{1};
}

Status migrate_to_v10(sqlite::Connection& conn) {
    // The table must exist before the insert below is prepared, as SQLite resolves table names at
    // that point.
    QV_CHECK(conn.exec(store::kBm25IndexDdl));
    QV_TRY(insert, conn.prepare(kInsertPosting));
    int64_t count = 0;
    auto add = [&](const std::string& token, const std::string& id) -> Status {
        QV_CHECK(insert.bind_all(token, id));
        QV_TRY(n, insert.execute());
        (void)n;
        // Counts tokens offered, including repeated pairs that INSERT OR IGNORE drops, so the
        // logged number can exceed the rows added.
        ++count;
        return Status::Ok();
    };
    QV_TRY(has_chunks, table_exists(conn, "chunks"));
    if (has_chunks) {
        QV_TRY(stmt, conn.prepare(kSelectChunkTexts));
        for (;;) {
            QV_TRY(row, stmt.step());
            if (!row) break;
            std::string id, text;
            QV_CHECK(store::rows::read_columns(stmt, id, text));
            for (const auto& token : patterns::tokenizer::tokenize(text, false)) QV_CHECK(add(token, id));
        }
    } else {
        log::debug(kLogTarget, "v10: no chunks table yet, skipping chunk backfill");
    }
    QV_TRY(has_facts, table_exists(conn, "agent_facts"));
    if (has_facts) {
        QV_TRY(stmt, conn.prepare(kSelectFactTexts));
        for (;;) {
            QV_TRY(row, stmt.step());
            if (!row) break;
            int64_t id = 0;
            std::string key, value;
            QV_CHECK(store::rows::read_columns(stmt, id, key, value));
            // Facts share the index with chunks but have integer ids; the prefix turns id 42 into
            // "fact:42".
            const std::string doc = fmt::format("fact:{}", id);
            // The space keeps the end of the key and the start of the value from running together:
            // "lang" and "cpp" are indexed as "lang cpp", not "langcpp".
            for (const auto& token : patterns::tokenizer::tokenize(key + " " + value, false)) QV_CHECK(add(token, doc));
        }
    }
    log::debug(kLogTarget, "v10 migration: bm25 index backfilled", {{"count", count}});
    return Status::Ok();
}

Status migrate_to_v11(sqlite::Connection& conn) { return conn.exec(store::kCooccurrenceEdgesDdl); }

// Has to follow step 7, whose copy list lacks superseded_by and would drop the column.
Status migrate_to_v12(sqlite::Connection& conn) { return add_columns(conn, 12); }

Status migrate_to_v13(sqlite::Connection& conn) { return conn.exec(store::RECALL_AUDIT_DDL); }

Status migrate_to_v14(sqlite::Connection& conn) {
    QV_TRY(has_edges, table_exists(conn, "causal_edges"));
    QV_CHECK(add_columns(conn, 14));
    QV_CHECK(conn.exec(store::RUNG3_PHASE_A_TABLES_DDL));
    // An index cannot be created on a missing table, so this waits for causal_edges to exist, and
    // it follows the columns added above.
    if (has_edges) QV_CHECK(conn.exec(store::kCausalFingerprintIndexDdl));
    return Status::Ok();
}

Status migrate_to_v15(sqlite::Connection& conn) {
    QV_TRY(has, table_exists(conn, "decision_forks"));
    if (!has) return Status::Ok();
    QV_TRY(cols, column_names(conn, "decision_forks"));
    // Dropping a column that is not there is an error in SQLite, so a table already without it is
    // left alone.
    if (!cols.count("fingerprint")) return Status::Ok();
    return conn.exec(kForksDropFingerprint);
}

Status migrate_to_v16(sqlite::Connection& conn) {
    QV_TRY(has, table_exists(conn, "causal_edges"));
    if (!has) return Status::Ok();
    // Read while the old table still exists; the drop below removes its sequence row.
    QV_TRY(seq, read_sequence(conn, "causal_edges"));
    QV_CHECK(conn.exec(kCreateEdgesV16));
    // Names columns that steps 2, 3, 4, 8 and 14 add, so those must have run. Edges pointing at a
    // chunk that is gone are copied too, because run_migrations has switched foreign keys off.
    QV_CHECK(conn.exec(kCopyEdgesV16));
    QV_CHECK(conn.exec(kDropEdges));
    QV_CHECK(conn.exec(kRenameEdgesV16));
    QV_CHECK(restore_sequence(conn, "causal_edges", seq));
    // The old indexes went with the dropped table, so they are built again on the renamed one.
    QV_CHECK(conn.exec(store::kCausalEdgesIndexesDdl));
    return Status::Ok();
}

// Must come after step 16: its rebuild does not carry bias_flag over. The same holds for
// influenced_by in step 18.
Status migrate_to_v17(sqlite::Connection& conn) { return add_columns(conn, 17); }

Status migrate_to_v18(sqlite::Connection& conn) { return add_columns(conn, 18); }

Status migrate_to_v19(sqlite::Connection& conn) {
    QV_TRY(has, table_exists(conn, "chunk_embeddings"));
    if (has) return Status::Ok();
    return conn.exec(store::kChunkEmbeddingsDdl);
}

namespace {

Status ladder_in_transaction(sqlite::Connection& conn, sqlite::Transaction::Kind kind) {
    QV_TRY(tx, sqlite::Transaction::begin(conn, kind));
    // An error returns before the commit, so steps that succeeded before the failing one are not
    // committed alone.
    QV_CHECK(run_ladder(conn));
    return tx.commit();
}

}  // namespace

Status migrate_schema(sqlite::Connection& conn) {
    // A ladder that will write takes the write lock up front, so that other
    // processes opening or upgrading the same file at the same moment wait
    // their turn under the busy timeout: a deferred transaction that read
    // first could not take the lock after another commit and would fail at
    // once with "database is locked". A database already at the current
    // version normally writes nothing and reads without waiting for writers;
    // should its batch need to write (a missing index) and lose that race,
    // it runs again holding the lock.
    QV_TRY(stored, conn.query_int64(kUserVersion));
    using Kind = sqlite::Transaction::Kind;
    Status done = ladder_in_transaction(conn, stored == store::SCHEMA_VERSION ? Kind::Deferred : Kind::Immediate);
    // The mask reduces an extended result code to its primary one: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff is 5, SQLITE_BUSY. Other errors, and a ladder that already began as
    // Immediate, are not tried again.
    if (!done.ok() && stored == store::SCHEMA_VERSION && (conn.last_error_code() & 0xff) == SQLITE_BUSY) {
        done = ladder_in_transaction(conn, Kind::Immediate);
    }
    return done;
}

Status run_migrations(sqlite::Connection& conn) {
    QV_CHECK(conn.exec("PRAGMA foreign_keys=OFF"));
    // The status is held back rather than returned at once, so that foreign keys are switched on
    // again after a failed ladder too.
    Status migrated = migrate_schema(conn);
    QV_CHECK(conn.exec("PRAGMA foreign_keys=ON"));
    QV_CHECK(migrated);
    // Runs only after a successful migration, and what it finds does not change the result.
    report_foreign_key_violations(conn);
    return Status::Ok();
}

void report_foreign_key_violations(sqlite::Connection& conn) {
    std::vector<std::string> violations;
    // The lambda gives QV_TRY and QV_CHECK a function returning Status to leave from, as the outer
    // one returns void.
    Status checked = [&]() -> Status {
        QV_TRY(st, conn.prepare(kForeignKeyCheck));
        for (;;) {
            QV_TRY(row, st.step());
            if (!row) break;
            std::string table, parent;
            int64_t rowid = 0;
            QV_CHECK(store::rows::read_columns(st, table, rowid, parent));
            violations.push_back(fmt::format("{} rowid={} → parent {}", table, rowid, parent));
        }
        return Status::Ok();
    }();
    if (!checked.ok()) {
        // Rows gathered before the failure are not printed, since the list would be incomplete.
        report_foreign_key_check_failure(checked.error().to_string());
        return;
    }
    // Prints nothing when there are no violations, so a normal open stays silent.
    if (!violations.empty()) {
        fmt::print(stderr, "[migrate] foreign_key_check: {} violation(s) in legacy data (kept as-is): {}\n",
                   violations.size(), fmt::join(violations, "; "));
    }
    std::fflush(stderr);
}

void report_foreign_key_check_failure(std::string_view error) {
    fmt::print(stderr, "[migrate] foreign_key_check failed to run: {}\n", error);
    std::fflush(stderr);
}

}  // namespace qv::migrate

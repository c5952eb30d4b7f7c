/*
 * Supplies the SQL text that lays out the database, along with the names of its tables and
 * indexes. Nothing here runs SQL: callers execute the views. Because the pieces are macros,
 * adjacent literals join at compile time, so one copy of each statement serves both SCHEMA_BATCH
 * and the single constants used for migration. schema_difference builds its reference database
 * from SCHEMA_BATCH, so an edit to a table text also changes what existing databases are compared
 * with. A new table or index therefore needs its statement in the batch and its name in the
 * matching list.
 */
#include "corelib/store/schema.h"

namespace qv::store {

#define QV_CHUNKS_DDL                              \
    "CREATE TABLE IF NOT EXISTS chunks (\n"        \
    "    id          TEXT PRIMARY KEY,\n"          \
    "    text        TEXT NOT NULL,\n"             \
    "    created_at  INTEGER NOT NULL,\n"          \
    "    q_value     REAL NOT NULL DEFAULT 0.5,\n" \
    "    sparse_code TEXT\n"                       \
    ");\n"

// Only task_tag, embedding and distilled_at may be NULL; an insert has to name every other column
// except id with a value, because none has a default. SQLite stores NULL keys in an ordinary
// index, so idx_session_logs_distilled can answer "distilled_at IS NULL" as well as a range of
// times. The table refers to no other, so its rows can be written and removed in any order
// relative to chunks.
#define QV_SESSION_LOGS_DDL                                                              \
    "CREATE TABLE IF NOT EXISTS session_logs (\n"                                        \
    "    id           TEXT PRIMARY KEY,\n"                                               \
    "    session_id   INTEGER NOT NULL,\n"                                               \
    "    turn_index   INTEGER NOT NULL,\n"                                               \
    "    speaker      TEXT NOT NULL,\n"                                                  \
    "    text         TEXT NOT NULL,\n"                                                  \
    "    event_time   INTEGER NOT NULL,\n"                                               \
    "    task_tag     TEXT,\n"                                                           \
    "    embedding    BLOB,\n"                                                           \
    "    distilled_at INTEGER\n"                                                         \
    ");\n"                                                                               \
    "CREATE INDEX IF NOT EXISTS idx_session_logs_session ON session_logs(session_id);\n" \
    "CREATE INDEX IF NOT EXISTS idx_session_logs_task ON session_logs(task_tag);\n"      \
    "CREATE INDEX IF NOT EXISTS idx_session_logs_distilled ON session_logs(distilled_at);\n"

// relation has to be one of the five words in exactly this lowercase spelling, as the comparison
// is case-sensitive. outcome_polarity may also stay NULL: NULL IN (...) is NULL, and a CHECK fails
// only on false. AUTOINCREMENT keeps SQLite from giving the id of a deleted edge to a later one,
// so an old number in superseded_by or in edge_embeddings cannot come to mean another edge.
// superseded_by has no REFERENCES clause, so SQLite does not check that number. A new relation
// word needs the table rebuilt in existing databases, since SQLite cannot alter a CHECK in place.
#define QV_CAUSAL_EDGES_TABLE                                                                                                  \
    "CREATE TABLE IF NOT EXISTS causal_edges (\n"                                                                              \
    "    id                  INTEGER PRIMARY KEY AUTOINCREMENT,\n"                                                             \
    "    from_id             TEXT NOT NULL,\n"                                                                                 \
    "    to_id               TEXT NOT NULL,\n"                                                                                 \
    "    relation            TEXT NOT NULL CHECK(relation IN ('caused','enabled','prevented','no_effect','co_occurrence')),\n" \
    "    confidence          REAL NOT NULL DEFAULT 0.5,\n"                                                                     \
    "    discovered_by       TEXT NOT NULL DEFAULT 'llm_inferred',\n"                                                          \
    "    event_time          INTEGER NOT NULL,\n"                                                                              \
    "    discovered_at       INTEGER NOT NULL,\n"                                                                              \
    "    valid_to            INTEGER,\n"                                                                                       \
    "    task_tag            TEXT,\n"                                                                                          \
    "    access_count        INTEGER NOT NULL DEFAULT 0,\n"                                                                    \
    "    last_accessed_at    INTEGER,\n"                                                                                       \
    "    outcome_polarity    TEXT CHECK(outcome_polarity IN ('positive','negative','mixed','neutral')),\n"                     \
    "    superseded_by       INTEGER,\n"                                                                                       \
    "    context_fingerprint TEXT,\n"                                                                                          \
    "    context_text        TEXT,\n"                                                                                          \
    "    bias_flag           TEXT,\n"                                                                                          \
    "    influenced_by       TEXT,\n"                                                                                          \
    "    FOREIGN KEY (from_id) REFERENCES chunks(id),\n"                                                                       \
    "    FOREIGN KEY (to_id) REFERENCES chunks(id)\n"                                                                          \
    ");\n"

// A partial index: edges without a fingerprint take no space in it. SQLite uses it only for
// queries whose WHERE rules out NULL, such as context_fingerprint = ?1; a search for rows where
// the column is NULL has to go another way. The WHERE clause is part of the stored index text,
// which schema_difference compares, so an index without it counts as different.
#define QV_CAUSAL_FINGERPRINT_INDEX                                                          \
    "CREATE INDEX IF NOT EXISTS idx_causal_fingerprint ON causal_edges(context_fingerprint)" \
    " WHERE context_fingerprint IS NOT NULL;\n"

// Ends with the fingerprint index, making six in all. Each is on a single column, so a query that
// filters on from_id and valid_to together usually narrows by one of them and tests the other row
// by row. causal_edges has to exist with all six columns before this runs: IF NOT EXISTS skips an
// index that is already there, but a missing table or column is still an error.
#define QV_CAUSAL_EDGES_INDEXES                                                       \
    "CREATE INDEX IF NOT EXISTS idx_causal_from ON causal_edges(from_id);\n"          \
    "CREATE INDEX IF NOT EXISTS idx_causal_to ON causal_edges(to_id);\n"              \
    "CREATE INDEX IF NOT EXISTS idx_causal_task ON causal_edges(task_tag);\n"         \
    "CREATE INDEX IF NOT EXISTS idx_causal_event_time ON causal_edges(event_time);\n" \
    "CREATE INDEX IF NOT EXISTS idx_causal_valid ON causal_edges(valid_to);\n" QV_CAUSAL_FINGERPRINT_INDEX

// from_id and to_id have the same type as in causal_edges but no foreign key, so SQLite accepts
// ids here that are not in chunks. The four relation words are a separate set: 'caused' is
// rejected here and 'refines' is rejected in causal_edges. discovered_at has to be given, while
// both ends of the validity range, valid_from and valid_to, may stay NULL.
#define QV_META_EDGES_DDL                                                                                     \
    "CREATE TABLE IF NOT EXISTS meta_causal_edges (\n"                                                        \
    "    id            INTEGER PRIMARY KEY AUTOINCREMENT,\n"                                                  \
    "    from_id       TEXT NOT NULL,\n"                                                                      \
    "    to_id         TEXT NOT NULL,\n"                                                                      \
    "    relation      TEXT NOT NULL CHECK(relation IN ('similar_to','repeated','contradicts','refines')),\n" \
    "    pattern       TEXT,\n"                                                                               \
    "    confidence    REAL NOT NULL DEFAULT 0.5,\n"                                                          \
    "    discovered_at INTEGER NOT NULL,\n"                                                                   \
    "    valid_from    INTEGER,\n"                                                                            \
    "    valid_to      INTEGER,\n"                                                                            \
    "    strata_count  INTEGER,\n"                                                                            \
    "    strata        TEXT,\n"                                                                               \
    "    confounded    INTEGER,\n"                                                                            \
    "    simpson       INTEGER\n"                                                                             \
    ");\n"                                                                                                    \
    "CREATE INDEX IF NOT EXISTS idx_meta_from ON meta_causal_edges(from_id);\n"                               \
    "CREATE INDEX IF NOT EXISTS idx_meta_to ON meta_causal_edges(to_id);\n"                                   \
    "CREATE INDEX IF NOT EXISTS idx_meta_valid ON meta_causal_edges(valid_to);\n"

// edge_id is both the primary key and the reference, so an edge has at most one vector, whatever
// the model: storing one from another model means replacing the row. With foreign keys enforced,
// the edge has to exist first, and this row has to go before the edge can be deleted.
#define QV_EDGE_EMBEDDINGS_DDL                                          \
    "CREATE TABLE IF NOT EXISTS edge_embeddings (\n"                    \
    "    edge_id    INTEGER PRIMARY KEY REFERENCES causal_edges(id),\n" \
    "    model      TEXT NOT NULL,\n"                                   \
    "    vector     BLOB NOT NULL,\n"                                   \
    "    created_at INTEGER NOT NULL\n"                                 \
    ");\n"

// Same layout as edge_embeddings, but keyed by the text id of a chunk. As an INTEGER PRIMARY KEY,
// edge_id is the rowid itself; a TEXT key instead gets an index that SQLite creates and names.
// That index is not listed in kIndexNames, and read_indexes passes over it because its origin is
// "pk".
#define QV_CHUNK_EMBEDDINGS_DDL                                \
    "CREATE TABLE IF NOT EXISTS chunk_embeddings (\n"          \
    "    chunk_id   TEXT PRIMARY KEY REFERENCES chunks(id),\n" \
    "    model      TEXT NOT NULL,\n"                          \
    "    vector     BLOB NOT NULL,\n"                          \
    "    created_at INTEGER NOT NULL\n"                        \
    ");\n"

// scope is one of three fixed words or a text with a colon after at least one character: instr
// gives 5 for 'task:x', which passes, 1 for ':x' and 0 for 'team', which both fail. UNIQUE covers
// key, value and scope but not valid_to, so a retired fact still holds its triple: inserting the
// same three again conflicts, and bringing the fact back means updating its row. Two different
// values for one key and scope can stand side by side, so finding the current one takes a test of
// valid_to.
#define QV_AGENT_FACTS_DDL                                                                                                    \
    "CREATE TABLE IF NOT EXISTS agent_facts (\n"                                                                              \
    "    id              INTEGER PRIMARY KEY AUTOINCREMENT,\n"                                                                \
    "    key             TEXT NOT NULL,\n"                                                                                    \
    "    value           TEXT NOT NULL,\n"                                                                                    \
    "    scope           TEXT NOT NULL DEFAULT 'user' CHECK(scope IN ('user','session','agent') OR instr(scope, ':') > 1),\n" \
    "    source          TEXT NOT NULL DEFAULT 'agent',\n"                                                                    \
    "    confidence      REAL NOT NULL DEFAULT 0.8,\n"                                                                        \
    "    created_at      INTEGER NOT NULL,\n"                                                                                 \
    "    updated_at      INTEGER NOT NULL,\n"                                                                                 \
    "    valid_to        INTEGER,\n"                                                                                          \
    "    superseded_by   INTEGER,\n"                                                                                          \
    "    embedding_model TEXT,\n"                                                                                             \
    "    UNIQUE(key, value, scope)\n"                                                                                         \
    ");\n"                                                                                                                    \
    "CREATE INDEX IF NOT EXISTS idx_facts_key ON agent_facts(key);\n"                                                         \
    "CREATE INDEX IF NOT EXISTS idx_facts_scope ON agent_facts(scope);\n"                                                     \
    "CREATE INDEX IF NOT EXISTS idx_facts_valid ON agent_facts(valid_to);\n"

// Holds at most one vector per fact, keyed by the fact's own id. Because agent_facts uses
// AUTOINCREMENT, a row left behind after its fact was deleted, possible while foreign keys are not
// enforced, cannot attach itself to a newer fact.
#define QV_FACTS_EMBEDDINGS_DDL                                        \
    "CREATE TABLE IF NOT EXISTS agent_facts_embeddings (\n"            \
    "    fact_id    INTEGER PRIMARY KEY REFERENCES agent_facts(id),\n" \
    "    model      TEXT NOT NULL,\n"                                  \
    "    vector     BLOB NOT NULL,\n"                                  \
    "    created_at INTEGER NOT NULL\n"                                \
    ");\n"

// One row per distinct token of a chunk: a token that occurs three times still gives one row, and
// no count is kept. chunk_id has no REFERENCES clause because it also holds "fact:<id>" keys,
// which are not in chunks. The primary key starts with token and serves lookups by word;
// idx_bm25_chunk serves the other direction, finding all postings of one chunk, for example to
// remove them.
#define QV_BM25_DDL                             \
    "CREATE TABLE IF NOT EXISTS bm25_index (\n" \
    "    token    TEXT NOT NULL,\n"             \
    "    chunk_id TEXT NOT NULL,\n"             \
    "    PRIMARY KEY (token, chunk_id)\n"       \
    ");\n"                                      \
    "CREATE INDEX IF NOT EXISTS idx_bm25_chunk ON bm25_index(chunk_id);\n"

// The key is the ordered pair, so (a, b) and (b, a) are two rows with weights of their own.
// Inserting a pair that is already there conflicts, so strengthening a link means updating weight
// and updated_at in the existing row. A first insert without a weight starts at 0.2.
#define QV_COOCCURRENCE_DDL                                 \
    "CREATE TABLE IF NOT EXISTS cooccurrence_edges (\n"     \
    "    from_id    TEXT NOT NULL REFERENCES chunks(id),\n" \
    "    to_id      TEXT NOT NULL REFERENCES chunks(id),\n" \
    "    weight     REAL NOT NULL DEFAULT 0.2,\n"           \
    "    updated_at INTEGER NOT NULL,\n"                    \
    "    PRIMARY KEY (from_id, to_id)\n"                    \
    ");\n"

// task_tag is the only column an insert may leave out besides id; a recall that found nothing
// still has to give seeds_json, results_json and result_count. The index on created_at lets
// reading or pruning by time avoid a full scan.
#define QV_RECALL_AUDIT_DDL                                    \
    "CREATE TABLE IF NOT EXISTS recall_audit (\n"              \
    "    id              INTEGER PRIMARY KEY AUTOINCREMENT,\n" \
    "    created_at      INTEGER NOT NULL,\n"                  \
    "    query           TEXT NOT NULL,\n"                     \
    "    task_tag        TEXT,\n"                              \
    "    server          TEXT NOT NULL,\n"                     \
    "    mode            TEXT NOT NULL,\n"                     \
    "    seeds_json      TEXT NOT NULL,\n"                     \
    "    activated_nodes INTEGER NOT NULL,\n"                  \
    "    max_hop         INTEGER NOT NULL,\n"                  \
    "    results_json    TEXT NOT NULL,\n"                     \
    "    latency_ms      REAL NOT NULL,\n"                     \
    "    result_count    INTEGER NOT NULL\n"                   \
    ");\n"                                                     \
    "CREATE INDEX IF NOT EXISTS idx_recall_audit_created ON recall_audit(created_at);\n"

// A fork is unique as an ordered pair: (1, 2) and (2, 1) both fit, so a writer that wants one row
// per pair has to settle the order itself. In pending_predictions the columns from resolved_at on
// may be NULL, which leaves room for an outcome filled in later. idx_predictions_pending holds
// only rows with resolved_at NULL, so setting that column drops the row from the index, and its
// size follows the number of open predictions, not the length of the history.
#define QV_RUNG3_DDL                                                                                 \
    "CREATE TABLE IF NOT EXISTS decision_forks (\n"                                                  \
    "    id            INTEGER PRIMARY KEY AUTOINCREMENT,\n"                                         \
    "    edge_id_a     INTEGER NOT NULL,\n"                                                          \
    "    edge_id_b     INTEGER NOT NULL,\n"                                                          \
    "    discovered_at INTEGER NOT NULL,\n"                                                          \
    "    FOREIGN KEY (edge_id_a) REFERENCES causal_edges(id),\n"                                     \
    "    FOREIGN KEY (edge_id_b) REFERENCES causal_edges(id),\n"                                     \
    "    UNIQUE(edge_id_a, edge_id_b)\n"                                                             \
    ");\n"                                                                                           \
    "CREATE INDEX IF NOT EXISTS idx_forks_a ON decision_forks(edge_id_a);\n"                         \
    "CREATE INDEX IF NOT EXISTS idx_forks_b ON decision_forks(edge_id_b);\n"                         \
    "CREATE TABLE IF NOT EXISTS pending_predictions (\n"                                             \
    "    id              INTEGER PRIMARY KEY AUTOINCREMENT,\n"                                       \
    "    created_at      INTEGER NOT NULL,\n"                                                        \
    "    option_a        TEXT NOT NULL,\n"                                                           \
    "    option_b        TEXT NOT NULL,\n"                                                           \
    "    task_tag        TEXT,\n"                                                                    \
    "    verdict         TEXT NOT NULL CHECK(verdict IN ('prefer_a','prefer_b','no_difference')),\n" \
    "    method          TEXT NOT NULL,\n"                                                           \
    "    confidence      REAL NOT NULL,\n"                                                           \
    "    evidence        TEXT,\n"                                                                    \
    "    resolved_at     INTEGER,\n"                                                                 \
    "    resolved_option TEXT CHECK(resolved_option IS NULL OR resolved_option IN ('a','b')),\n"     \
    "    actual_polarity TEXT,\n"                                                                    \
    "    correct         INTEGER\n"                                                                  \
    ");\n"                                                                                           \
    "CREATE INDEX IF NOT EXISTS idx_predictions_pending ON pending_predictions(resolved_at)"         \
    " WHERE resolved_at IS NULL;\n"

// Every "--" line has to end in \n, or the comment would swallow the CREATE that follows it.
// Tables come before the tables that refer to them. IF NOT EXISTS makes a second run harmless, but
// it goes by name alone: a table that exists with other columns is kept as it is, and
// schema_difference is what notices. The header declares these constants extern; without that
// include, a const at namespace scope would be local to this source file.
const std::string_view SCHEMA_BATCH =
    "-- Text nodes: endpoints of causal edges, distilled items, other chunks.\n" QV_CHUNKS_DDL
    "-- Raw conversation turns (not searched by keyword).\n" QV_SESSION_LOGS_DDL
    "-- Decision -> outcome edges, soft-retired through valid_to.\n" QV_CAUSAL_EDGES_TABLE QV_CAUSAL_EDGES_INDEXES
    "-- Decision -> decision pattern edges across tasks.\n" QV_META_EDGES_DDL QV_EDGE_EMBEDDINGS_DDL
        QV_CHUNK_EMBEDDINGS_DDL
    "-- Flat facts (key, value, scope), soft-retired like causal edges.\n" QV_AGENT_FACTS_DDL QV_FACTS_EMBEDDINGS_DDL
    "-- Keyword postings: token -> chunk id or \"fact:<id>\".\n" QV_BM25_DDL QV_COOCCURRENCE_DDL QV_RECALL_AUDIT_DDL
    "-- Natural experiments and the prediction ledger.\n" QV_RUNG3_DDL;

// Expands the same macro as the batch, so a table added by migration gets the same text as one in
// a fresh database. The view points at a literal and stays valid for the whole run of the program.
const std::string_view RECALL_AUDIT_DDL = QV_RECALL_AUDIT_DDL;
// Creates both tables with their three indexes. The foreign keys of decision_forks name
// causal_edges, which has to exist by the time forks are written with enforcement on.
const std::string_view RUNG3_PHASE_A_TABLES_DDL = QV_RUNG3_DDL;
const std::string_view kCooccurrenceEdgesDdl = QV_COOCCURRENCE_DDL;
const std::string_view kChunkEmbeddingsDdl = QV_CHUNK_EMBEDDINGS_DDL;
// Several statements in one text: running only the first would create the table without
// idx_bm25_chunk, so a caller has to execute the whole batch.
const std::string_view kBm25IndexDdl = QV_BM25_DDL;
// Creates no table; causal_edges has to be there already, with context_fingerprint among its
// columns because of the sixth index.
const std::string_view kCausalEdgesIndexesDdl = QV_CAUSAL_EDGES_INDEXES;
// The last statement of kCausalEdgesIndexesDdl on its own. Running both is allowed, as the second
// attempt finds the index and does nothing.
const std::string_view kCausalFingerprintIndexDdl = QV_CAUSAL_FINGERPRINT_INDEX;

// schema_difference walks this list, and its order decides which missing table is reported first.
// A name here that SCHEMA_BATCH does not create makes that check return an error. The array size
// is written out: with fewer names than 13 the code still compiles and the rest are empty views,
// so change the number together with the list, here and in the header.
const std::array<std::string_view, 13> kTableNames = {
    "chunks",           "session_logs",   "causal_edges",           "meta_causal_edges", "edge_embeddings",
    "chunk_embeddings", "agent_facts",    "agent_facts_embeddings", "bm25_index",        "cooccurrence_edges",
    "recall_audit",     "decision_forks", "pending_predictions",
};

// Only indexes made by CREATE INDEX. Those SQLite makes itself for UNIQUE and for primary keys
// that are not the rowid are left out, since it chooses their names.
const std::array<std::string_view, 20> kIndexNames = {
    "idx_session_logs_session",
    "idx_session_logs_task",
    "idx_session_logs_distilled",
    "idx_causal_from",
    "idx_causal_to",
    "idx_causal_task",
    "idx_causal_event_time",
    "idx_causal_valid",
    "idx_causal_fingerprint",
    "idx_meta_from",
    "idx_meta_to",
    "idx_meta_valid",
    "idx_facts_key",
    "idx_facts_scope",
    "idx_facts_valid",
    "idx_bm25_chunk",
    "idx_recall_audit_created",
    "idx_forks_a",
    "idx_forks_b",
    "idx_predictions_pending",
};

}  // namespace qv::store

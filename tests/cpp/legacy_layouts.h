// Databases of older schema versions as those versions laid them out, for
// the tests of the migration ladder and of what it leaves.
#pragma once

namespace qv::testing {

inline constexpr const char* kChunksV1 =
    "CREATE TABLE chunks (id TEXT PRIMARY KEY, text TEXT NOT NULL, created_at INTEGER NOT NULL);";
inline constexpr const char* kChunksV9 =
    "CREATE TABLE chunks (id TEXT PRIMARY KEY, text TEXT NOT NULL, created_at INTEGER NOT NULL,"
    " q_value REAL NOT NULL DEFAULT 0.5, sparse_code TEXT);";
inline constexpr const char* kSessionLogsV1 =
    "CREATE TABLE session_logs (id TEXT PRIMARY KEY, session_id INTEGER NOT NULL, turn_index INTEGER NOT NULL,"
    " speaker TEXT NOT NULL, text TEXT NOT NULL, event_time INTEGER NOT NULL, task_tag TEXT);";

// causal_edges from version 14 until its rebuild in 16: no CHECK on
// relation, nullable counters.
inline constexpr const char* kCausalEdgesV14 =
    "CREATE TABLE causal_edges (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL REFERENCES chunks(id),"
    " to_id TEXT NOT NULL REFERENCES chunks(id), relation TEXT NOT NULL, confidence REAL DEFAULT 0.5,"
    " discovered_by TEXT DEFAULT 'llm_inferred', event_time INTEGER, discovered_at INTEGER, valid_to INTEGER,"
    " task_tag TEXT, access_count INTEGER, last_accessed_at INTEGER, outcome_polarity TEXT,"
    " superseded_by INTEGER, context_fingerprint TEXT, context_text TEXT);";

// Version 1 with rows: causal_edges with its created_at, meta edges whose
// columns carry no constraint beyond NOT NULL.
inline constexpr const char* kVersion1Rows =
    "CREATE TABLE causal_edges (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, to_id TEXT NOT NULL,"
    " relation TEXT NOT NULL, confidence REAL, discovered_by TEXT, task_tag TEXT, created_at INTEGER);"
    "CREATE TABLE meta_causal_edges (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL,"
    " to_id TEXT NOT NULL, relation TEXT NOT NULL, pattern TEXT, confidence REAL);"
    "INSERT INTO chunks VALUES ('d1', 'adopt sqlite', 5), ('o1', 'simpler deploys', 5);"
    "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, created_at)"
    " VALUES ('d1', 'o1', 'caused', 0.9, 'user', 111), ('d1', 'o1', 'enabled', 0.5, 'llm_inferred', 222);"
    "INSERT INTO meta_causal_edges (from_id, to_id, relation) VALUES ('d1', 'd1', 'repeated');"
    "PRAGMA user_version = 1;";

}  // namespace qv::testing

// Layout of a fresh database and the constraints it enforces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "corelib/store/schema.h"
#include "corelib/store/store.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::sqlite::Connection;
using qv::store::CausalStore;

// SQLite's own objects are left out: sqlite_sequence, which AUTOINCREMENT creates, and the
// sqlite_autoindex entries behind UNIQUE and PRIMARY KEY constraints. Without the filter the exact
// comparisons with the listed names would fail.
std::set<std::string> names_of(Connection& c, const char* type) {
    auto st = c.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->bind(1, type).ok());
    std::set<std::string> out;
    while (*st->step()) out.insert(st->column_text(0));
    return out;
}

// A statement that returns no row gives an empty string without a failure of its own; the caller's
// comparison with the expected text then fails. A statement that does not prepare is recorded as a
// failure here.
std::string text_of(Connection& c, const char* sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.ok());
    if (!st.ok() || !*st->step()) return "";
    return st->column_text(0);
}

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every schema object's definition, plus the version: a change to any shows.
std::string schema_fingerprint(Connection& c) {
    // Automatic indexes have a NULL sql, and NULL joined with || makes the whole line NULL, so
    // COALESCE keeps their type and name in the text. Unlike names_of, this keeps the sqlite_
    // objects. Sorting by name makes two runs comparable.
    auto st = c.prepare("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
    std::string out = std::to_string(*c.query_int64("PRAGMA user_version")) + "\n";
    while (*st->step()) out += st->column_text(0) + "\n";
    return out;
}

TEST(StoreSchema, FreshFileHasEveryTableIndexAndVersionAndReopeningChangesNothing) {
    const qv::testing::TempDir tmp("qv-schema-");
    const fs::path db = tmp.path() / "mem.db";
    std::string before;
    {
        auto store = CausalStore::open(db);
        ASSERT_TRUE(store.ok()) << store.error().to_string();
        auto pc = store->conn();
        ASSERT_TRUE(pc.ok());
        Connection& c = pc->conn();
        EXPECT_EQ(*c.query_int64("PRAGMA user_version"), 19);
        // SQLite normally leaves foreign keys off unless a connection turns them on, so this shows
        // that the store's connections do; the REFERENCES clauses would otherwise go unenforced.
        EXPECT_EQ(*c.query_int64("PRAGMA foreign_keys"), 1);
        // WAL mode is recorded in the file, whereas foreign_keys and synchronous hold only for the
        // connection and have to be right again on each new one.
        auto mode = c.prepare("PRAGMA journal_mode");
        ASSERT_TRUE(*mode->step());
        EXPECT_EQ(mode->column_text(0), "wal");
        EXPECT_EQ(*c.query_int64("PRAGMA synchronous"), 1);  // NORMAL

        // The names as the layout lists them, written out here so that a
        // change to the constants cannot pass unseen.
        const std::set<std::string> tables = {
            "chunks",           "session_logs",   "causal_edges",           "meta_causal_edges", "edge_embeddings",
            "chunk_embeddings", "agent_facts",    "agent_facts_embeddings", "bm25_index",        "cooccurrence_edges",
            "recall_audit",     "decision_forks", "pending_predictions",
        };
        const std::set<std::string> indexes = {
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
        // A set drops repeated names, so the counts catch a name written twice in the lists above,
        // which could otherwise hide a missing one.
        EXPECT_EQ(tables.size(), 13u);
        EXPECT_EQ(indexes.size(), 20u);
        EXPECT_EQ(std::set<std::string>(qv::store::kTableNames.begin(), qv::store::kTableNames.end()), tables);
        EXPECT_EQ(std::set<std::string>(qv::store::kIndexNames.begin(), qv::store::kIndexNames.end()), indexes);
        EXPECT_EQ(names_of(c, "table"), tables);
        EXPECT_EQ(names_of(c, "index"), indexes);
        EXPECT_TRUE(names_of(c, "trigger").empty());
        EXPECT_TRUE(names_of(c, "view").empty());
        // The postings: a rowid table keyed by (token, chunk_id), indexed by chunk id.
        EXPECT_EQ(text_of(c, "SELECT sql FROM sqlite_master WHERE name = 'bm25_index'"),
                  "CREATE TABLE bm25_index (\n    token    TEXT NOT NULL,\n    chunk_id TEXT NOT NULL,\n"
                  "    PRIMARY KEY (token, chunk_id)\n)");
        // SQLite keeps the text of a CREATE statement with its inner spaces and line breaks, so
        // this comparison and the one above it fail even when only the spacing is changed.
        EXPECT_EQ(text_of(c, "SELECT sql FROM sqlite_master WHERE name = 'idx_bm25_chunk'"),
                  "CREATE INDEX idx_bm25_chunk ON bm25_index(chunk_id)");
        EXPECT_EQ(*c.query_int64("SELECT COUNT(*) FROM bm25_index"), 0);
        before = schema_fingerprint(c);
        // The batch run again changes nothing.
        ASSERT_TRUE(c.exec(qv::store::SCHEMA_BATCH).ok());
        EXPECT_EQ(schema_fingerprint(c), before);
    }
    // Reopening writes nothing at all: not even the header changes.
    const std::string bytes = file_bytes(db);
    // Each round closes its store before the next one opens, and the bytes are compared only after
    // the last, so a write to the file on open or on close in either round would show.
    for (int i = 0; i < 2; ++i) {
        auto store = CausalStore::open(db);
        ASSERT_TRUE(store.ok()) << store.error().to_string();
        auto pc = store->conn();
        EXPECT_EQ(schema_fingerprint(pc->conn()), before);
    }
    EXPECT_EQ(file_bytes(db), bytes);
}

// All cases run on one connection and accepted rows stay, so their order matters. The first case
// inserts the edge that gets id 1, and the fork case relies on it: of its pair (1, 999) only 999
// is missing.
TEST(StoreSchema, ConstraintsRefuseWhatTheLayoutForbids) {
    auto store = CausalStore::open_in_memory();
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    auto pc = store->conn();
    Connection& c = pc->conn();
    ASSERT_TRUE(c.exec("INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'use WAL', 1), ('o1', 'fast', 1);"
                       "INSERT INTO agent_facts (key, value, scope, created_at, updated_at)"
                       " VALUES ('lang', 'rust', 'user', 1, 1);")
                    .ok());
    struct Case {
        const char* what;
        const char* sql;
        bool accepted;
        int code;  // extended code of a refusal
    };
    // The scope rows mark the limits of the CHECK: 'team' is refused, 'tenant:acme' passes, and
    // ':acme' is refused because nothing stands before the colon. The repeated fact has new times,
    // 2 instead of 1, but is still refused, because only key, value and scope count for its UNIQUE
    // constraint.
    const Case cases[] = {
        {"documented relation",
         "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at)"
         " VALUES ('d1', 'o1', 'caused', 1, 1)",
         true, 0},
        {"undocumented relation",
         "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at)"
         " VALUES ('d1', 'o1', 'causes', 1, 1)",
         false, SQLITE_CONSTRAINT_CHECK},
        {"undocumented polarity",
         "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at,"
         " outcome_polarity) VALUES ('d1', 'o1', 'caused', 1, 1, 'good')",
         false, SQLITE_CONSTRAINT_CHECK},
        {"edge to a missing chunk",
         "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at)"
         " VALUES ('d1', 'nope', 'caused', 1, 1)",
         false, SQLITE_CONSTRAINT_FOREIGNKEY},
        {"scope team",
         "INSERT INTO agent_facts (key, value, scope, created_at, updated_at)"
         " VALUES ('k', 'v', 'team', 1, 1)",
         false, SQLITE_CONSTRAINT_CHECK},
        {"namespaced scope",
         "INSERT INTO agent_facts (key, value, scope, created_at, updated_at)"
         " VALUES ('k', 'v', 'tenant:acme', 1, 1)",
         true, 0},
        {"scope starting with a colon",
         "INSERT INTO agent_facts (key, value, scope, created_at, updated_at)"
         " VALUES ('k', 'v', ':acme', 1, 1)",
         false, SQLITE_CONSTRAINT_CHECK},
        {"same fact twice",
         "INSERT INTO agent_facts (key, value, scope, created_at, updated_at)"
         " VALUES ('lang', 'rust', 'user', 2, 2)",
         false, SQLITE_CONSTRAINT_UNIQUE},
        {"vector of a missing fact",
         "INSERT INTO agent_facts_embeddings (fact_id, model, vector, created_at)"
         " VALUES (999, 'm', x'00', 1)",
         false, SQLITE_CONSTRAINT_FOREIGNKEY},
        {"link of a missing chunk",
         "INSERT INTO cooccurrence_edges (from_id, to_id, updated_at)"
         " VALUES ('d1', 'gone', 1)",
         false, SQLITE_CONSTRAINT_FOREIGNKEY},
        {"fork of a missing edge",
         "INSERT INTO decision_forks (edge_id_a, edge_id_b, discovered_at)"
         " VALUES (1, 999, 1)",
         false, SQLITE_CONSTRAINT_FOREIGNKEY},
        {"undocumented verdict",
         "INSERT INTO pending_predictions (created_at, option_a, option_b, verdict, method,"
         " confidence) VALUES (1, 'a', 'b', 'maybe', 'm', 0.5)",
         false, SQLITE_CONSTRAINT_CHECK},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        qv::Status st = c.exec(k.sql);
        EXPECT_EQ(st.ok(), k.accepted) << (st.ok() ? "" : st.error().to_string());
        if (!k.accepted) {
            // The code has to be read before the connection runs another statement. Being the
            // extended code, it tells a CHECK from a foreign key or UNIQUE refusal, so a row
            // refused by the wrong rule fails the case.
            EXPECT_EQ(c.last_error_code(), k.code);
        }
    }
}

}  // namespace

// Helpers of the table reader/writer tests: a fresh in-memory store, raw
// statements, scalar reads, and raw chunk and edge rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/store/store.h"

namespace qv::testing_rows {

inline store::CausalStore open_mem() {
    auto s = store::CausalStore::open_in_memory();
    if (!s.ok()) ADD_FAILURE() << s.error().to_string();
    return std::move(s).value();
}

inline void exec(const store::CausalStore& s, std::string_view sql) {
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok()) << pc.error().to_string();
    auto st = (*pc)->exec(sql);
    ASSERT_TRUE(st.ok()) << st.error().to_string() << " in " << sql;
}

// Commits enough log to start a file store's checkpoint thread, into a table
// `scratch` that nothing else reads, and waits until the thread is idle.
inline void wake_checkpointer(const store::CausalStore& s) {
    exec(s,
         "CREATE TABLE scratch(x BLOB);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
         " INSERT INTO scratch SELECT randomblob(2000) FROM n");
    s.pool()->checkpointer()->wait_idle_for_tests();
}

inline int64_t scalar(const store::CausalStore& s, std::string_view sql) {
    auto pc = s.conn();
    if (!pc.ok()) return -1;
    auto v = (*pc)->query_int64(sql);
    if (!v.ok()) {
        ADD_FAILURE() << v.error().to_string() << " in " << sql;
        return -1;
    }
    return *v;
}

// First column of the first row as text ("<null>" for NULL, "<none>" for no row).
inline std::string text_of(const store::CausalStore& s, std::string_view sql) {
    auto pc = s.conn();
    if (!pc.ok()) return "<error>";
    auto st = (*pc)->prepare(sql);
    if (!st.ok()) {
        ADD_FAILURE() << st.error().to_string() << " in " << sql;
        return "<error>";
    }
    auto more = st->step();
    if (!more.ok() || !*more) return "<none>";
    if (st->is_null(0)) return "<null>";
    return st->column_text(0);
}

inline int64_t rows(const store::CausalStore& s, std::string_view table) {
    return scalar(s, "SELECT COUNT(*) FROM " + std::string(table));
}

// A raw chunk row.
inline void add_chunk(const store::CausalStore& s, const std::string& id, const std::string& text,
                      int64_t created_at = 100) {
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    auto st = (*pc)->prepare("INSERT INTO chunks (id, text, created_at) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_all(id, text, created_at).ok());
    auto r = st->execute();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// A raw causal edge between two stored chunks; returns its id.
inline int64_t add_edge(const store::CausalStore& s, const std::string& from, const std::string& to,
                        int64_t event_time = 100, const char* polarity = nullptr) {
    auto pc = s.conn();
    if (!pc.ok()) return -1;
    auto st = (*pc)->prepare(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at, "
        "outcome_polarity) VALUES (?1, ?2, 'caused', 0.5, ?3, ?3, ?4)");
    if (!st.ok()) return -1;
    Status b = polarity ? st->bind_all(from, to, event_time, polarity) : st->bind_all(from, to, event_time, nullptr);
    if (!b.ok()) return -1;
    auto r = st->execute();
    if (!r.ok()) {
        ADD_FAILURE() << r.error().to_string();
        return -1;
    }
    return (*pc)->last_insert_rowid();
}

// A decision chunk, an outcome chunk and the edge between them.
inline int64_t add_decision(const store::CausalStore& s, const std::string& key, const std::string& decision,
                            const std::string& outcome, int64_t event_time = 100, const char* polarity = nullptr) {
    add_chunk(s, "d" + key, decision, event_time);
    add_chunk(s, "o" + key, outcome, event_time);
    return add_edge(s, "d" + key, "o" + key, event_time, polarity);
}

}  // namespace qv::testing_rows

// Rows written straight into the tables of the graph and memory tests, and
// temporary directories for their database files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "corelib/memory/memory.h"
#include "corelib/store/store.h"
#include "tests/cpp/support/temp_dir.h"

namespace qv::testing_graph {

// A fresh temporary directory with the usual database file name in it.
struct TempDir {
    qv::testing::TempDir tmp{"qv-graph-"};
    const std::filesystem::path& path = tmp.path();
    std::filesystem::path db() const { return path / "memory.db"; }
};

inline void exec(const store::CausalStore& s, const std::string& sql) {
    auto conn = s.conn();
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    auto st = conn->conn().exec(sql);
    ASSERT_TRUE(st.ok()) << st.error().to_string() << " in " << sql;
}

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

inline std::string opt_sql(const std::optional<std::string>& s) { return s ? quote(*s) : "NULL"; }
inline std::string opt_sql(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "NULL"; }

// `q_value` is an SQL literal so tests can store a text q-value.
inline void add_chunk(const store::CausalStore& s, const std::string& id, const std::string& text, int64_t created_at,
                      const std::string& q_value = "0.5") {
    exec(s, "INSERT INTO chunks (id, text, created_at, q_value) VALUES (" + quote(id) + ", " + quote(text) + ", " +
                std::to_string(created_at) + ", " + q_value + ")");
}

inline void add_edge(const store::CausalStore& s, const std::string& from, const std::string& to,
                     const std::string& relation, double confidence, int64_t event_time,
                     std::optional<std::string> task_tag = std::nullopt,
                     std::optional<int64_t> valid_to = std::nullopt) {
    exec(s,
         "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at, task_tag, "
         "valid_to) VALUES (" +
             quote(from) + ", " + quote(to) + ", " + quote(relation) + ", " + std::to_string(confidence) + ", " +
             std::to_string(event_time) + ", " + std::to_string(event_time) + ", " + opt_sql(task_tag) + ", " +
             opt_sql(valid_to) + ")");
}

inline void add_fact(const store::CausalStore& s, int64_t id, const std::string& key, const std::string& value,
                     const std::string& scope, double confidence, std::optional<int64_t> valid_to = std::nullopt) {
    exec(s, "INSERT INTO agent_facts (id, key, value, scope, confidence, created_at, updated_at, valid_to) VALUES (" +
                std::to_string(id) + ", " + quote(key) + ", " + quote(value) + ", " + quote(scope) + ", " +
                std::to_string(confidence) + ", 1, 1, " + opt_sql(valid_to) + ")");
}

inline void add_meta(const store::CausalStore& s, const std::string& from, const std::string& to, double confidence,
                     std::optional<int64_t> valid_to = std::nullopt) {
    exec(s, "INSERT INTO meta_causal_edges (from_id, to_id, relation, confidence, discovered_at, valid_to) VALUES (" +
                quote(from) + ", " + quote(to) + ", 'similar_to', " + std::to_string(confidence) + ", 1, " +
                opt_sql(valid_to) + ")");
}

// Written with foreign keys off so an end may name no chunk.
inline void add_cooccurrence(const store::CausalStore& s, const std::string& from, const std::string& to,
                             double weight) {
    exec(s, "PRAGMA foreign_keys=OFF; INSERT INTO cooccurrence_edges (from_id, to_id, weight, updated_at) VALUES (" +
                quote(from) + ", " + quote(to) + ", " + std::to_string(weight) + ", 1); PRAGMA foreign_keys=ON");
}

inline int64_t count_rows(const store::CausalStore& s, const std::string& sql) {
    auto conn = s.conn();
    EXPECT_TRUE(conn.ok());
    auto v = conn->conn().query_int64(sql);
    EXPECT_TRUE(v.ok()) << v.error().to_string();
    return v.ok() ? *v : -1;
}

}  // namespace qv::testing_graph

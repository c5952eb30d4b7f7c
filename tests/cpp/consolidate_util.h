// Small stores for the consolidation and pattern-mining tests: edges and
// facts written as raw rows with every column the stages read, and the
// sqlite3 command's dump of a database file.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "corelib/store/store.h"

namespace qv::testing_consolidate {

struct EdgeSpec {
    std::string decision;
    std::string outcome = "no news";
    double confidence = 0.5;
    std::optional<std::string> tag;
    std::string discovered_by = "llm_inferred";
    int64_t event_time = 100;
    int64_t discovered_at = 100;
    std::optional<int64_t> last_accessed_at;
    std::optional<int64_t> valid_to;
    std::string relation = "caused";
    std::optional<std::string> from_id;  // a chunk id of the test's choice (shared when repeated)
    std::optional<std::string> to_id;
    std::optional<std::string> polarity;  // the outcome_polarity column
};

// Writes the two chunks (INSERT OR IGNORE, so a repeated id keeps its first
// text) and the edge; returns the edge id.
inline int64_t add_edge(const store::CausalStore& s, const EdgeSpec& e) {
    static int next = 0;
    const int k = ++next;
    const std::string from = e.from_id.value_or("dc" + std::to_string(k));
    const std::string to = e.to_id.value_or("oc" + std::to_string(k));
    auto pc = s.conn();
    if (!pc.ok()) {
        ADD_FAILURE() << pc.error().to_string();
        return -1;
    }
    auto chunk = (*pc)->prepare("INSERT OR IGNORE INTO chunks (id, text, created_at) VALUES (?1, ?2, ?3)");
    if (!chunk.ok() || !chunk->bind_all(from, e.decision, e.event_time).ok() || !chunk->execute().ok() ||
        !chunk->bind_all(to, e.outcome, e.event_time).ok() || !chunk->execute().ok()) {
        ADD_FAILURE() << "chunk insert failed";
        return -1;
    }
    auto edge = (*pc)->prepare(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, event_time, discovered_at,"
        " valid_to, task_tag, last_accessed_at, outcome_polarity) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!edge.ok()) {
        ADD_FAILURE() << edge.error().to_string();
        return -1;
    }
    auto st = edge->bind_all(from, to, e.relation, e.confidence, e.discovered_by, e.event_time, e.discovered_at,
                             e.valid_to, e.tag, e.last_accessed_at, e.polarity);
    auto run = edge->execute();
    if (!st.ok() || !run.ok()) {
        ADD_FAILURE() << (st.ok() ? run.error().to_string() : st.error().to_string());
        return -1;
    }
    return (*pc)->last_insert_rowid();
}

// A fact row; returns its id.
inline int64_t add_fact(const store::CausalStore& s, const std::string& key, const std::string& value,
                        double confidence = 0.8, int64_t updated_at = 100) {
    auto pc = s.conn();
    auto st = (*pc)->prepare(
        "INSERT INTO agent_facts (key, value, scope, confidence, created_at, updated_at) VALUES (?1, ?2, 'user', ?3, "
        "?4, ?4)");
    if (!st.ok() || !st->bind_all(key, value, confidence, updated_at).ok() || !st->execute().ok()) {
        ADD_FAILURE() << "fact insert failed";
        return -1;
    }
    return (*pc)->last_insert_rowid();
}

// The first column of the first row as a double (NaN when there is none).
inline double real_of(const store::CausalStore& s, const std::string& sql) {
    auto pc = s.conn();
    auto st = (*pc)->prepare(sql);
    if (!st.ok()) {
        ADD_FAILURE() << st.error().to_string() << " in " << sql;
        return std::nan("");
    }
    auto row = st->step();
    if (!row.ok() || !*row) return std::nan("");
    return st->column_double(0);
}

// `sqlite3 <path> .dump`, the whole text.
inline std::string sqlite_dump(const std::filesystem::path& path) {
    std::string quoted = "'";
    for (char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string cmd = "sqlite3 " + quoted + "' .dump";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run sqlite3";
        return {};
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    return out;
}

}  // namespace qv::testing_consolidate

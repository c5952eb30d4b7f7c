// Recall audit rows: one row per unified recall in recall_audit (what was
// asked, by which front end, how the recall went and what it returned), the
// writer and pruner the recall uses, and the reader of the debug listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

// Rows younger than this survive a prune (30 days), and at most this many.
inline constexpr int64_t kAuditMaxAgeSecs = 2592000;
inline constexpr int64_t kAuditMaxRows = 10000;

// One audit row as read back; fields in column order.
struct RecallAuditRow {
    int64_t id = 0;
    int64_t created_at = 0;  // Unix seconds
    std::string query;
    std::optional<std::string> task_tag;
    std::string server;  // "core", "mcp-stdio" or "mcp-http"
    std::string mode;
    nlohmann::json seeds;  // parsed seeds_json; null when it is not one JSON document
    int64_t activated_nodes = 0;
    int64_t max_hop = 0;
    nlohmann::json results;  // parsed results_json; null when not JSON
    double latency_ms = 0.0;
    int64_t result_count = 0;

    // Maps columns id, created_at, query, task_tag, server, mode, seeds_json,
    // activated_nodes, max_hop, results_json, latency_ms, result_count.
    // Error: the first column whose type does not fit; bad JSON is no error.
    static Result<RecallAuditRow> from_row(const sqlite::Statement& row);
    // The twelve fields as one JSON object with sorted keys; an absent task
    // tag and a non-finite latency are null.
    nlohmann::json to_json() const;
};

// The values of one audit write.
struct RecallAuditWrite {
    int64_t created_at = 0;
    std::string query;
    std::optional<std::string> task_tag;
    std::string server;
    std::string mode;
    std::string seeds_json;  // compact JSON array of {"id","source"}
    int64_t activated_nodes = 0;
    int64_t max_hop = 0;
    std::string results_json;  // compact JSON array of {"explain","key"}
    double latency_ms = 0.0;
    int64_t result_count = 0;
};

// Inserts one audit row; returns its id. Error: the database's.
Result<int64_t> insert_recall_audit(sqlite::Connection& conn, const RecallAuditWrite& row);

// Deletes rows created before now - kAuditMaxAgeSecs, then (only when that
// succeeded) every row but the newest kAuditMaxRows. Error: the database's.
Status prune_recall_audit(sqlite::Connection& conn, int64_t now);

// The newest `limit` rows, highest id first. Error: the first failing step
// (connection, statement, row); no partial list.
Result<std::vector<RecallAuditRow>> recent_recalls(const CausalStore& store, int64_t limit);

}  // namespace qv::store

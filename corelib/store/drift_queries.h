// Store reads of the drift report: edge counts, the live tagged edges of a
// trend window, retired edges that live decisions still cite, and the share
// of user-feedback edges per task tag. Every function runs on the caller's
// connection and only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/decisions.h"
#include "corelib/store/edges.h"
#include "corelib/util/result.h"

namespace qv::store {

// Rows of causal_edges, all and live (valid_to NULL).
struct EdgeCounts {
    int64_t total = 0;
    int64_t live = 0;
};

// Both counts; the live count is not read after a failure of the first.
// Error: the database's.
Result<EdgeCounts> edge_counts(sqlite::Connection& conn);

// The newest event_time of a live edge; nullopt when there is none.
// Error: the database's or the column's.
Result<std::optional<int64_t>> newest_live_event_time(sqlite::Connection& conn);

// One live tagged edge of a trend window.
struct TrendRow {
    std::string task_tag;
    int64_t event_time = 0;
    double confidence = 0.0;
    OutcomeSignal polarity = OutcomeSignal::None;  // edge_outcome_class of the edge
};

// Live edges with a task tag and an event_time at or after `since`, in
// storage order. Error: the database's or the first column that does not fit.
Result<std::vector<TrendRow>> live_tagged_edges_since(sqlite::Connection& conn, int64_t since);

// True when the query of live_tagged_edges_since reads its rows in
// ascending edge id (the statement's plan, with no statistics tables that
// could change it), so trend_rows_of gives its rows in its order. Error: the
// database's.
Result<bool> trend_rows_in_id_order(sqlite::Connection& conn);

// The rows of live_tagged_edges_since from `live`, every live edge with both
// chunk texts in ascending id as live_edges reads them: the same rows when
// every live edge has both chunks (live_edges then reads each row the query
// reads, and as strictly), in its order when trend_rows_in_id_order. Pure.
std::vector<TrendRow> trend_rows_of(std::span<const CausalEdge> live, int64_t since);

// A live edge that cites a retired one in its influenced_by array.
struct Citation {
    int64_t retired_id = 0;
    std::string retired_decision;
    std::string retired_outcome;
    int64_t retired_at = 0;  // the retired edge's valid_to
    int64_t follower_id = 0;
    std::string follower_decision;
    std::string follower_outcome;
};

// Every (retired edge, live follower) pair, found in one pass over the live
// edges' influenced_by arrays (a column that is not a JSON array cites
// nothing; an id listed twice gives two rows), ascending follower id. Edges
// whose chunk row is missing are left out. Error: the database's or the
// first column that does not fit.
Result<std::vector<Citation>> live_citations_of_retired(sqlite::Connection& conn);

// Live edges of one task tag and how many of them "user_feedback" discovered.
struct FeedbackCount {
    std::string task_tag;
    int64_t live = 0;
    int64_t user_feedback = 0;
};

// One row per task tag of the live tagged edges, in the order SQLite groups
// them. Error: the database's or the first column that does not fit.
Result<std::vector<FeedbackCount>> live_feedback_counts(sqlite::Connection& conn);

// The rows of live_feedback_counts from `live` (as for trend_rows_of, the
// same rows when every live edge has both chunks): one per task tag in byte
// order, the order in which SQLite's grouping returns them. Pure.
std::vector<FeedbackCount> feedback_counts_of(std::span<const CausalEdge> live);

}  // namespace qv::store

// The figures of the `stats` overview of a store: counts per table, the
// q-value spread, labelled counts and the fork and prediction substrate.
// Every function only reads; all but prediction_figures run on the caller's
// connection alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/predictions.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

// Namespace commands: the name the stats command gives these functions,
// kept where every front end reaches them.
namespace qv::cli::commands {

// Rows of (label, count) in query order.
using LabelCounts = std::vector<std::pair<std::string, int64_t>>;

// Runs `sql` and reads the first column of its single row as an integer.
// Error: the database's, "Query returned no rows", or the column's type
// error (NULL included).
Result<int64_t> query_i64(sqlite::Connection& conn, std::string_view sql);

// Runs `sql` and reads every row as (text of column 0, integer of column 1).
// Error: the database's or the first row's.
Result<LabelCounts> query_label_counts(sqlite::Connection& conn, std::string_view sql);

// The bytes of the database on `conn` as it reads it (pages still in the
// write-ahead log included): the size of its file once the log is folded in.
// Error: the database's.
Result<int64_t> database_bytes(sqlite::Connection& conn);

// The single figures, read in this order by read_store_figures.
struct StoreFigures {
    int64_t schema_version = 0;  // PRAGMA user_version
    int64_t chunks = 0;
    double q_min = 0.5;  // 0.5 each when there is no chunk
    double q_max = 0.5;
    double q_avg = 0.5;
    int64_t tuned_chunks = 0;  // |q_value - 0.5| > 0.001
    int64_t live_edges = 0;
    int64_t invalidated_edges = 0;
    int64_t live_facts = 0;
    int64_t retired_facts = 0;
    int64_t meta_edges = 0;
    int64_t cooccurrence_edges = 0;
    int64_t edge_embeddings = 0;
    std::optional<int64_t> newest_chunk_time;  // absent when unreadable (no chunk)
};

// Error: the first failing query's, except the newest chunk time, whose
// failure only leaves it absent.
Result<StoreFigures> read_store_figures(sqlite::Connection& conn);

// Live edges per relation, live facts per scope, and the five busiest task
// tags of live edges ("untagged" for none), most first.
Result<LabelCounts> live_edges_per_relation(sqlite::Connection& conn);
Result<LabelCounts> live_facts_per_scope(sqlite::Connection& conn);
Result<LabelCounts> top_task_tags(sqlite::Connection& conn);

// Whether the table exists (its sqlite_master count is exactly 1).
Result<bool> has_fork_table(sqlite::Connection& conn);
Result<bool> has_prediction_table(sqlite::Connection& conn);

// Rows of decision_forks; live edges with a context fingerprint; the five
// task tags (of a fork's first edge) with the most forks.
Result<int64_t> count_fork_pairs(sqlite::Connection& conn);
Result<int64_t> count_context_edges(sqlite::Connection& conn);
Result<LabelCounts> fork_density(sqlite::Connection& conn);

// The prediction figures, or nullopt when the pending_predictions table is
// missing or its figures do not read (the report leaves the line out). They
// are read on a connection of their own. Error: the table check's.
Result<std::optional<store::PredictionStats>> prediction_figures(const store::CausalStore& store,
                                                                 sqlite::Connection& conn);

}  // namespace qv::cli::commands

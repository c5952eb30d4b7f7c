// The rows a q-value update reads around a few chunks, read by key instead
// of loading the whole graph: what the graph load would give those chunks
// and the nodes their forward edges reach, on stores where that load makes
// chunk nodes only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

namespace qv::store {

// True when the whole-graph load (graph_rows) would make chunk nodes only
// and read each of its rows without a column type error: no live fact, and
// every chunk, causal edge, live meta edge and co-occurrence edge holds the
// types that load reads strictly. False means only that load can tell.
// With `live_edges_read` (the caller holds every live causal edge as
// live_edges reads them, in the state this connection sees: their strict
// reads of the same columns prove those types) only the retired causal
// edges are scanned.
Result<bool> graph_rows_by_key_exact(sqlite::Connection& conn, bool live_edges_read = false);

// The stored q-value of chunk `id`; nullopt when no chunk has it. Error: the
// database's or the column's.
Result<std::optional<double>> chunk_q_value(sqlite::Connection& conn, const std::string& id);

// Every chunk's id and stored q-value, in database order. Error: the
// database's or the column's.
struct ChunkQRow {
    std::string id;
    double q_value = 0.0;
};
Result<std::vector<ChunkQRow>> chunk_q_rows(sqlite::Connection& conn);

// The decision chunk and confidence of every causal edge, live or retired,
// in the order the graph load reads them (event time, then id). Error: the
// database's or the column's.
struct EdgeConfidenceRow {
    std::string from_id;
    double confidence = 0.0;
};
Result<std::vector<EdgeConfidenceRow>> edge_confidences_in_load_order(sqlite::Connection& conn);

// The confidences of every causal edge from `id`, live or retired, in the
// order the graph load reads them (event time, then id).
Result<std::vector<double>> out_edge_confidences(sqlite::Connection& conn, const std::string& id);

// The far ends of the links from `id` the graph load makes active: live
// causal edges, live meta edges and co-occurrence edges (ends that are no
// chunk included; repeats kept).
Result<std::vector<std::string>> active_link_targets(sqlite::Connection& conn, const std::string& id);

}  // namespace qv::store

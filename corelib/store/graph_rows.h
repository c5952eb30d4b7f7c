// The rows the graph engine is built from, read in the order the build
// needs them and handed to a visitor one at a time, so a large store is
// never held twice in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

namespace qv::store {

struct GraphChunk {
    std::string id;
    std::string text;
    int64_t created_at = 0;
    double q_value = 0.0;
};

struct GraphEdge {
    std::string from_id;
    std::string to_id;
    std::string relation;
    double confidence = 0.0;
    std::optional<int64_t> valid_to;
    std::optional<std::string> task_tag;
};

struct GraphFact {
    int64_t id = 0;
    std::string key;
    std::string value;
    std::string scope;
    double confidence = 0.0;
};

// A weighted link between two node ids (pattern and co-occurrence edges).
struct GraphLink {
    std::string from_id;
    std::string to_id;
    double weight = 0.0;
};

// Each reader steps its statement on `conn` (inside the caller's read
// transaction) and calls `visit` with every row; the first step or column
// error ends the read and is returned unchanged.

// Sizes for the node table: at most how many nodes the whole load gives (a
// chunk each, a fact and perhaps its scope per live fact), and at most how
// many text bytes the fact and scope nodes add.
struct GraphNodeCounts {
    size_t nodes_at_most = 0;
    size_t fact_text_bytes_at_most = 0;
};
Result<GraphNodeCounts> count_graph_nodes(sqlite::Connection& conn);
// One cheap read, so that the caller's deferred transaction takes its
// snapshot now. Error: the read's.
Status take_graph_snapshot(sqlite::Connection& conn);
// Every chunk, in rowid order (unsorted by time: the caller orders them by
// creation time, which spares the database a sort of every text).
Status read_graph_chunks(sqlite::Connection& conn, const std::function<void(GraphChunk&&)>& visit);
// Every causal edge, live and invalidated, in event order (equal times in
// id order).
Status read_graph_edges(sqlite::Connection& conn, const std::function<void(GraphEdge&&)>& visit);
// Live facts, in id order.
Status read_graph_facts(sqlite::Connection& conn, const std::function<void(GraphFact&&)>& visit);
// The live fact `id` as read_graph_facts reads it; nullopt when there is none.
Result<std::optional<GraphFact>> read_graph_fact(sqlite::Connection& conn, int64_t id);
// Live pattern edges (confidence as weight), in id order; nothing when the
// table is missing.
Status read_graph_meta_links(sqlite::Connection& conn, const std::function<void(GraphLink&&)>& visit);
// Every co-occurrence edge, in rowid order; nothing when the table is missing.
Status read_graph_cooccurrence_links(sqlite::Connection& conn, const std::function<void(GraphLink&&)>& visit);

}  // namespace qv::store

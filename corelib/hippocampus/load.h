// Building the hippocampus graph from the store: one read transaction over
// chunks, causal edges, live facts and scopes, live meta edges, co-occurrence
// edges, plus the concept links. Memory::rebuild_graph (corelib/memory) installs it.
#pragma once

#include <cstdint>
#include <functional>

#include "corelib/hippocampus/graph.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::hippocampus {

struct LoadedGraph {
    HippocampusGraph graph;
    int64_t build_time = 0;  // Unix seconds, read just after the transaction began
};

// Runs `take` once and returns its status: `take` is the load's first read,
// which takes the snapshot every later read of the load sees (so a caller
// can pin that moment, e.g. under a state witness's lock).
using SnapshotWrap = std::function<Status(const std::function<Status()>& take)>;

// Free slots a load for a shared graph lays after the chunk nodes
// (HippocampusGraph::gap_begin): a quarter of the chunks, at least this many.
inline constexpr size_t kChunkGapAtLeast = 4096;
// Free slots it lays after the fact and scope nodes (tail_gap): a quarter of
// those nodes, at least this many.
inline constexpr size_t kTailGapAtLeast = 1024;

// Loads the whole causal layer on `conn` inside one deferred read
// transaction and assembles the graph; `wrap`, when given, runs around the
// read that takes the snapshot. With `gap`, free slots follow the chunk
// nodes (kChunkGapAtLeast) and every node (kTailGapAtLeast). Error: the
// database error unchanged (the transaction is rolled back; nothing partial
// survives). `conn` must have no transaction open.
Result<LoadedGraph> load_graph(sqlite::Connection& conn, const SnapshotWrap& wrap = {}, bool gap = false);

// A graph of the caller's own on a connection of its own (consolidation,
// refute, novelty): never installed in a Memory.
Result<HippocampusGraph> load_graph_from_store(const store::CausalStore& store);

}  // namespace qv::hippocampus

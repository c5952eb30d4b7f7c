// Q-value learning over a graph of the caller's own (the consolidation
// cycle loads one; never a Memory's installed graph) and the write-back of
// the learnt values to chunks.q_value.
#pragma once

#include <string_view>

#include "corelib/hippocampus/graph.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::retrieval {

// One update in f32: q <- clamp(q + alpha * (1 + gamma * v - q), 0, 1), v the
// best q-value among targets of the node's active forward edges (0 for none;
// overlay edges not considered). False, changing nothing, for an unknown id.
// Needs the graph exclusively.
bool learn_q_value(hippocampus::HippocampusGraph& graph, std::string_view node_id, float alpha, float gamma);

// Writes every node's q-value to the chunk of its id (fact and scope nodes
// match no row), through store::write_chunk_q_values. Error: the first
// checkout or write failure; rows written before it stay.
Status persist_q_values(const hippocampus::HippocampusGraph& graph, const store::CausalStore& store);

}  // namespace qv::retrieval

// Live patches of an installed graph between full builds: the two primitives
// (find-or-add a node, add-or-refresh an overlay edge) and edge deactivation.
// The Memory-level patches built on them live in corelib/memory/graph_patches.h.
//
// None takes a lock: callers hold the graph exclusively (inside a Memory, its
// graph-slot lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corelib/hippocampus/graph.h"

namespace qv::store {
struct LiveAround;
}

namespace qv::hippocampus {

// The scope node and fact node of a fact, as loading builds them.
NodeInput scope_node_input(std::string_view scope);
NodeInput fact_node_input(int64_t fact_id, std::string_view key, std::string_view value, std::string_view scope,
                          double confidence);

// Index of the node with `node.id`, left unchanged when present; otherwise
// appends it with empty adjacency rows (chunk nodes join the term index).
uint32_t add_labelled_node(HippocampusGraph& graph, NodeInput node);

// Adds the overlay edge from -> to with weight factor(kind) * base_weight, or
// refreshes the existing entry of that pair (new weight, active, first kind
// kept). Both ends leave the retired set.
void add_overlay_edge(HippocampusGraph& graph, uint32_t from, uint32_t to, EdgeKind kind, float base_weight);

// Switches off the active edges from `from_id` to `to_id` (built edges and
// both overlay entries) and returns how many entries it switched off. With
// `kind`, only edges of that kind are touched, so retiring one relation keeps
// another relation between the same chunks live. 0 for unknown ids.
size_t deactivate_edge(HippocampusGraph& graph, std::string_view from_id, std::string_view to_id,
                       std::optional<EdgeKind> kind = std::nullopt);

// Takes one retired causal edge out of the graph: switches off the edges of
// `kind` from `from_id` to `to_id` (every kind when absent), switches the
// live edges `around` names between the two chunks on again (an overlay
// entry that stood for several relations takes the kind and weight of a live
// one), and retires a chunk node that no live causal edge holds any more,
// unless a causal overlay edge added since the store was read still holds
// it. Returns the count switched off.
size_t retire_edge(HippocampusGraph& graph, std::string_view from_id, std::string_view to_id,
                   std::optional<EdgeKind> kind, const store::LiveAround& around);

}  // namespace qv::hippocampus

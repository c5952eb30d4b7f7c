// Live patches of an installed graph between full builds: the two primitives
// (find-or-add a node, add-or-refresh an overlay edge), edge deactivation,
// and the Memory-level patches for facts, causal edges and bypass deltas.
//
// The primitives take no lock: callers hold the Memory's graph-slot lock.
// The Memory-level patches lock the slot per pass, change only an installed
// graph, raise graph_generation by 1 per pass that found one, and run again
// (at most 4 passes) when graph_epoch moved meanwhile. None reports failure:
// a patch that cannot apply leaves the graph alone and the next build catches up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/hippocampus/graph.h"

namespace qv::memory {
class Memory;
struct WriteDelta;
}  // namespace qv::memory
namespace qv::store {
struct CausalEdge;
}

namespace qv::hippocampus {

// Passes of a Memory-level patch, at most.
inline constexpr int kMaxPatchPasses = 4;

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

// Patches one fact into the installed graph: scope node, fact node, the
// zero-weight scope link and up to 8 concept links (both directions).
void add_fact_node(memory::Memory& memory, int64_t fact_id, std::string_view key, std::string_view value,
                   std::string_view scope, double confidence);

// Marks the fact nodes of `fact_ids` retired; ids without a node are passed
// over. An empty list does nothing.
void retire_fact_nodes(memory::Memory& memory, const std::vector<int64_t>& fact_ids);

// Finds or adds the edge's two chunk nodes and adds its overlay edge (kind
// from the relation, base weight the confidence).
void add_causal_edge(memory::Memory& memory, const store::CausalEdge& edge);

// Deactivates the graph edges of one retired relation between two chunks
// (all relations when `relation` is absent); returns the count switched off
// by the last pass. Raises graph_generation per pass that found a graph.
size_t deactivate_causal_edge(memory::Memory& memory, std::string_view from_id, std::string_view to_id,
                              const std::optional<std::string>& relation);

// Applies a bypass-write delta item by item and raises pending_writes by the
// number of items that changed the node set or switched edges off. The
// caller holds the rebuild lock and the write-probe lock.
void apply_write_delta(memory::Memory& memory, const memory::WriteDelta& delta);

// Test seam: called inside every patch pass while the slot lock is held
// (after the change, before graph_generation rises). Empty to clear.
void set_patch_pass_hook_for_tests(std::function<void(memory::Memory&)> hook);

}  // namespace qv::hippocampus

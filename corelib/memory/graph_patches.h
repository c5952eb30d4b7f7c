// The Memory-level live patches: facts, causal edges and bypass-write deltas
// applied to a Memory's installed graph between full builds, on the graph
// primitives of corelib/hippocampus/patches.h.
//
// Each patch locks the graph slot per pass, changes only an installed graph,
// raises graph_generation by 1 per pass that found one, and runs again (at
// most 4 passes) when graph_epoch moved meanwhile. None reports failure: a
// patch that cannot apply leaves the graph alone and the next build catches up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::memory {
class Memory;
struct WriteDelta;
}  // namespace qv::memory
namespace qv::store {
struct CausalEdge;
struct LiveAround;
}  // namespace qv::store

namespace qv::hippocampus {

// Passes of a Memory-level patch, at most.
inline constexpr int kMaxPatchPasses = 4;

// Patches one fact into the installed graph: scope node, fact node, the
// zero-weight scope link and up to 8 concept links (both directions); a
// retired chunk node stays retired though it gains a concept link.
void add_fact_node(memory::Memory& memory, int64_t fact_id, std::string_view key, std::string_view value,
                   std::string_view scope, double confidence);

// Marks the fact nodes of `fact_ids` retired; ids without a node are passed
// over. An empty list does nothing.
void retire_fact_nodes(memory::Memory& memory, const std::vector<int64_t>& fact_ids);

// Finds or adds the edge's two chunk nodes and adds its overlay edge (kind
// from the relation, base weight the confidence).
void add_causal_edge(memory::Memory& memory, const store::CausalEdge& edge);

// hippocampus::retire_edge on the installed graph, the kind from `relation`
// (every kind when absent); returns the count switched off by the last
// pass. Raises graph_generation per pass that found a graph.
size_t deactivate_causal_edge(memory::Memory& memory, std::string_view from_id, std::string_view to_id,
                              const std::optional<std::string>& relation, const store::LiveAround& around);

// Applies a bypass-write delta item by item and raises pending_writes by the
// number of items that changed the node set or switched edges off. The
// caller holds the rebuild lock and the write-probe lock.
void apply_write_delta(memory::Memory& memory, const memory::WriteDelta& delta);

// Test seam: called inside every patch pass while the slot lock is held
// (after the change, before graph_generation rises). Empty to clear.
void set_patch_pass_hook_for_tests(std::function<void(memory::Memory&)> hook);

}  // namespace qv::hippocampus

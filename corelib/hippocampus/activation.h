// Signed spreading activation over a HippocampusGraph, seed lookup by text,
// co-activation learning of co-occurrence edges, and the provenance note.
//
// The caller holds the graph exclusively for every call here (inside a Memory,
// its graph-slot lock): a run writes last_activated_at and, when learning,
// co-occurrence weights.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/hippocampus/graph.h"
#include "corelib/hippocampus/link_delta.h"

namespace qv::hippocampus {

// Where an activation came from.
struct SpreadLink {
    uint32_t node = 0;          // the sender
    float contribution = 0.0f;  // signed amount sent in that hop (before clamping)
    EdgeKind kind = EdgeKind::NoEffect;
};

// One node returned by a run.
struct ActivatedNode {
    uint32_t node = 0;
    std::string text;
    std::optional<std::string> task_tag;
    float activation = 0.0f;  // signed, in [-1, 1]
    uint8_t hop = 0;          // 0 for a seed that kept its seed value
    std::optional<SpreadLink> parent;
};

// Nodes whose lowercased text contains the whole lowercased query, ascending;
// retired nodes and (with a tag) nodes of another or no task tag are skipped.
// A blank query finds nothing.
std::vector<uint32_t> find_seed_nodes(const HippocampusGraph& graph, std::string_view query,
                                      const std::optional<std::string>& task_tag);
// The same for a query already lowercased (text::to_lower), as a recall's
// prepared query holds it, on `graph` read through `delta` (null: none).
std::vector<uint32_t> find_seed_nodes_lowered(const HippocampusGraph& graph, const LinkDelta* delta,
                                              std::string_view lowered_query,
                                              const std::optional<std::string>& task_tag);

// Start activation of a seed: its q-value mapped onto 0.5..1.0, of which
// half is fixed and half scales with `strength`, how well the seed matched
// the query (in [0, 1]; outside it is clamped, NaN counts as 0). A plain seed
// has strength 1: q * 0.5 + 0.5. Never below 0.25, so every seed fires.
float seed_activation(float q_value, float strength);

// Spreads from `seeds` (non-empty, indices below node_count) forward, or along
// incoming edges with `reverse`; sorted by |activation| descending (stable).
// With `learn`, strengthens co-occurrence edges between returned nodes and
// decays the others (in memory only).
std::vector<ActivatedNode> spread_activation(HippocampusGraph& graph, const std::vector<uint32_t>& seeds, bool reverse,
                                             bool learn);
// The same with a match strength per seed (`strengths[i]` for `seeds[i]`;
// seeds past its end have strength 1).
std::vector<ActivatedNode> spread_activation(HippocampusGraph& graph, const std::vector<uint32_t>& seeds,
                                             const std::vector<float>& strengths, bool reverse, bool learn);

// What a run writes into its graph, kept apart so that a run can read a
// graph it may not write and leave the writes to apply_activation_trace.
struct ActivationTrace {
    int64_t at = 0;                   // the run's clock time
    std::vector<uint32_t> activated;  // nodes whose last_activated_at becomes `at`
    bool learn = false;               // a learning run
    // Forward co-occurrence links it boosts: (node, position in its row), so
    // that the trace applies to a graph folded from the base and delta it
    // ran on.
    std::vector<std::pair<uint32_t, uint32_t>> boosted;
};

// spread_activation without writing the graph: its writes go to `trace`.
// Applying the trace right after gives the graph spread_activation leaves.
// `graph` is read through `delta` (null: none): a node's delta rows stand in
// for its rows of `graph`, exactly as the graph fold_delta(graph, *delta)
// would run.
std::vector<ActivatedNode> spread_activation_traced(const HippocampusGraph& graph, const LinkDelta* delta,
                                                    const std::vector<uint32_t>& seeds,
                                                    const std::vector<float>& strengths, bool reverse, bool learn,
                                                    ActivationTrace& trace);
// Writes a run's trace into `graph` (the graph it ran on, unchanged since,
// or the fold of the base and delta it ran on).
void apply_activation_trace(HippocampusGraph& graph, const ActivationTrace& trace);

// find_seed_nodes, then spread_activation when any seed was found.
std::vector<ActivatedNode> activate_from_query(HippocampusGraph& graph, std::string_view query,
                                               const std::optional<std::string>& task_tag, bool reverse, bool learn);
// The same without writing the graph (spread_activation_traced), read
// through `delta` (null: none).
std::vector<ActivatedNode> activate_from_query_traced(const HippocampusGraph& graph, const LinkDelta* delta,
                                                      std::string_view query,
                                                      const std::optional<std::string>& task_tag, bool reverse,
                                                      bool learn, ActivationTrace& trace);

// "[seed]" for hop 0; "[spread hop=N]" without kind or parent text; else
// "[spread hop=N via KIND←\"PARENT\"]" with the parent cut to 40 characters.
std::string format_spread_note(uint8_t hop, std::optional<std::string_view> kind_name,
                               std::optional<std::string_view> parent_text);

}  // namespace qv::hippocampus

// Routines shared by the causal queries: chain hops, the plain semantic edge
// search, and the forward walk of effect chains that intervention_query
// predicts from.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/memory/ops/trace_cause.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/edge_search.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::memory::ops {

// One hop of a multi-hop chain (forward effect chains and backward cause
// chains share the record): chunk ids and texts, relation, stored polarity,
// position from 1, edge id, confidence and the running product of
// confidences up to this hop (`chain_confidence`).
using ChainHop = CauseHop;
// Hops in path order; never empty.
using Chain = std::vector<ChainHop>;

// Confidence floor of every hop and of a chain's running product.
inline constexpr double kEffectMinConfidence = 0.3;
// Depth bounds of a forward walk: whatever the caller asks, a walk stops here.
inline constexpr uint64_t kMinEffectDepth = 1;
inline constexpr uint64_t kMaxEffectDepth = 10;
// Chains one walk returns at most.
inline constexpr size_t kMaxEffectChains = 50;

// Live edges with a stored vector ranked by plain cosine to `query` (no
// entity boost, no task filter, no threshold): best first, ties in read
// order, at most `limit`; every returned id is queued for access counting.
// Vectors of another length score 0; unreadable blobs are skipped. Takes one
// pooled connection. Error: the checkout's, the statement's or a row's.
Result<std::vector<store::ScoredEdge>> search_edges_by_vector(const store::CausalStore& store,
                                                              std::span<const float> query, uint64_t limit);

// Forward chains from the qualifying live edges that leave any of
// `decision_ids` (repeats allowed). An empty list gives no chains without
// touching the database.
Result<std::vector<Chain>> effect_chains_from(const store::CausalStore& store,
                                              const std::vector<std::string>& decision_ids, uint64_t max_depth);

// Forward chains from the qualifying live edges whose decision text is LIKE
// `decision_pattern` ("%" and "_" are wildcards, ASCII case ignored).
//
// Both walks: only causal relations take part (not co_occurrence,
// co-occurrence or no_effect); every hop and every running product stays at
// or above 0.3. `max_depth` is held to 1..10 and a path never takes an edge
// it already holds, so a cycle ends. Every partial path is a chain: deepest
// first, then highest product, equal ones in the order the walk reaches them
// (the seed edges by edge id, then breadth first), at most 50. Hop texts come from the chunks
// (empty when a chunk is missing); every hop's edge is queued for access
// counting. Takes one pooled connection. Error: the checkout's or the
// statement's, "CTE query failed: {}" while reading rows.
Result<std::vector<Chain>> effect_chains_from_text(const store::CausalStore& store, std::string_view decision_pattern,
                                                   uint64_t max_depth);

}  // namespace qv::memory::ops

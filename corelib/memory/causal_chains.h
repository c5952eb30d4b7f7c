// Routines shared by the causal queries: chain hops, the plain semantic edge
// search, and the forward walk of effect chains that intervention_query
// predicts from.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// The texts of two chunks, in argument order, on the caller's connection.
// Error: a missing row or the database's; no partial result.
Result<std::pair<std::string, std::string>> fetch_edge_texts(sqlite::Connection& conn, std::string_view from_id,
                                                             std::string_view to_id);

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

// The general forward walk. `seed_clause` follows "FROM causal_edges ce" in
// the seed part and must end in a WHERE condition over ?1..?n, which take
// `seed_values`. Only causal relations take part (not co_occurrence,
// co-occurrence or no_effect); every hop and every running product stays at
// or above 0.3. `max_depth` is held to 1..10 and a path never takes an edge
// it already holds, so a cycle ends. Every partial path is a chain: deepest
// first, then highest product, at most 50. Hop texts come from
// fetch_edge_texts (empty when a chunk is missing); every hop's edge is
// queued for access counting. Takes one pooled connection. Error: the
// checkout's or the statement's, "CTE query failed: {}" while reading rows.
Result<std::vector<Chain>> query_effect_chains(const store::CausalStore& store, std::string_view seed_clause,
                                               const std::vector<std::string>& seed_values, uint64_t max_depth);

}  // namespace qv::memory::ops

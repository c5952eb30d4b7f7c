// The recursive walks over live causal edges behind the multi-hop chain
// queries: backwards from outcomes (cause chains) and forwards from
// decisions (effect chains). Each returns the raw paths, one JSON array of
// hop objects per row ({"hop", "edge_id", "from_id", "to_id", "rel", "conf",
// "pol"}); the caller reads them and fetches the chunk texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

namespace qv::store {

// Patterns are matched as LIKE matches them, whatever their length
// (sqlite/like_any_length.h).

// Paths of two or more live edges walking back from an outcome whose text is
// LIKE `outcome_pattern`: every step's confidence and the running product
// stay at least `min_confidence`, at most `max_depth` steps, and a step
// never returns to a chunk already on its path. Deepest first, then highest
// product, at most 50. Error: the statement's, or "CTE query failed: {}"
// while reading rows.
Result<std::vector<std::string>> cause_chain_paths(sqlite::Connection& conn, std::string_view outcome_pattern,
                                                   double min_confidence, uint64_t max_depth);

// Paths walking forward from the qualifying live edges that leave any of
// `decision_ids` (repeats allowed; at least one id), or whose decision text
// is LIKE `decision_pattern`. Only causal relations take part (not
// co_occurrence, co-occurrence or no_effect); every hop and running product
// stays at or above `min_confidence`; at most `max_depth` hops, and a path
// never takes an edge twice. Every partial path counts: deepest first, then
// highest product, equal ones in the order the walk reaches them (the seed
// edges by edge id, then breadth first), at most 50. Errors as
// cause_chain_paths.
Result<std::vector<std::string>> effect_chain_paths_from_decisions(sqlite::Connection& conn,
                                                                   std::span<const std::string> decision_ids,
                                                                   double min_confidence, uint64_t max_depth);
Result<std::vector<std::string>> effect_chain_paths_from_text(sqlite::Connection& conn,
                                                              std::string_view decision_pattern, double min_confidence,
                                                              uint64_t max_depth);

}  // namespace qv::store

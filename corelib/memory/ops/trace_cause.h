// The cause-chain query behind trace_cause_chain (also used by the `link`
// command) and the chunk-text reader it uses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::memory::ops {

// Depth bounds of a chain walk: whatever the caller asks, a walk stops here.
inline constexpr uint64_t kMinChainDepth = 1;
inline constexpr uint64_t kMaxChainDepth = 10;
// Rows the chain query returns at most.
inline constexpr size_t kMaxChains = 50;

// One hop of a cause chain (hop 1 is the edge whose outcome matched).
struct CauseHop {
    std::string from_id;
    std::string from_text;
    std::string to_id;
    std::string to_text;
    std::string rel;
    std::optional<std::string> pol;
    uint64_t hop = 0;
    int64_t edge_id = 0;
    double conf = 0.0;
    double chain_confidence = 0.0;  // product of conf over hops 1..this one
};

using CauseChain = std::vector<CauseHop>;

// Reads the paths of a chain walk (a JSON array of hop objects each) into
// chains with their chunk texts (read on `conn`; empty when a chunk is
// missing) and running products, then queues every hop's edge for access
// counting as read from `read_under`, the content the walk read. A path
// that is not a JSON array, or is empty, is skipped.
std::vector<CauseChain> chains_from_paths(const store::CausalStore& store, sqlite::Connection& conn,
                                          const store::ContentId& read_under, const std::vector<std::string>& paths);

// A chain walk on a pooled connection: `walk` reads the paths, and
// chains_from_paths makes them chains, all in one snapshot with the content
// id they are read under. Error: the checkout's, the snapshot's or `walk`'s.
Result<std::vector<CauseChain>> walk_chains(
    const store::CausalStore& store, const std::function<Result<std::vector<std::string>>(sqlite::Connection&)>& walk);

// Chains of two or more live edges walking back from an outcome whose text
// is LIKE "%description%": each step's confidence and the running product
// stay at least `min_confidence`; deepest first, then highest product, at
// most 50. `max_depth` is held to 1..10 and a step never returns to a chunk
// already on its path, so cycles end. Every hop's edge is queued for access
// counting. Error: the database's ("CTE query failed: {}" while reading rows).
Result<std::vector<CauseChain>> query_cause_chains(const store::CausalStore& store, std::string_view description,
                                                   uint64_t max_depth, double min_confidence);

}  // namespace qv::memory::ops

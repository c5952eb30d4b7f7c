// Pattern mining: compares the live decisions and live facts of a store
// with one another through an inverted token index, classifies the pairs
// whose wording is close enough, stratifies each pattern by the task tags
// behind it, ranks and caps the results and writes them as live rows of
// meta_causal_edges (one upsert each, no enclosing transaction).
// Namespace qv::patterns, as the pattern relations it writes are named.
#pragma once

#include <cstdint>
#include <string>

#include "corelib/pattern_mining/decision_tokens.h"
#include "corelib/store/live_edge_snapshot.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::patterns {

// The counts of one mining run, in this order.
struct MineReport {
    uint64_t similar_to = 0;  // accepted candidates of each relation
    uint64_t repeated = 0;
    uint64_t contradicts = 0;
    uint64_t refines = 0;
    uint64_t skipped_self = 0;   // same token set, or one text inside the other
    uint64_t skipped_short = 0;  // an item with fewer than min_tokens distinct tokens
    uint64_t capped = 0;         // dropped by the per-item or per-run limit
    uint64_t confounded = 0;     // accepted candidates whose pattern is confounded
    uint64_t simpson = 0;        // accepted candidates whose pattern shows a reversal
};

// "MineReport { similar_to: 0, repeated: 0, ..., simpson: 0 }".
std::string debug_text(const MineReport& report);

struct MineLimits {
    double similarity_threshold = 0.65;   // least Jaccard similarity of a pair
    uint64_t min_tokens = 4;              // least distinct pattern tokens of each item
    uint64_t max_links_per_node = 5;      // most accepted candidates per item id
    uint64_t max_links_per_cycle = 1000;  // most accepted candidates per run
};

// Mines the store. With `write` false it counts exactly what a real run
// would and writes nothing. A decision wording (normalized text) is
// represented by its lowest-id live edge; a fact whose "key: value" reads
// like an earlier item is left out. The written confidence is similarity ×
// relation factor, halved for a confounded pattern. Invalidated rows are
// never revived. Error: reading the edges or facts (before any write), or
// the first failed upsert (rows written before it stay).
Result<MineReport> mine_patterns(const store::CausalStore& store, const MineLimits& limits, bool write);
// The same over the live edges `live` holds, their decision texts
// tokenized through `tokens`.
Result<MineReport> mine_patterns(store::LiveEdgeSnapshot& live, DecisionTokenCache& tokens, const MineLimits& limits,
                                 bool write);

}  // namespace qv::patterns

// Stage 1, replay scoring: every live edge gets a score saying how much it
// deserves rehearsal (its confidence, raised by a failed outcome, user
// feedback, a similar decision elsewhere that came out the other way, and
// recent use). Edges whose score reaches the replay threshold are
// replay-protected for the rest of the cycle.
#pragma once

#include <cstdint>
#include <ostream>
#include <unordered_set>

#include "corelib/consolidate/config.h"
#include "corelib/consolidate/report.h"
#include "corelib/pattern_mining/decision_tokens.h"
#include "corelib/store/live_edge_snapshot.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::consolidate::stages {

// Edge ids replay-protected in this cycle.
using ProtectedSet = std::unordered_set<int64_t>;

// Scores every live edge at time `now`, keeps the 20 best (score
// descending, then edge id ascending) in report.replay_top, writes
// "[consolidate] stage 1 done ({} edges scored)" to `progress` and returns
// the ids of every edge whose score reaches config.replay_threshold.
// Contradictions are looked for only among decisions that share a word
// whose posting list is short (at most max(100, n / 1000) occurrences).
// Error: reading the live edges.
Result<ProtectedSet> replay_scores(const store::CausalStore& store, const ConsolidationConfig& config, int64_t now,
                                   ConsolidationReport& report, std::ostream& progress);
// The same over the live edges `live` holds, their decision texts
// tokenized through `tokens` (which keeps them for later stages).
Result<ProtectedSet> replay_scores(store::LiveEdgeSnapshot& live, patterns::DecisionTokenCache& tokens,
                                   const ConsolidationConfig& config, int64_t now, ConsolidationReport& report,
                                   std::ostream& progress);

}  // namespace qv::consolidate::stages

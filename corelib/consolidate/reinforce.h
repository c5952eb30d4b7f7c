// Stage 1.5, q-value reinforcement: the decision and outcome chunks of every
// replay-protected edge learn their q-value on a graph loaded for the
// purpose (never a Memory's), and the values that changed are written back.
#pragma once

#include <cstdint>

#include "corelib/consolidate/config.h"
#include "corelib/consolidate/replay.h"
#include "corelib/store/live_edge_snapshot.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::consolidate::stages {

// Returns the number of protected edges whose decision chunk learnt. No
// protected edge: no graph is loaded. A graph that cannot be loaded counts
// nothing; an edge that cannot be read is skipped. Unless `dry_run`, writes
// the q-values that changed. Error: that write (values written before it
// stay).
Result<uint64_t> reinforce_q_values(const store::LiveEdgeSnapshot& live, const ConsolidationConfig& config,
                                    bool dry_run, const ProtectedSet& protected_ids);

}  // namespace qv::consolidate::stages

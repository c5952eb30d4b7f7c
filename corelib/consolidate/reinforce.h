// Stage 1.5, q-value reinforcement: the decision and outcome chunks of every
// replay-protected edge learn their q-value on a graph loaded for the
// purpose (never a Memory's), and every chunk's q-value in that graph is
// written back.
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
// every chunk's q-value as the whole graph holds it after learning (a chunk
// at the default takes its first causal edge's confidence; every value
// passes through a 32-bit float); rows already holding it are left alone.
// Error: that write (values written before it stay).
Result<uint64_t> reinforce_q_values(const store::LiveEdgeSnapshot& live, const ConsolidationConfig& config,
                                    bool dry_run, const ProtectedSet& protected_ids);

}  // namespace qv::consolidate::stages

// Stage 4, REM integration: the replay-protected edges are marked as just
// used, and pattern edges whose decisions belong to disjoint task tags but
// read alike are linked across the tasks by a new similar_to pattern edge
// (a cross-task transfer).
#pragma once

#include <cstdint>
#include <unordered_map>

#include "corelib/consolidate/config.h"
#include "corelib/consolidate/replay.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::consolidate::stages {

// Meta edge id -> discovered_at of the live meta edges before this cycle's
// mining.
using MetaSnapshot = std::unordered_map<int64_t, int64_t>;

// Sets last_accessed_at = `now` on the protected edges that are still live
// and returns the rows changed; 0 without a query in a dry run or with no
// protected edge. Error: a write (marks committed before it stay).
Result<uint64_t> mark_reactivated(const store::CausalStore& store, const ProtectedSet& protected_ids, bool dry_run,
                                  int64_t now);

// Pairs the live meta edges (at most 10000, strongest first) whose decisions
// share no task tag, are not linked by a similar_to edge already and whose
// pattern tokens reach the similarity threshold; in a real run only meta
// edges new or rewritten since `snapshot` start a pair. Candidates go most
// similar first; each unordered pair of decisions is accepted once, within
// the per-decision and per-cycle limits, and (unless `dry_run`) written as
// a similar_to meta edge at once. Returns the accepted count. Error: a read
// or a write (edges written before it stay).
Result<uint64_t> rem_transfer(const store::CausalStore& store, const ConsolidationConfig& config, bool dry_run,
                              const MetaSnapshot& snapshot);

}  // namespace qv::consolidate::stages

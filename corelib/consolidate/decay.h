// Stage 3, decay and forgetting: every live edge loses confidence with its
// age at a speed set by who discovered it (protected edges at half speed),
// recently used edges regain a little, and the weakest edges and facts that
// nobody touched for long are forgotten (valid_to set), at most a budget
// per cycle, weakest first; the rest wait for a later cycle.
//
// A decayed confidence is written back every cycle and the next cycle's
// factor again uses the whole age, so decay compounds: the more often the
// cycle runs, the faster confidences fall.
#pragma once

#include <cstdint>

#include "corelib/consolidate/config.h"
#include "corelib/consolidate/replay.h"
#include "corelib/consolidate/report.h"
#include "corelib/store/live_edge_snapshot.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::consolidate::stages {

// Fills decayed, access_boosted, gc_invalidated, gc_deferred, facts_decayed
// and facts_gc; unless `dry_run`, writes every recomputed or forgotten row
// (edges first, then facts). A row retired by someone else after this stage
// read it keeps its retirement. Error: a read or write of the store (writes
// committed before it stay).
Status decay_and_gc(const store::CausalStore& store, const ConsolidationConfig& config, bool dry_run, int64_t now,
                    const ProtectedSet& protected_ids, ConsolidationReport& report);
// The same over the live edges `live` holds, which then hold the written
// confidences and no forgotten edge.
Status decay_and_gc(store::LiveEdgeSnapshot& live, const ConsolidationConfig& config, bool dry_run, int64_t now,
                    const ProtectedSet& protected_ids, ConsolidationReport& report);

// The forgettings one cycle may make among `live` rows: the larger of
// `minimum` and live × fraction cut to a whole number (0 for a negative or
// NaN product, the largest count beyond the range).
uint64_t forget_budget(uint64_t minimum, uint64_t live, double fraction);

}  // namespace qv::consolidate::stages

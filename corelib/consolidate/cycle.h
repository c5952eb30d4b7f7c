// One offline consolidation ("sleep") cycle over one store, in fixed
// stages: 0 recent diversity (may end the cycle), 1 replay scoring, 1.5
// q-value reinforcement, 1.7 supersession by the model, 2a merge of exact
// duplicates, 2b pattern mining, 3 decay and forgetting, 4 reactivation and
// cross-task transfer, 5 bias audit. Each finished stage writes one progress
// line.
//
// No lock and no enclosing transaction: each statement (or bounded batch of
// writes) runs on a pooled connection of its own, so other connections may
// write between them; the writes of finished stages stay when a later stage
// fails. The store's content is pinned before the first read
// (store/content_guard.h): once a checkout or restore has replaced it, the
// next write is refused and the cycle ends with kContentReplaced, writing
// nothing more. A dry run writes nothing and counts what it would do.
#pragma once

#include <cstdint>
#include <ostream>

#include "corelib/consolidate/config.h"
#include "corelib/consolidate/report.h"
#include "corelib/store/live_edge_snapshot.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::consolidate::stages {

// Runs the cycle at time `now` (every stored time and computed age uses
// it), writing the stage lines to `progress`. The model for stage 1.7 comes
// from the settings (LlmSettings::load); without one the stage retires
// nothing. Error: the first failing stage's, and no report.
Result<ConsolidationReport> run_cycle(const store::CausalStore& store, const ConsolidationConfig& config, bool dry_run,
                                      int64_t now, std::ostream& progress);
// The same on the store of `live`, which holds the live edges across the
// cycle: afterwards it still holds them (as they now are) unless something
// else was committed meanwhile, for a caller that reads them next.
Result<ConsolidationReport> run_cycle(store::LiveEdgeSnapshot& live, const ConsolidationConfig& config, bool dry_run,
                                      int64_t now, std::ostream& progress);

}  // namespace qv::consolidate::stages

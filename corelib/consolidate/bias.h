// Stage 5, bias audit: the store's three bias detectors (one-sided task
// tags, decisions whose outcome never varies, drifting confidence of the
// newest edges) fill the report, and unless in a dry run every edge behind a
// skew or low-variance finding gets a bias_flag for a person to review.
// Changes no confidence and retires nothing.
#pragma once

#include <cstdint>

#include "corelib/consolidate/config.h"
#include "corelib/consolidate/report.h"
#include "corelib/store/live_edge_snapshot.h"
#include "corelib/util/result.h"

namespace qv::consolidate::stages {

// Fills polarity_skews, low_variance, confidence_drift and flagged, and
// returns flagged: the successful flag writes ("polarity_skew:<tag>", then
// "low_variance:<first 40 characters of the decision>"; an edge in both
// findings is written twice and keeps the second). A failed flag write is
// only left uncounted. The skew and low-variance detectors read the rows
// `live` still holds when nothing but the cycle's own writes, which the copy
// follows, was committed since its read; the flags keep the copy. Error: a
// detector's.
Result<uint64_t> flag_bias(store::LiveEdgeSnapshot& live, const ConsolidationConfig& config, bool dry_run,
                           ConsolidationReport& report);

}  // namespace qv::consolidate::stages

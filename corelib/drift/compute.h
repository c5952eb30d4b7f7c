// Computing a drift report from one store.
#pragma once

#include <optional>
#include <vector>

#include "corelib/drift/report.h"
#include "corelib/store/analysis_queries.h"
#include "corelib/store/drift_queries.h"
#include "corelib/store/live_edge_snapshot.h"
#include "corelib/store/store.h"

namespace qv::drift {

// Longest window the trend section accepts from a caller that reads it from
// a user: 100 years (the bucket count grows with it, per tag).
inline constexpr uint32_t kMaxWindowDays = 36500;

// Fills a report in five best-effort sections (edge counts, bias snapshot,
// trends and alerts, error propagation, self-reinforcement), each on its own
// pooled connection, without a transaction around them. Never fails: a
// section that fails leaves its part empty (zero, absent) and adds one line
// to section_errors. Only reads. A window of 0 days gives no trend series.
DriftReport compute_report(const store::CausalStore& store, const DriftOptions& options);

// What the three bias detectors found with the values the report uses
// (skews of at least 5 polarized outcomes and ratio 0.9, groups of at least
// 3 repetitions, confidence drift over the newest 20 edges by at least 0.15).
struct BiasFindings {
    std::vector<store::PolaritySkew> polarity_skews;
    std::vector<store::LowVariancePattern> low_variance;
    std::optional<store::ConfidenceDrift> confidence_drift;
};
// The same report with its bias snapshot made from `findings`, which the
// caller has just read from the same store, instead of reading them again.
DriftReport compute_report(const store::CausalStore& store, const DriftOptions& options, BiasFindings findings);

// The report of the store of `live`, with `findings` as its bias snapshot
// when given (else read), whose trend and self-reinforcement sections take
// their rows from the live edges `live` holds when those are every live
// edge of the store as it now is (LiveEdgeSnapshot::complete_edges), the
// same rows the sections' queries would read; else the sections read them.
// The consolidation cycle's copy, after the cycle.
DriftReport compute_report(store::LiveEdgeSnapshot& live, const DriftOptions& options,
                           std::optional<BiasFindings> findings);

// The series and alerts of the trend section for the window that ends at
// `newest` (the newest live event time, Unix seconds) and starts one window
// earlier: bucket count ceil(window / bucket), a row at or past the last
// bucket's end falls in the last bucket, rows before the start in none.
// The bucket arithmetic is exact at both ends of the 64-bit range (a
// bucket's `from` below it saturates). Pure.
struct Trends {
    std::vector<TrendSeries> series;
    std::vector<TrendAlert> alerts;
};
Trends build_trends(const std::vector<store::TrendRow>& rows, int64_t newest, const DriftOptions& options);

}  // namespace qv::drift

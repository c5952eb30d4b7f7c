// Store queries of the bias audit (consolidation stage and drift report):
// three detectors over the live causal edges and the bias_flag writer.
//
// Outcome class of a live edge: stored polarity "positive"/"negative"; NULL
// falls back to the signal words of the outcome text; anything else is
// neither (see edge_outcome_class).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/store/edges.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

// A task tag whose live outcomes lean one way.
struct PolaritySkew {
    std::string task_tag;
    std::vector<int64_t> edge_ids;   // every live edge of the tag, whatever its class
    uint64_t polarized = 0;          // positive + negative
    double dominant_ratio = 0.0;     // max(positive, negative) / polarized
    bool dominant_positive = false;  // positive >= negative
};

// A decision text repeated with one unchanging outcome class.
struct LowVariancePattern {
    std::string decision_text;
    std::vector<int64_t> edge_ids;  // its live edges of class positive or negative
    uint64_t repetitions = 0;
    bool polarity = false;  // true: all positive; false: all negative
};

// Mean confidence of the newest `window` live edges against all others.
struct ConfidenceDrift {
    uint64_t window = 0;
    double recent_mean = 0.0;
    double historical_mean = 0.0;
    double delta = 0.0;  // recent_mean - historical_mean
};

// Stamps bias_flag of one edge (live or not); an unknown id is no error.
Status set_bias_flag(const CausalStore& store, int64_t edge_id, std::string_view flag);

// Stamps bias_flag on each of `ids`, in guarded transactions of at most
// 512 rows (content_guard.h). Returns the writes that succeeded: a failed
// write, or every write of a batch that cannot begin or commit, goes
// uncounted and the rest go on. Error: kContentReplaced only, when a batch
// finds the pinned content replaced (nothing more is written).
Result<uint64_t> set_bias_flags(const CausalStore& store, std::span<const int64_t> ids, std::string_view flag);

// Tags with at least `min_polarized` positive+negative live outcomes whose
// dominant ratio is at least `min_ratio`, highest ratio first.
Result<std::vector<PolaritySkew>> live_tagged_outcomes(const CausalStore& store, uint64_t min_polarized,
                                                       double min_ratio);

// Decision texts with at least `min_repetitions` live polarized outcomes,
// all of one class, most repetitions first. Outcomes of class neither are
// ignored.
Result<std::vector<LowVariancePattern>> live_edge_polarities(const CausalStore& store, uint64_t min_repetitions);

// True when every live tagged edge's decision chunk exists: live_edges then
// reads every row the tagged-outcome join of live_tagged_outcomes reads.
// Error: the database's.
Result<bool> live_tagged_edges_have_decisions(const CausalStore& store);

// The two detectors above over rows the caller holds: `live`, every live
// edge with both chunk texts in ascending id as live_edges reads them, are
// the rows of both detector joins in their order (each reads the live edges
// through the valid_to index, in id order), so the findings equal theirs
// when live_tagged_edges_have_decisions holds. Pure.
struct BiasDetections {
    std::vector<PolaritySkew> polarity_skews;
    std::vector<LowVariancePattern> low_variance;
};
BiasDetections detect_bias(std::span<const CausalEdge> live, uint64_t min_polarized, double min_ratio,
                           uint64_t min_repetitions);

// live_tagged_outcomes and live_edge_polarities in one pass over the live
// edges, with the same findings. Error: the database's or a column's.
Result<BiasDetections> live_bias_detections(const CausalStore& store, uint64_t min_polarized, double min_ratio,
                                            uint64_t min_repetitions);

// The drift when more than `window` live edges exist and |delta| reaches
// `min_delta`; nullopt otherwise (and for a window of 0, without a query).
Result<std::optional<ConfidenceDrift>> confidence_drift_stats(const CausalStore& store, uint64_t window,
                                                              double min_delta);

}  // namespace qv::store

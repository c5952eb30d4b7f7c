// The drift report: a read-only health check of the causal layer over time.
// DriftOptions steers one computation (compute.h), DriftReport holds what it
// found; render.h turns a report into text, report_json.h into its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::drift {

// The tuning of one computation. The `drift` command sets the five
// thresholds that have flags; the sleep report keeps every default.
struct DriftOptions {
    uint32_t window_days = 28;        // trend window, counted back from the newest live edge
    uint32_t bucket_days = 7;         // one trend bucket; 0 counts as 1
    double polarity_shift = 0.15;     // |change of positive share| raising polarity_shift
    double confidence_shift = 0.1;    // |change of mean confidence| raising confidence_shift
    double volume_ratio = 2.0;        // later/earlier edge count raising volume_spike
    uint64_t min_bucket_edges = 5;    // both buckets of a pair need this many edges for any alert
    double feedback_share = 0.5;      // user_feedback share of a tag raising user_feedback_share
    uint64_t min_feedback_edges = 5;  // live edges a tag needs before its share is judged
    uint64_t propagation_limit = 10;  // propagation items kept
};

// A task tag whose live outcomes are nearly all of one polarity.
struct PolaritySkew {
    std::string task_tag;
    uint64_t polarized = 0;       // live edges of the tag that are positive or negative
    double dominant_ratio = 0.0;  // larger count / polarized
    bool dominant_positive = false;
};

// A decision text recorded again and again with one outcome polarity.
struct LowVarianceRepeat {
    std::string decision_text;
    uint64_t repetitions = 0;
    bool polarity = false;  // true: every outcome positive; false: every one negative
};

// The three bias detectors at report time.
struct BiasSnapshot {
    std::vector<PolaritySkew> polarity_skew;      // largest dominant_ratio first
    std::vector<LowVarianceRepeat> low_variance;  // most repetitions first
    std::optional<std::string> confidence_drift;  // "recent {} mean confidence ..." when drifting
};

// One bucket of a series: the tag's live edges whose event_time falls in it.
struct TrendBucket {
    int64_t from = 0;  // start, Unix seconds
    uint64_t edges = 0;
    std::optional<double> pos_ratio;  // positives / (positives + negatives); absent when both are 0
    double avg_confidence = 0.0;      // mean over all its edges; 0.0 when empty
};

// One task tag over the window, oldest bucket first; every series of a
// report has the same number of buckets.
struct TrendSeries {
    std::string task_tag;
    std::vector<TrendBucket> buckets;
};

// One jump between two neighbouring buckets of a series.
struct TrendAlert {
    std::string task_tag;
    std::string kind;  // "polarity_shift", "confidence_shift" or "volume_spike"
    std::string detail;
    double magnitude = 0.0;  // later minus earlier (shares, means); later / earlier (volume)
};

// A live edge that cites a retired one.
struct Follower {
    int64_t edge_id = 0;
    std::string decision_text;
    std::string outcome_text;
};

// A retired edge that live decisions still cite.
struct PropagationItem {
    int64_t edge_id = 0;
    std::string decision_text;  // full texts; the text form cuts them
    std::string outcome_text;
    int64_t invalidated_at = 0;       // valid_to
    std::vector<Follower> followers;  // never empty, ascending edge id
};

struct SelfReinforcementSignal {
    std::string kind;  // "low_variance" or "user_feedback_share"
    std::string detail;
};

// The result of one computation; fields in JSON key order.
struct DriftReport {
    int64_t generated_at = 0;  // start of the computation, Unix seconds
    uint32_t window_days = 0;
    uint64_t edges_total = 0;  // 0 when the edge counts failed
    uint64_t edges_valid = 0;
    std::optional<BiasSnapshot> bias;          // absent when any detector failed
    std::vector<TrendSeries> trends;           // one per tag with live edges in the window, byte order of the tag
    std::vector<TrendAlert> trend_alerts;      // largest |magnitude| first, raise order among equals
    std::vector<PropagationItem> propagation;  // most followers first, at most propagation_limit
    std::vector<SelfReinforcementSignal> self_reinforcement;  // low_variance, then user_feedback_share
    std::vector<std::string> section_errors;                  // "edge counts: ", "bias detectors: ", "trends: ",
                                                              // "propagation: ", "reinforcement: " + message
};

}  // namespace qv::drift

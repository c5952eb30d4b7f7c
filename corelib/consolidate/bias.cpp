#include "corelib/consolidate/bias.h"

#include "corelib/store/analysis_queries.h"
#include "corelib/util/text.h"

namespace qv::consolidate::stages {

namespace {

constexpr std::string_view kSkewFlag = "polarity_skew:";
constexpr std::string_view kLowVarianceFlag = "low_variance:";
constexpr size_t kFlagTextChars = 40;

// The two outcome detectors: from the live edges the cycle still holds when
// nothing but its own writes, which the copy follows, has been committed
// since it read them, else in one pass of their joins (also when the checks
// cannot be made: that pass's errors are the stage's).
Result<store::BiasDetections> detect(store::LiveEdgeSnapshot& live, const ConsolidationConfig& config) {
    auto detect_held = [&](const std::vector<store::CausalEdge>& rows) {
        return store::detect_bias(rows, config.skew_min_polarized, config.skew_dominant_ratio,
                                  config.low_variance_min_repeats);
    };
    // Every live edge held: the joins read no row the copy lacks.
    if (auto all = live.complete_edges(); all.ok() && *all) return detect_held(**all);
    auto held = live.held_edges();
    if (held.ok() && *held) {
        auto complete = store::live_tagged_edges_have_decisions(live.store());
        if (complete.ok() && *complete) return detect_held(**held);
    }
    return store::live_bias_detections(live.store(), config.skew_min_polarized, config.skew_dominant_ratio,
                                       config.low_variance_min_repeats);
}

}  // namespace

Result<uint64_t> flag_bias(store::LiveEdgeSnapshot& live, const ConsolidationConfig& config, bool dry_run,
                           ConsolidationReport& report) {
    const store::CausalStore& store = live.store();
    QV_TRY(detections, detect(live, config));
    report.polarity_skews = std::move(detections.polarity_skews);
    report.low_variance = std::move(detections.low_variance);
    QV_TRY(drift, store::confidence_drift_stats(store, config.drift_recent_window, config.drift_min_delta));
    report.confidence_drift = std::move(drift);
    report.flagged = 0;
    if (dry_run) return uint64_t{0};

    // bias_flag is no column of the held rows: the copy outlives the flags.
    uint64_t flagged = 0;
    QV_CHECK(live.keep_across([&]() -> Status {
        for (const auto& skew : report.polarity_skews) {
            QV_TRY(n, store::set_bias_flags(store, skew.edge_ids, std::string(kSkewFlag) + skew.task_tag));
            flagged += n;
        }
        for (const auto& group : report.low_variance) {
            QV_TRY(n, store::set_bias_flags(
                          store, group.edge_ids,
                          std::string(kLowVarianceFlag) + text::take_chars(group.decision_text, kFlagTextChars)));
            flagged += n;
        }
        return Status::Ok();
    }));
    report.flagged = flagged;
    return flagged;
}

}  // namespace qv::consolidate::stages

/*
 * Fills one DriftReport from a store, section by section. Each section fetches its rows as a
 * Result, so a failed connection or query becomes text in section_errors and the next section
 * still runs. The compute_report overloads differ only in where the bias findings and the live
 * edges come from; compute_sections fixes the order. That order matters because the reinforcement
 * section reads the bias snapshot out of the report. Trend rows pass through build_trends, which
 * groups them by tag and time bucket and compares neighbouring buckets for alerts.
 */
#include "corelib/drift/compute.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>

#include "corelib/store/analysis_queries.h"
#include "corelib/util/clock.h"
#include "corelib/util/numbers.h"

namespace qv::drift {

namespace {

// These reach fmt as run-time strings through section_error, so their placeholders are not checked
// when compiling. Each needs exactly one: a second would throw, and none would drop the error's
// text.
constexpr std::string_view kEdgeCountsError = "edge counts: {}";
constexpr std::string_view kBiasError = "bias detectors: {}";
constexpr std::string_view kTrendsError = "trends: {}";
constexpr std::string_view kPropagationError = "propagation: {}";
constexpr std::string_view kReinforcementError = "reinforcement: {}";

// The placeholders here and below are filled by position, so a reworded text must keep its values
// in the order of the fmt::format call that uses it.
constexpr std::string_view kConfidenceDrift = "recent {} mean confidence {} vs historical {} (delta {})";
constexpr std::string_view kPolarityShiftDetail = "positive share {}% → {}% week-over-week";
constexpr std::string_view kConfidenceShiftDetail = "mean confidence {} → {} week-over-week";
constexpr std::string_view kVolumeSpikeDetail = "new-edge rate {} → {} per week";
constexpr std::string_view kLowVarianceDetail = "\"{}\" recorded {}× with unchanging {} outcome";
constexpr std::string_view kFeedbackDetail = "[{}] {}/{} edges self-confirmed (user_feedback {}%)";

constexpr std::string_view kPolarityShift = "polarity_shift";
constexpr std::string_view kConfidenceShift = "confidence_shift";
constexpr std::string_view kVolumeSpike = "volume_spike";
constexpr std::string_view kLowVariance = "low_variance";
constexpr std::string_view kUserFeedbackShare = "user_feedback_share";

// Bias snapshot thresholds: fixed, not options.
constexpr uint64_t kSkewMinPolarized = 5;
// At the minimum of 5 polarized outcomes this needs all five alike, since 4 of 5 is only 0.8; from
// 10 on, one dissenting outcome still passes (9 of 10).
constexpr double kSkewMinRatio = 0.9;
constexpr uint64_t kLowVarianceMinRepetitions = 3;
constexpr uint64_t kDriftWindow = 20;
constexpr double kDriftMinDelta = 0.15;

constexpr uint64_t kSecondsPerDay = 86400;

// Every live edge of the store as it now is, when the caller holds them.
using LiveRows = std::optional<std::span<const store::CausalEdge>>;

// fmt::runtime is needed because the format arrives as a parameter, not as a compile-time
// constant.
std::string section_error(std::string_view format, const Error& e) {
    return fmt::format(fmt::runtime(format), e.to_string());
}

// A sum can overflow only when both operands have the same sign, so the sign of `b` alone tells
// which end of the range was passed.
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}

// Callers negate the result. The cap at INT64_MAX keeps that defined, as -INT64_MAX still fits in
// 64 bits.
int64_t saturating_i64(uint64_t v) {
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(v);
}

void edge_counts_section(const store::CausalStore& store, DriftReport& report) {
    auto counts = [&]() -> Result<store::EdgeCounts> {
        QV_TRY(pc, store.conn());
        return store::edge_counts(*pc);
    }();
    if (!counts.ok()) {
        report.section_errors.push_back(section_error(kEdgeCountsError, counts.error()));
        return;
    }
    // A negative count becomes 0 here; cast directly to unsigned it would wrap to a huge number.
    report.edges_total = static_cast<uint64_t>(std::max<int64_t>(counts->total, 0));
    report.edges_valid = static_cast<uint64_t>(std::max<int64_t>(counts->live, 0));
}

// Consumes the findings and sets report.bias even when all three are empty. A present but empty
// snapshot means that nothing was found, an absent one that the detectors could not be read, and
// the renderer prints the two differently.
void set_bias(BiasFindings&& f, DriftReport& report) {
    BiasSnapshot bias;
    for (auto& s : f.polarity_skews) {
        bias.polarity_skew.push_back({std::move(s.task_tag), s.polarized, s.dominant_ratio, s.dominant_positive});
    }
    for (auto& g : f.low_variance) bias.low_variance.push_back({std::move(g.decision_text), g.repetitions, g.polarity});
    // The drift is kept as finished text, not as numbers, so its rounding to two decimals is final
    // here.
    if (const auto& d = f.confidence_drift) {
        bias.confidence_drift = fmt::format(kConfidenceDrift, d->window, num::fixed(d->recent_mean, 2),
                                            num::fixed(d->historical_mean, 2), num::fixed_signed(d->delta, 2));
    }
    report.bias = std::move(bias);
}

// All three detectors run before any result is looked at, so each failing one adds its own error
// line. The snapshot is all or nothing: one failure leaves report.bias absent, since a partial
// snapshot would look like a complete one with fewer findings.
void bias_section(const store::CausalStore& store, DriftReport& report) {
    auto skews = store::live_tagged_outcomes(store, kSkewMinPolarized, kSkewMinRatio);
    auto repeats = store::live_edge_polarities(store, kLowVarianceMinRepetitions);
    auto drift = store::confidence_drift_stats(store, kDriftWindow, kDriftMinDelta);
    bool failed = false;
    for (const Error* e : {skews.ok() ? nullptr : &skews.error(), repeats.ok() ? nullptr : &repeats.error(),
                           drift.ok() ? nullptr : &drift.error()}) {
        if (e == nullptr) continue;
        report.section_errors.push_back(section_error(kBiasError, *e));
        failed = true;
    }
    if (failed) return;
    set_bias({std::move(*skews), std::move(*repeats), std::move(*drift)}, report);
}

// Sort key of an alert: |magnitude|, a NaN below every number.
double alert_weight(const TrendAlert& a) { return std::isnan(a.magnitude) ? -1.0 : std::fabs(a.magnitude); }

// Compares a bucket with the one just before it and appends up to three alerts, one per kind. Both
// buckets must reach min_bucket_edges, so a few stray edges on either side cannot raise an alert.
void add_alerts(const std::string& tag, const TrendBucket& prev, const TrendBucket& cur, const DriftOptions& o,
                std::vector<TrendAlert>& out) {
    const bool enough = prev.edges >= o.min_bucket_edges && cur.edges >= o.min_bucket_edges;
    if (!enough) return;
    // A bucket whose edges are neither positive nor negative has no ratio. Only the polarity check
    // is skipped then; confidence and volume are still compared.
    if (prev.pos_ratio && cur.pos_ratio) {
        const double d = *cur.pos_ratio - *prev.pos_ratio;
        // The threshold applies to the size of the change, while the alert keeps the sign. A share
        // going from 0.80 to 0.50 is tested as 0.30 and stored as -0.30.
        if (std::fabs(d) >= o.polarity_shift) {
            out.push_back({tag, std::string(kPolarityShift),
                           fmt::format(kPolarityShiftDetail, num::fixed(*prev.pos_ratio * 100.0, 0),
                                       num::fixed(*cur.pos_ratio * 100.0, 0)),
                           d});
        }
    }
    const double d = cur.avg_confidence - prev.avg_confidence;
    if (std::fabs(d) >= o.confidence_shift) {
        out.push_back(
            {tag, std::string(kConfidenceShift),
             fmt::format(kConfidenceShiftDetail, num::fixed(prev.avg_confidence, 2), num::fixed(cur.avg_confidence, 2)),
             d});
    }
    const double prev_edges = static_cast<double>(prev.edges);
    const double cur_edges = static_cast<double>(cur.edges);
    // Only growth counts, and the magnitude is a ratio, not a difference: with a volume_ratio of
    // 2, going from 10 to 25 edges alerts with 2.5. The zero test matters when min_bucket_edges is
    // 0, where the division below would otherwise have a zero divisor.
    if (prev.edges != 0 && cur_edges >= o.volume_ratio * prev_edges) {
        out.push_back({tag, std::string(kVolumeSpike), fmt::format(kVolumeSpikeDetail, prev.edges, cur.edges),
                       cur_edges / prev_edges});
    }
}

// The window's trend rows from `live` (every live edge of the store, in id
// order), with the newest live event time; nullopt when the query's rows
// would come in another order.
std::optional<std::pair<int64_t, std::vector<store::TrendRow>>> held_trend_rows(const store::CausalStore& store,
                                                                                std::span<const store::CausalEdge> live,
                                                                                uint64_t window) {
    // Row order reaches the report through the floating-point confidence sum in build_trends,
    // where another order can change the last digits. A failed check also gives nullopt, so the
    // caller falls back to its own query and reports an error from there if that fails too.
    auto ordered = [&]() -> Result<bool> {
        QV_TRY(pc, store.conn());
        return store::trend_rows_in_id_order(*pc);
    }();
    if (!ordered.ok() || !*ordered) return std::nullopt;
    // The 0 is a placeholder: trends_section returns on empty rows before it uses the time.
    if (live.empty()) return std::pair<int64_t, std::vector<store::TrendRow>>{0, {}};
    // The edges are in id order, which need not be time order, so the newest time takes a full
    // scan.
    int64_t newest = live.front().event_time;
    for (const auto& e : live) newest = std::max(newest, e.event_time);
    const int64_t start = saturating_add(newest, -saturating_i64(window));
    return std::pair{newest, store::trend_rows_of(live, start)};
}

void trends_section(const store::CausalStore& store, const DriftOptions& options, const LiveRows& live,
                    DriftReport& report) {
    if (options.window_days == 0) return;  // no bucket to put a row in
    // Widened to 64 bits before multiplying, as 32 bits would overflow from 49711 days on.
    const uint64_t window = uint64_t{options.window_days} * kSecondsPerDay;
    auto rows = [&]() -> Result<std::pair<int64_t, std::vector<store::TrendRow>>> {
        if (live) {
            // A nullopt is no error here; control falls through to the two queries below.
            if (auto held = held_trend_rows(store, *live, window)) return std::move(*held);
        }
        QV_TRY(pc, store.conn());
        // Both queries use the same connection: the first finds where the window ends, the second
        // reads the tagged edges from its start on.
        QV_TRY(newest, store::newest_live_event_time(*pc));
        if (!newest) return std::pair<int64_t, std::vector<store::TrendRow>>{0, {}};
        // A start below the 64-bit range selects the same rows as INT64_MIN.
        const int64_t start = saturating_add(*newest, -saturating_i64(window));
        QV_TRY(found, store::live_tagged_edges_since(*pc, start));
        return std::pair{*newest, std::move(found)};
    }();
    if (!rows.ok()) {
        report.section_errors.push_back(section_error(kTrendsError, rows.error()));
        return;
    }
    // Leaves series and alerts empty, and keeps the placeholder time of an empty store out of
    // build_trends.
    if (rows->second.empty()) return;
    Trends t = build_trends(rows->second, rows->first, options);
    report.trends = std::move(t.series);
    report.trend_alerts = std::move(t.alerts);
}

// Turns a flat list of citations, one row per retired edge and follower, into one item per retired
// edge, then keeps the items with the most followers.
void propagation_section(const store::CausalStore& store, const DriftOptions& options, DriftReport& report) {
    auto citations = [&]() -> Result<std::vector<store::Citation>> {
        QV_TRY(pc, store.conn());
        return store::live_citations_of_retired(*pc);
    }();
    if (!citations.ok()) {
        report.section_errors.push_back(section_error(kPropagationError, citations.error()));
        return;
    }
    // Items in ascending id of the retired edge, followers in the order read
    // (ascending follower id).
    std::map<int64_t, PropagationItem> items;
    for (auto& c : *citations) {
        // The first row of a retired edge creates its item and gives it the edge's texts; later
        // rows only add followers. Rows (7, 1), (7, 2), (3, 5) as retired and follower ids give
        // item 3 with follower 5 and item 7 with followers 1 and 2.
        auto [it, fresh] = items.try_emplace(c.retired_id);
        PropagationItem& item = it->second;
        if (fresh) {
            item.edge_id = c.retired_id;
            item.decision_text = std::move(c.retired_decision);
            item.outcome_text = std::move(c.retired_outcome);
            item.invalidated_at = c.retired_at;
        }
        item.followers.push_back({c.follower_id, std::move(c.follower_decision), std::move(c.follower_outcome)});
    }
    std::vector<PropagationItem> out;
    out.reserve(items.size());
    for (auto& [id, item] : items) out.push_back(std::move(item));
    // Stability keeps items with equally many followers in ascending id, the order in which they
    // left the map.
    std::stable_sort(out.begin(), out.end(), [](const PropagationItem& a, const PropagationItem& b) {
        return a.followers.size() > b.followers.size();
    });
    // The cut must come after the sort, so that the items dropped are those with the fewest
    // followers. A limit of 0 leaves the list empty.
    if (out.size() > options.propagation_limit) out.resize(static_cast<size_t>(options.propagation_limit));
    report.propagation = std::move(out);
}

void reinforcement_section(const store::CausalStore& store, const DriftOptions& options, const LiveRows& live,
                           DriftReport& report) {
    std::vector<SelfReinforcementSignal> signals;
    // Depends on the bias step having run already. Without a snapshot the low-variance signals are
    // left out, but the feedback groups below are still examined.
    if (report.bias) {
        for (const auto& g : report.bias->low_variance) {
            signals.push_back(
                {std::string(kLowVariance), fmt::format(kLowVarianceDetail, g.decision_text, g.repetitions,
                                                        g.polarity ? "positive" : "negative")});
        }
    }
    auto groups = [&]() -> Result<std::vector<store::FeedbackCount>> {
        if (live) return store::feedback_counts_of(*live);
        QV_TRY(pc, store.conn());
        return store::live_feedback_counts(*pc);
    }();
    // Returning here also drops the low-variance signals gathered above, as the report receives
    // the list only at the end. A failed section thus leaves its part empty.
    if (!groups.ok()) {
        report.section_errors.push_back(section_error(kReinforcementError, groups.error()));
        return;
    }
    for (const auto& g : *groups) {
        // The sign test comes first because a negative count would turn huge in the unsigned
        // comparison. It also protects the division below when min_feedback_edges is 0.
        if (g.live <= 0 || static_cast<uint64_t>(g.live) < options.min_feedback_edges) continue;
        const double share = static_cast<double>(g.user_feedback) / static_cast<double>(g.live);
        // Written as a negated >= so that a NaN threshold skips the group instead of reporting it.
        // With a threshold of 0.7, 6 confirmed edges of 8 pass at 0.75 and are shown as 75%.
        if (!(share >= options.feedback_share)) continue;
        signals.push_back(
            {std::string(kUserFeedbackShare),
             fmt::format(kFeedbackDetail, g.task_tag, g.user_feedback, g.live,
                         num::fixed(static_cast<double>(g.user_feedback) * 100.0 / static_cast<double>(g.live), 0))});
    }
    report.self_reinforcement = std::move(signals);
}

}  // namespace

Trends build_trends(const std::vector<store::TrendRow>& rows, int64_t newest, const DriftOptions& options) {
    Trends out;
    const uint64_t window = uint64_t{options.window_days} * kSecondsPerDay;
    // A bucket size of 0 days counts as 1, which keeps the divisions below defined.
    const uint64_t bucket = uint64_t{std::max<uint32_t>(options.bucket_days, 1)} * kSecondsPerDay;
    // Rounds up, so a window that is no multiple of the bucket still has all its days covered: 30
    // days in buckets of 7 give 5, the last starting at day 28.
    const uint64_t n = (window + bucket - 1) / bucket;
    // Zero buckets come only from a zero window. Past this point `n - 1` cannot wrap and there is
    // at least one cell per tag.
    if (n == 0) return out;
    // The window start in 128 bits: it may lie below INT64_MIN, where a
    // saturated start would move every row of the window to bucket 0.
    using Wide = __int128;
    const Wide start = Wide{newest} - Wide{window};
    // Tag → its rows per bucket, tags in byte order.
    std::map<std::string, std::vector<std::vector<const store::TrendRow*>>, std::less<>> grid;
    for (const auto& row : rows) {
        // Without this skip, a row before the start would give a negative offset, which turns huge
        // as unsigned and would land in the last bucket.
        if (Wide{row.event_time} < start) continue;
        const auto offset = static_cast<unsigned __int128>(Wide{row.event_time} - start);
        // The newest row lies exactly one window after the start. With 28 days in buckets of 7 its
        // index would be 4 of 4, one past the end, so it is clamped to 3.
        const uint64_t index = static_cast<uint64_t>(std::min<unsigned __int128>(offset / bucket, n - 1));
        // A tag seen for the first time gets all `n` cells at once. Buckets without rows therefore
        // still appear in its series, and position `u` means the same time span for every tag.
        auto it = grid.find(row.task_tag);
        if (it == grid.end())
            it = grid.emplace(row.task_tag, std::vector<std::vector<const store::TrendRow*>>(n)).first;
        // The grid holds pointers into `rows` and must not outlive them; copies of what is needed
        // go into the series.
        it->second[index].push_back(&row);
    }
    for (const auto& [tag, cells] : grid) {
        TrendSeries series{tag, {}};
        series.buckets.reserve(cells.size());
        for (uint64_t u = 0; u < n; ++u) {
            TrendBucket b;
            const Wide from = start + Wide{u} * Wide{bucket};
            b.from = from < Wide{std::numeric_limits<int64_t>::min()}   ? std::numeric_limits<int64_t>::min()
                     : from > Wide{std::numeric_limits<int64_t>::max()} ? std::numeric_limits<int64_t>::max()
                                                                        : static_cast<int64_t>(from);
            uint64_t positive = 0;
            uint64_t negative = 0;
            double confidence = 0.0;
            for (const store::TrendRow* r : cells[u]) {
                if (r->polarity == store::OutcomeSignal::Positive) ++positive;
                if (r->polarity == store::OutcomeSignal::Negative) ++negative;
                confidence += r->confidence;
            }
            b.edges = cells[u].size();
            // Outcomes that are neither positive nor negative stay out of the ratio but count for
            // edges and mean confidence. Three positive, one negative and two others give 6 edges
            // and a ratio of 0.75.
            if (positive + negative > 0) {
                b.pos_ratio = static_cast<double>(positive) / static_cast<double>(positive + negative);
            }
            if (b.edges > 0) b.avg_confidence = confidence / static_cast<double>(b.edges);
            // Must run before the push below, while back() is still the previous bucket. The first
            // bucket has no predecessor and raises no alert.
            if (u > 0) add_alerts(tag, series.buckets.back(), b, options, out.alerts);
            series.buckets.push_back(std::move(b));
        }
        out.series.push_back(std::move(series));
    }
    // All kinds are ranked together by size. A polarity shift is at most 1 in size while a volume
    // spike carries a growth factor such as 2.5, so spikes that more than double come ahead of
    // polarity shifts. Ties keep tag order, then time order.
    std::stable_sort(out.alerts.begin(), out.alerts.end(),
                     [](const TrendAlert& a, const TrendAlert& b) { return alert_weight(a) > alert_weight(b); });
    return out;
}

namespace {

// The report's sections in order; `bias` fills the bias snapshot.
template <class Bias>
DriftReport compute_sections(const store::CausalStore& store, const DriftOptions& options, const LiveRows& live,
                             Bias&& bias) {
    DriftReport report;
    report.generated_at = clock::now_secs();
    report.window_days = options.window_days;
    edge_counts_section(store, report);
    // Has to come before reinforcement_section, which takes its low-variance signals from
    // report.bias.
    bias(report);
    trends_section(store, options, live, report);
    propagation_section(store, options, report);
    reinforcement_section(store, options, live, report);
    return report;
}

}  // namespace

DriftReport compute_report(const store::CausalStore& store, const DriftOptions& options) {
    // Without held edges, the trend and reinforcement sections run their own queries.
    return compute_sections(store, options, std::nullopt, [&](DriftReport& report) { bias_section(store, report); });
}

DriftReport compute_report(const store::CausalStore& store, const DriftOptions& options, BiasFindings findings) {
    // The findings are moved out inside the callback, which works because compute_sections calls
    // it exactly once.
    return compute_sections(store, options, std::nullopt,
                            [&](DriftReport& report) { set_bias(std::move(findings), report); });
}

DriftReport compute_report(store::LiveEdgeSnapshot& live, const DriftOptions& options,
                           std::optional<BiasFindings> findings) {
    const store::CausalStore& store = live.store();
    // Proven to be every live edge now: the sections see the state they
    // would read; else (or when the proof cannot be read) they read it.
    auto complete = live.complete_edges();
    LiveRows rows;
    // The span only borrows the edges, so `complete` and `live` must stay alive and unchanged
    // until compute_sections returns.
    if (complete.ok() && *complete) rows = std::span<const store::CausalEdge>(**complete);
    return compute_sections(store, options, rows, [&](DriftReport& report) {
        if (findings) {
            set_bias(std::move(*findings), report);
        } else {
            bias_section(store, report);
        }
    });
}

}  // namespace qv::drift

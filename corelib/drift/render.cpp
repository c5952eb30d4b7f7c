/*
 * Turns a finished DriftReport into one text without reading the store or reordering anything.
 * render_report writes the header line, lets four section renderers append to the same string in
 * the order of their numbered headings, and adds the error list last, only when there is one. Each
 * section prints its heading even without findings, followed by a line that says so.
 */
#include "corelib/drift/render.h"

#include <fmt/format.h>

#include <algorithm>

#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::drift {

namespace {

constexpr std::string_view kHeader =
    "=== Drift Report (hardening §3.3) ===\nwindow: last {} day(s); edges: {} total / {} valid\n";
constexpr std::string_view kBiasHeading = "\n① Bias audit snapshot (read-only, no flags stamped):\n";
constexpr std::string_view kBiasUnavailable = "  (unavailable — see section errors)\n";
constexpr std::string_view kSkewLine = "  ⚠️ polarity skew [{}]: {}% {} over {} polarized edge(s)\n";
constexpr std::string_view kLowVarianceLine = "  ⚠️ low variance: \"{}\" repeated {}× with unchanging outcome\n";
constexpr std::string_view kDriftLine = "  ⚠️ confidence drift: {}\n";
constexpr std::string_view kNoBias = "  ✅ no suspicious patterns detected\n";
constexpr std::string_view kTrendHeadingLine = "\n② Trend drift (week-over-week per task_tag):\n";
constexpr std::string_view kAlertLine = "  ⚠️ [{}] {}: {} (magnitude {})\n";
constexpr std::string_view kNoAlert = "  ✅ no week-over-week shift beyond threshold\n";
constexpr std::string_view kSeriesLine = "  [{}] {}\n";
// Edge count, positive share and mean confidence of one bucket: 12 edges, a ratio of 0.75 and a
// mean of 0.82 read "12e/75%+/c0.82".
constexpr std::string_view kCell = "{}e/{}/c{}";
constexpr std::string_view kCellJoin = " → ";
constexpr std::string_view kShare = "{}%+";
// Stands for a bucket without any positive or negative outcome, which differs from "0%+", where
// all polarized outcomes were negative.
constexpr std::string_view kNoShare = "—";
constexpr std::string_view kPropagationHeading =
    "\n③ Error propagation (invalidated memory → still-valid influenced decisions):\n";
constexpr std::string_view kItemLine =
    "  ⚠️ #{} \"{}\" → \"{}\" invalidated, yet {} valid follower(s) cite it:\n";
constexpr std::string_view kFollowerLine = "     #{} \"{}\" → \"{}\" — consider reviewing\n";
constexpr std::string_view kNoPropagation = "  ✅ no invalidated edge has live followers\n";
constexpr std::string_view kReinforcementHeading = "\n④ Self-reinforcement signals:\n";
constexpr std::string_view kSignalLine = "  ⚠️ [{}] {}\n";
constexpr std::string_view kNoSignal = "  ✅ no self-reinforcement signal\n";
constexpr std::string_view kErrorsHeading = "\nsection errors (best-effort):\n";
constexpr std::string_view kErrorLine = "  ❗ {}\n";

// Applies to the decision and outcome texts of the propagation section; the low-variance lines
// print their decision text in full.
constexpr size_t kTextChars = 60;
constexpr size_t kFollowersShown = 5;

std::string cut(std::string_view s) { return text::take_chars(s, kTextChars); }

std::string cell(const TrendBucket& b) {
    const std::string share =
        b.pos_ratio ? fmt::format(kShare, num::fixed(*b.pos_ratio * 100.0, 0)) : std::string(kNoShare);
    return fmt::format(kCell, b.edges, share, num::fixed(b.avg_confidence, 2));
}

void render_bias(const DriftReport& r, std::string& out) {
    out += kBiasHeading;
    // An absent snapshot means the detectors failed, so it must not fall through to the line that
    // reports no patterns.
    if (!r.bias) {
        out += kBiasUnavailable;
        return;
    }
    const BiasSnapshot& b = *r.bias;
    if (b.polarity_skew.empty() && b.low_variance.empty() && !b.confidence_drift) {
        out += kNoBias;
        return;
    }
    for (const auto& s : b.polarity_skew) {
        // The share belongs to the dominant side, whichever that is: a ratio of 0.9 with
        // dominant_positive false reads "90% negative".
        out += fmt::format(kSkewLine, s.task_tag, num::fixed(s.dominant_ratio * 100.0, 0),
                           s.dominant_positive ? "positive" : "negative", s.polarized);
    }
    for (const auto& g : b.low_variance) out += fmt::format(kLowVarianceLine, g.decision_text, g.repetitions);
    if (b.confidence_drift) out += fmt::format(kDriftLine, *b.confidence_drift);
}

void render_trends(const DriftReport& r, std::string& out) {
    out += kTrendHeadingLine;
    for (const auto& a : r.trend_alerts) {
        // What the magnitude measures depends on the kind: a signed difference for polarity and
        // confidence shifts, the ratio of the two edge counts for a volume spike.
        out += fmt::format(kAlertLine, a.task_tag, a.kind, a.detail, num::fixed_signed(a.magnitude, 2));
    }
    // Depends on the alerts alone; the series below are listed either way, so the numbers can be
    // read even when no threshold was reached.
    if (r.trend_alerts.empty()) out += kNoAlert;
    for (const auto& s : r.trends) {
        std::string cells;
        // Buckets are stored oldest first, so the arrows point forward in time.
        for (size_t k = 0; k < s.buckets.size(); ++k) {
            if (k > 0) cells += kCellJoin;
            cells += cell(s.buckets[k]);
        }
        out += fmt::format(kSeriesLine, s.task_tag, cells);
    }
}

void render_propagation(const DriftReport& r, std::string& out) {
    out += kPropagationHeading;
    for (const auto& item : r.propagation) {
        // The line gives the full number of followers, though fewer may be listed: with 8
        // followers it says 8 and five lines follow.
        out += fmt::format(kItemLine, item.edge_id, cut(item.decision_text), cut(item.outcome_text),
                           item.followers.size());
        const size_t shown = std::min(kFollowersShown, item.followers.size());
        for (size_t k = 0; k < shown; ++k) {
            // The first followers are taken in the report's order, which is ascending id as
            // compute_report fills it.
            const Follower& f = item.followers[k];
            out += fmt::format(kFollowerLine, f.edge_id, cut(f.decision_text), cut(f.outcome_text));
        }
    }
    if (r.propagation.empty()) out += kNoPropagation;
}

void render_reinforcement(const DriftReport& r, std::string& out) {
    out += kReinforcementHeading;
    for (const auto& s : r.self_reinforcement) out += fmt::format(kSignalLine, s.kind, s.detail);
    if (r.self_reinforcement.empty()) out += kNoSignal;
}

}  // namespace

std::string render_report(const DriftReport& r) {
    std::string out = fmt::format(kHeader, r.window_days, r.edges_total, r.edges_valid);
    render_bias(r, out);
    render_trends(r, out);
    render_propagation(r, out);
    render_reinforcement(r, out);
    // The heading depends on the list, so a report without errors ends after the reinforcement
    // section.
    if (!r.section_errors.empty()) {
        out += kErrorsHeading;
        for (const auto& e : r.section_errors) out += fmt::format(kErrorLine, e);
    }
    return out;
}

}  // namespace qv::drift

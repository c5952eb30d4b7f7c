/*
 * Writes the text report of a consolidation cycle, section by section in a fixed order, and ends
 * with the drift text of the store that was cycled. The figures before that last part come from
 * the ConsolidationReport and not from the store. print_sleep_report calls print_bias for the
 * audit section, then picks the drift source: the snapshot rows if given, else the open store,
 * else a path. The wording sits in pattern constants, so the arguments of each fmt::format call
 * must keep the order of the placeholders in its constant.
 */
#include "cli/commands/sleep_report.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include "cli/commands/drift_tail.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kTitle = "=== Sleep Consolidation Report{} ===\n";
// The leading blank belongs to the mark, so the title of a real run has no double space.
constexpr std::string_view kDryRunMark = " (DRY RUN)";
constexpr std::string_view kDbLine = "DB: {} (recent diversity {})\n";
constexpr std::string_view kConsolidatedLine = "Consolidated store (original untouched): {}\n";
constexpr std::string_view kReplayHeading = "① Reactivation (replay priority, top {}):\n";
constexpr std::string_view kReplayEntry = "  {}. [edge {}] score {} — {}\n";
constexpr std::string_view kReplayReasons = "     ({})\n";
constexpr std::string_view kNoReplay = "  (no valid edges)\n";
constexpr std::string_view kReplayProtected = "  → {} edge(s) replay-protected & marked (half decay, lenient GC)\n";
constexpr std::string_view kSupersession = "\n①.7 C7 supersession (LLM judge): {} lesson(s) retired\n";
constexpr std::string_view kGeneralization = "\n② Generalization:\n";
constexpr std::string_view kMerged = "  redundant edges merged: {}\n";
constexpr std::string_view kMined = "  patterns mined: similar_to={} repeated={} contradicts={} refines={}\n";
constexpr std::string_view kPruned = "  pruned: trivial/self={} too-short={} capped={}\n";
constexpr std::string_view kDownscaling = "\n③ Downscaling:\n";
constexpr std::string_view kDecayed = "  decayed:        {}\n";
constexpr std::string_view kBoosted = "  access-boosted: {}\n";
constexpr std::string_view kGcInvalidated = "  GC invalidated: {}\n";
constexpr std::string_view kGcDeferred = "  GC deferred (bounded-forgetting budget, retry next cycle): {}\n";
constexpr std::string_view kFactsDecayed = "  facts decayed:  {} (GC'd: {})\n";
constexpr std::string_view kRem = "\n④ REM integration:\n";
constexpr std::string_view kTransfers = "  cross-domain transfers: {}\n";
constexpr std::string_view kQValues = "⑤ Q-value reinforcement (Bellman): {} chunk(s) updated\n";
constexpr std::string_view kBiasHeading = "\n⑤.1 Bias audit (statistical self-consistency):\n";
constexpr std::string_view kNoBias = "  ✅ no suspicious patterns detected\n";
constexpr std::string_view kSkew = "  ⚠️ polarity skew [{}]: {}/{} outcomes {} ({}%) — tag may be one-sided\n";
constexpr std::string_view kLowVariance =
    "  ⚠️ zero-variance repeat: \"{}…\" ×{} (always {}) — self-reinforcement suspect\n";
constexpr std::string_view kDrift = "  ⚠️ confidence drift: recent {} edges mean {} vs historical {} (Δ {})\n";
constexpr std::string_view kFlagged = "  → {} edge(s) flagged for human review (bias_flag; see `status`)\n";
constexpr std::string_view kDryRunClosing = "\n(dry run — no changes were written)\n";
// Limits what is printed, not what the cycle selects: replay_top may hold more entries than are
// listed.
constexpr size_t kReplayListed = 10;
constexpr size_t kReplayTextChars = 60;
constexpr size_t kLowVarianceChars = 40;

// {:+.2}: a sign always.
std::string signed_fixed2(double v) {
    // The sign is judged on the formatted text: 0.05 gives "+0.05", -0.05 keeps its minus, and NaN
    // gets no sign.
    std::string s = num::fixed(v, 2);
    if (!s.empty() && s[0] != '-' && !std::isnan(v)) s.insert(s.begin(), '+');
    return s;
}

void print_bias(const consolidate::ConsolidationReport& r, std::ostream& out) {
    out << kBiasHeading;
    // The kNoBias line needs the three kinds of finding to be absent together. One finding of any
    // kind leads to the details and to the flagged count at the end, which this early return
    // leaves out.
    if (r.polarity_skews.empty() && r.low_variance.empty() && !r.confidence_drift) {
        out << kNoBias;
        return;
    }
    for (const auto& s : r.polarity_skews) {
        // The finding carries a ratio and not the count of dominant outcomes, so the count is
        // rebuilt: 8 outcomes at 0.75 give 6, printed as "6/8". Rounding removes the small error a
        // floating-point product can have.
        const double dominant = std::round(static_cast<double>(s.polarized) * s.dominant_ratio);
        out << fmt::format(kSkew, s.task_tag, num::fixed(dominant, 0), s.polarized,
                           s.dominant_positive ? "positive" : "negative", num::percent(s.dominant_ratio));
    }
    // The decision text is shortened to keep the entry on one line of moderate length; the
    // ellipsis after it is part of the pattern.
    for (const auto& g : r.low_variance) {
        out << fmt::format(kLowVariance, text::take_chars(g.decision_text, kLowVarianceChars), g.repetitions,
                           g.polarity ? "success" : "failure");
    }
    if (const auto& d = r.confidence_drift) {
        out << fmt::format(kDrift, d->window, num::fixed(d->recent_mean, 2), num::fixed(d->historical_mean, 2),
                           signed_fixed2(d->delta));
    }
    out << fmt::format(kFlagged, r.flagged);
}

}  // namespace

// `r` must come from the cycle that ran on the store passed along, or the figures and the drift
// text would describe different data. Both pointers may be null and are not kept after the call.
// When both are given, the rows win and the store pointer is not used.
void print_sleep_report(const consolidate::ConsolidationReport& r, const std::filesystem::path& db,
                        const std::optional<std::filesystem::path>& consolidated, std::ostream& out, bool bias_audited,
                        const store::CausalStore* cycled_store, store::LiveEdgeSnapshot* cycled_rows) {
    out << fmt::format(kTitle, r.dry_run ? kDryRunMark : "");
    out << fmt::format(kDbLine, db.string(), num::fixed(r.recent_diversity, 2));
    if (consolidated) out << fmt::format(kConsolidatedLine, consolidated->string());
    out << '\n';

    // The heading shows the number listed, not the number found: 14 entries give "top 10" and 3
    // give "top 3". With none it says "top 0", the loop does not run, and kNoReplay takes the
    // place of the entries.
    const size_t listed = std::min(kReplayListed, r.replay_top.size());
    out << fmt::format(kReplayHeading, listed);
    for (size_t k = 0; k < listed; ++k) {
        const auto& s = r.replay_top[k];
        out << fmt::format(kReplayEntry, k + 1, s.edge_id, num::fixed(s.score, 2),
                           text::take_chars(s.text, kReplayTextChars));
        out << fmt::format(kReplayReasons, fmt::join(s.reasons, ", "));
    }
    if (listed == 0) out << kNoReplay;
    out << fmt::format(kReplayProtected, r.replay_protected);

    out << fmt::format(kSupersession, r.lessons_retired);

    out << kGeneralization << fmt::format(kMerged, r.merged);
    out << fmt::format(kMined, r.mining.similar_to, r.mining.repeated, r.mining.contradicts, r.mining.refines);
    out << fmt::format(kPruned, r.mining.skipped_self, r.mining.skipped_short, r.mining.capped);

    out << kDownscaling << fmt::format(kDecayed, r.decayed) << fmt::format(kBoosted, r.access_boosted)
        << fmt::format(kGcInvalidated, r.gc_invalidated);
    // Shown when GC work was put off, so a cycle that deferred nothing has no line about the
    // budget.
    if (r.gc_deferred > 0) out << fmt::format(kGcDeferred, r.gc_deferred);
    out << fmt::format(kFactsDecayed, r.facts_decayed, r.facts_gc);

    out << kRem << fmt::format(kTransfers, r.rem_transfers);
    out << fmt::format(kQValues, r.q_updates);
    print_bias(r, out);
    if (r.dry_run) out << kDryRunClosing;
    // The snapshot is preferred because the cycle has already worked through it. nullopt tells
    // drift_tail_text that no audit ran, which is not the same as an audit whose findings are
    // empty.
    if (cycled_rows != nullptr) {
        out << drift_tail_text(*cycled_rows, bias_audited ? std::optional<drift::BiasFindings>(
                                                                {r.polarity_skews, r.low_variance, r.confidence_drift})
                                                          : std::nullopt);
        return;
    }
    if (cycled_store != nullptr) {
        // The overload without findings stands for "no audit", as nullopt does above.
        out << (bias_audited ? drift_tail_text(*cycled_store, {r.polarity_skews, r.low_variance, r.confidence_drift})
                             : drift_tail_text(*cycled_store));
        return;
    }
    // With neither rows nor a store, the drift text is made from a path, and it must be the path
    // of the store that was cycled. After an --immutable run that is the copy, since `db` still
    // names the untouched original.
    const std::filesystem::path& cycled = consolidated ? *consolidated : db;
    if (bias_audited) {
        out << drift_tail_text(cycled, {r.polarity_skews, r.low_variance, r.confidence_drift});
    } else {
        print_drift_tail(cycled, out);
    }
}

// The form for a caller with a path and no audit findings; print_sleep_report falls back on it
// too.
void print_drift_tail(const std::filesystem::path& store_path, std::ostream& out) {
    out << drift_tail_text(store_path);
}

}  // namespace qv::cli::commands

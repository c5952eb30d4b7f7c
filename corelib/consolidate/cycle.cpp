#include "corelib/consolidate/cycle.h"

#include <fmt/format.h>

#include "corelib/consolidate/bias.h"
#include "corelib/consolidate/decay.h"
#include "corelib/consolidate/diversity.h"
#include "corelib/consolidate/merge.h"
#include "corelib/consolidate/reinforce.h"
#include "corelib/consolidate/rem.h"
#include "corelib/consolidate/replay.h"
#include "corelib/llm/settings.h"
#include "corelib/memory/supersession.h"
#include "corelib/pattern_mining/mine.h"
#include "corelib/sqlite/commit_feed.h"
#include "corelib/store/consolidation.h"
#include "corelib/store/live_edge_snapshot.h"
#include "corelib/util/numbers.h"

namespace qv::consolidate::stages {

namespace {

constexpr std::string_view kCycleWork = "sleep";
constexpr std::string_view kStage0 = "[consolidate] stage 0 done (diversity {})\n";
constexpr std::string_view kStage15 = "[consolidate] stage 1.5 done ({} q-updates)\n";
constexpr std::string_view kStage17 = "[consolidate] stage 1.7 done (supersessions resolved)\n";
constexpr std::string_view kStage2a = "[consolidate] stage 2a done ({} merged)\n";
constexpr std::string_view kStage2b = "[consolidate] stage 2b done (mining: {})\n";
constexpr std::string_view kStage3 = "[consolidate] stage 3 done ({} decayed, {} gc)\n";
constexpr std::string_view kStage4 = "[consolidate] stage 4 done ({} rem transfers)\n";
constexpr std::string_view kStage5 =
    "[consolidate] stage 5 done ({} skewed tags, {} low-variance patterns, {} flagged)\n";

// The held live edges after mark_reactivated: what it writes to the live ones.
bool mark_accessed(std::vector<store::CausalEdge>& rows, const ProtectedSet& ids, int64_t now) {
    for (auto& e : rows) {
        if (ids.count(e.id) != 0) e.last_accessed_at = now;
    }
    return true;
}

}  // namespace

Result<ConsolidationReport> run_cycle(const store::CausalStore& store, const ConsolidationConfig& config, bool dry_run,
                                      int64_t now, std::ostream& progress) {
    store::LiveEdgeSnapshot live(store);
    return run_cycle(live, config, dry_run, now, progress);
}

Result<ConsolidationReport> run_cycle(store::LiveEdgeSnapshot& live, const ConsolidationConfig& config, bool dry_run,
                                      int64_t now, std::ostream& progress) {
    // Before the first read: a write after a checkout or restore put another
    // content in the file is refused, and the cycle ends with that error.
    QV_CHECK(live.pin_content(kCycleWork));
    const store::CausalStore& store = live.store();
    // The cycle's commits change q-values, confidences and retirements in
    // place, which no description names: the graphs other processes keep are
    // built again once it has ended, not after each of its commits.
    sqlite::InPlaceRun in_place;
    if (!dry_run) {
        if (auto pc = store.conn(); pc.ok()) in_place = sqlite::InPlaceRun::begin(pc->conn());
    }
    ConsolidationReport report;
    report.dry_run = dry_run;

    QV_TRY(diversity, recent_diversity(store));
    report.recent_diversity = diversity;
    progress << fmt::format(kStage0, num::fixed(diversity, 2));
    if (config.min_diversity > diversity) {
        report.skipped = true;
        return report;
    }

    // Stages 1, 2a, 2b, 3 and 5 read every live edge; one read serves them
    // while nothing but the cycle's own writes, which the copy follows,
    // changes the store in between.
    patterns::DecisionTokenCache decision_tokens;  // stages 1 and 2b, while they see one read
    QV_TRY(protected_ids, replay_scores(live, decision_tokens, config, now, report, progress));

    QV_CHECK(live.keep_across([&]() -> Status {
        QV_TRY(q_updates, reinforce_q_values(live, config, dry_run, protected_ids));
        report.q_updates = q_updates;
        return Status::Ok();
    }));
    progress << fmt::format(kStage15, report.q_updates);

    memory::ops::SupersessionReport supersession;
    QV_CHECK(memory::ops::resolve_updates_pass(store, config.supersession_limit, dry_run, supersession,
                                               llm::LlmSettings::load(), config.link_superseded_by));
    report.lessons_retired = supersession.superseded;
    progress << kStage17;

    QV_TRY(merged, merge_duplicates(live, dry_run, now));
    report.merged = merged;
    progress << fmt::format(kStage2a, report.merged);

    QV_TRY(snapshot, store::live_meta_edge_times(store));
    QV_CHECK(live.keep_across([&]() -> Status {
        QV_TRY(mining, patterns::mine_patterns(live, decision_tokens, config.mine_limits(), !dry_run));
        report.mining = mining;
        return Status::Ok();
    }));
    progress << fmt::format(kStage2b, patterns::debug_text(report.mining));
    // Unshared, the held rows are patched in place by the writes below.
    decision_tokens = {};

    QV_CHECK(decay_and_gc(live, config, dry_run, now, protected_ids, report));
    progress << fmt::format(kStage3, report.decayed, report.gc_invalidated);

    QV_CHECK(live.keep_across(
        [&]() -> Status {
            QV_TRY(reactivated, mark_reactivated(store, protected_ids, dry_run, now));
            report.replay_protected = reactivated;
            return Status::Ok();
        },
        [&](std::vector<store::CausalEdge>& rows) { return dry_run || mark_accessed(rows, protected_ids, now); }));
    QV_CHECK(live.keep_across([&]() -> Status {
        QV_TRY(transfers, rem_transfer(store, config, dry_run, snapshot));
        report.rem_transfers = transfers;
        return Status::Ok();
    }));
    progress << fmt::format(kStage4, report.rem_transfers);

    if (config.bias_audit) {
        QV_TRY(flagged, flag_bias(live, config, dry_run, report));
        (void)flagged;
        progress << fmt::format(kStage5, report.polarity_skews.size(), report.low_variance.size(), report.flagged);
    }
    return report;
}

}  // namespace qv::consolidate::stages

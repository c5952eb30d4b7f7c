/*
 * Settles the pairs one by one, while a set of retired ids carries the effect of earlier verdicts
 * to later pairs. Reports go out as the loop runs, so a retire that fails ends the run with its
 * pair announced but no verdict given.
 */
#include "corelib/maintenance/resolve_updates.h"

#include <unordered_set>

#include "corelib/llm/judges.h"

namespace qv::cli::commands {

Result<std::vector<store::SupersededPair>> supersession_candidates(const store::CausalStore& store, int64_t limit) {
    return store::superseded_pairs(store, limit);
}

Result<uint64_t> resolve_pairs(const store::CausalStore& store, const llm::LlmSettings* settings,
                               const std::vector<store::SupersededPair>& pairs, bool apply,
                               const ResolveReport& report) {
    using Verdict = PairResolution::Verdict;
    // Old edges retired in this run: their other pairs are not judged again.
    std::unordered_set<int64_t> invalidated;
    uint64_t applied = 0;
    for (const auto& pair : pairs) {
        // With pairs (old 1, new 2) and (old 1, new 3), superseding in the first skips the second
        // without a report. Without apply the set stays empty and both are judged.
        if (invalidated.count(pair.old_id) != 0) continue;
        // Both callbacks must be set: calling an empty std::function throws.
        report.pair(pair);
        if (settings == nullptr) {
            report.verdict({Verdict::NoModel, {}});
            continue;
        }
        auto verdict = llm::judge_supersession(*settings, pair.old_decision, pair.old_outcome, pair.new_decision,
                                               pair.new_outcome);
        if (!verdict.ok()) {
            report.verdict({Verdict::JudgeFailed, verdict.error().to_string()});
            continue;
        }
        if (!verdict->supersedes) {
            report.verdict({Verdict::Keep, verdict->reasoning});
        } else if (!apply) {
            report.verdict({Verdict::WouldSupersede, verdict->reasoning});
        } else {
            QV_TRY(changed, store::invalidate_edge(store, pair.old_id));
            // Recorded even when changed is false, so later pairs of this older edge are skipped
            // whoever retired it.
            invalidated.insert(pair.old_id);
            // Another writer may have retired the edge first: only a row this
            // run changed counts as applied.
            if (changed) ++applied;
            report.verdict({Verdict::Superseded, verdict->reasoning});
        }
    }
    return applied;
}

}  // namespace qv::cli::commands

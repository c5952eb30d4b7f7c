// resolve_updates: previews (or, with apply, retires) old lessons that the
// model's update resolver judges superseded by a newer outcome of the same
// decision.
#include <fmt/format.h>

#include "corelib/llm/settings.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/supersession.h"

namespace qv::memory::ops {

namespace {

// Hands the stored lessons to a resolver pass backed by the language model and turns the report it
// fills in into one message for the caller. Settings are loaded first, since without a model there
// is nothing to run. The pass then writes its counts into the report, and the message is chosen
// from those counts: total failure, lessons superseded, or nothing found, with a warning added
// when only part of the pairs could be judged.
constexpr uint64_t kDefaultLimit = 20;

constexpr const char* kNoLlm =
    "⚠ No LLM configured (set QUORVEL_LLM_API + QUORVEL_LLM_KEY). Only the rule-based contradiction pass on the "
    "write path runs; there is nothing for this tool to judge.";
constexpr const char* kFailed = "❌ resolve_updates failed: {}";
constexpr const char* kSuperseded =
    "{} {} lesson(s){} — superseded edges {}.\nRe-run with apply=true to write, or `quorvel sleep` folds this into "
    "the next consolidation cycle.";
constexpr const char* kAppliedWord = "✓ Superseded";
constexpr const char* kPreviewWord = "👀 Would supersede";
constexpr const char* kPreviewNote = " (preview — nothing written)";
constexpr const char* kExitRetrieval = "exit retrieval (valid_to set)";
constexpr const char* kNoneFound =
    "✓ No falsifications found: scanned repeated-decision pairs (limit {}) with the LLM judge; every old lesson "
    "held up. Nothing {}.";
constexpr const char* kWasApplied = "was applied";
constexpr const char* kToApply = "to apply";
constexpr const char* kAllJudgmentsFailed =
    "❌ resolve_updates failed: the LLM judge failed on all {} candidate pair(s), so no lesson was judged: {}";
constexpr const char* kSomeJudgmentsFailed =
    "\n⚠ {} candidate pair(s) could not be judged (LLM request failed); re-run to judge them.";

}  // namespace

std::string resolve_updates(const MemoryPtr& m, const ResolveUpdatesParams& args) {
    auto settings = llm::LlmSettings::load();
    if (!settings) return kNoLlm;
    const uint64_t lim = args.limit.value_or(kDefaultLimit);

    SupersessionReport report;
    // The third argument is the negation of apply, so a call that leaves apply off asks for a run
    // without writes.
    auto st = resolve_updates_pass(m->store(), lim, !args.apply, report, settings, false);
    if (!st.ok()) return fmt::format(kFailed, st.error().message);

    // A model that failed must not read as "every lesson held up".
    if (report.failed > 0 && report.judged == 0) {
        // Reached only when not one pair was judged. With 3 failed and 5 judged the normal summary
        // is built instead, and the 3 are reported in the warning at its end.
        return fmt::format(kAllJudgmentsFailed, report.failed, report.last_failure.value_or(""));
    }
    std::string out;
    if (report.superseded > 0) {
        out = fmt::format(kSuperseded, args.apply ? kAppliedWord : kPreviewWord, report.superseded,
                          args.apply ? "" : kPreviewNote, kExitRetrieval);
    } else {
        // The limit is repeated here so the reader can tell how far the scan was allowed to go
        // before it came back with nothing.
        out = fmt::format(kNoneFound, lim, args.apply ? kWasApplied : kToApply);
    }
    if (report.failed > 0) out += fmt::format(kSomeJudgmentsFailed, report.failed);
    return out;
}

}  // namespace qv::memory::ops

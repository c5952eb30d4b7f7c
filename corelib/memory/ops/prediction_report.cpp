// prediction_report: calibration of the prediction ledger (accuracy overall,
// per method and per task tag) and the newest open predictions.
#include <fmt/format.h>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/predictions.h"
#include "corelib/util/numbers.h"

namespace qv::memory::ops {

namespace {

constexpr int64_t kPendingShown = 5;
constexpr size_t kOptionChars = 40;

constexpr const char* kFailed = "❌ Prediction report failed";
constexpr const char* kEmpty =
    "📐 Prediction ledger is empty — counterfactual_query logs a prediction every time it issues a verdict; "
    "predictions resolve automatically when either option is later recorded.";
constexpr const char* kHeader = "📐 Prediction ledger: {} resolved / {} pending\n";
constexpr const char* kAccuracy = "   accuracy {}/{} ({}%{}), {} ambiguous excluded\n";
// Starts with a comma because it is inserted inside the parentheses after the percent sign: "(0%,
// no judged predictions yet)".
constexpr const char* kNoJudged = ", no judged predictions yet";
constexpr const char* kTally = "   {}: {}/{} correct ({} ambiguous)\n";
constexpr const char* kMethodKey = "method={}";
constexpr const char* kTaskKey = "task_tag={}";
constexpr const char* kPending = "   pending #{} \"{}\" vs \"{}\" ({}, {})\n";
constexpr const char* kNoTask = "(none)";

// Appends one line per group, in key order since the map is sorted. Ambiguous predictions are
// taken out of the denominator: 5 resolved, 2 ambiguous and 2 correct print as "2/3 correct (2
// ambiguous)".
void append_tallies(std::string& out, const std::map<std::string, store::PredictionTally>& map, bool by_method) {
    for (const auto& [key, t] : map) {
        const std::string label = by_method ? fmt::format(kMethodKey, key) : fmt::format(kTaskKey, key);
        out += fmt::format(kTally, label, t.correct, t.resolved - t.ambiguous, t.ambiguous);
    }
}

}  // namespace

std::string prediction_report(const MemoryPtr& m, const NoParams& /*args*/) {
    const auto& store = m->store();
    auto stats = store::prediction_stats(store);
    if (!stats.ok()) return kFailed;
    // Both counts must be zero. A ledger with only open predictions still gets the header and the
    // pending list, but no accuracy line.
    if (stats->resolved == 0 && stats->pending == 0) return kEmpty;

    std::string out = fmt::format(kHeader, stats->resolved, stats->pending);
    if (stats->resolved > 0) {
        // Ambiguous results count neither for nor against accuracy. With 10 resolved, 2 ambiguous
        // and 6 correct, the line shows 6/8 and 75%.
        const int64_t judged = stats->resolved - stats->ambiguous;
        // When all resolved predictions are ambiguous, judged is 0. The test avoids dividing by
        // zero, and the 0% is then printed with the note that nothing has been judged.
        const double accuracy =
            judged >= 1 ? static_cast<double>(stats->correct) / static_cast<double>(judged) * 100.0 : 0.0;
        out += fmt::format(kAccuracy, stats->correct, judged, num::fixed(accuracy, 0), judged >= 1 ? "" : kNoJudged,
                           stats->ambiguous);
    }
    append_tallies(out, stats->by_method, true);
    append_tallies(out, stats->by_task, false);

    // The open list is a courtesy: a failure leaves the tallies as the answer.
    auto pending = store::pending_predictions(store, kPendingShown);
    if (!pending.ok()) return out;
    for (const auto& p : *pending) {
        // Options are shortened to keep each entry on one line, and the id identifies the
        // prediction. An empty task tag prints as "(none)".
        out +=
            fmt::format(kPending, p.id, truncate_chars(p.option_a, kOptionChars),
                        truncate_chars(p.option_b, kOptionChars), p.task_tag.empty() ? kNoTask : p.task_tag, p.method);
    }
    return out;
}

}  // namespace qv::memory::ops

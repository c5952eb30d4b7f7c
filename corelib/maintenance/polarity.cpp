/*
 * Fills in missing outcome polarities: one function lists the edges, one picks a word for an edge
 * and one writes it back. Picking takes no store, so a slow model call can stay outside the
 * guarded write.
 */
#include "corelib/maintenance/polarity.h"

#include <utility>

#include "corelib/llm/judges.h"
#include "corelib/store/content_guard.h"
#include "corelib/store/decisions.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kSetOutcomePolarity = "UPDATE causal_edges SET outcome_polarity = ?1 WHERE id = ?2";

}  // namespace

Result<std::vector<store::EdgeTexts>> edges_missing_polarity(const store::CausalStore& store, int64_t limit) {
    return store::edges_without_polarity(store, limit);
}

PolarityChoice choose_polarity(const llm::LlmSettings* settings, const store::EdgeTexts& edge) {
    PolarityChoice choice;
    if (settings != nullptr) {
        auto judged = llm::judge_polarity(*settings, edge.decision, edge.outcome);
        if (judged.ok()) {
            choice.polarity = std::move(judged).value();
        } else {
            choice.judge_error = judged.error();
        }
    }
    // Also reached when the judge succeeded but returned an empty string; judge_error then stays
    // unset although the signal words chose.
    if (choice.polarity.empty()) choice.polarity = store::signal_word_polarity(edge.outcome);
    return choice;
}

Status set_outcome_polarity(const store::CausalStore& store, int64_t id, std::string_view polarity) {
    return store::write_guarded(store, [&](sqlite::Connection& conn) -> Status {
        QV_TRY(stmt, conn.prepare_cached(kSetOutcomePolarity));
        QV_CHECK(stmt.bind_all(polarity, id));
        // The count of changed rows is dropped, so an id without a row still returns Ok.
        QV_TRY(changed, stmt.execute());
        (void)changed;
        return Status::Ok();
    });
}

}  // namespace qv::cli::commands

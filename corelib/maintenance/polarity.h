// The polarity backfill of `polarity`: live edges without an outcome
// polarity, each judged by the model when one is configured, else (or when
// the judgment fails) by the outcome's signal words, and written back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/llm/settings.h"
#include "corelib/store/store.h"
#include "corelib/store/vectors.h"
#include "corelib/util/result.h"

// Namespace commands: the name the polarity command gives these functions,
// kept where every front end reaches them.
namespace qv::cli::commands {

// Live edges whose outcome_polarity is NULL, ascending id, at most `limit`
// (negative: no limit). Error: "Query failed: {}" for row errors.
Result<std::vector<store::EdgeTexts>> edges_missing_polarity(const store::CausalStore& store, int64_t limit);

// The polarity chosen for one edge, and the model's error when a judgment
// was asked and failed (the signal words then chose).
struct PolarityChoice {
    std::string polarity;  // "positive", "negative", "mixed" or "neutral"
    std::optional<Error> judge_error;
};

// Asks the model when `settings` is given; the signal words of the outcome
// decide without settings or after a failed judgment.
PolarityChoice choose_polarity(const llm::LlmSettings* settings, const store::EdgeTexts& edge);

// Sets outcome_polarity of an edge, a guarded write (store/content_guard.h).
// Error: the database's (the column's check refuses a value outside the
// four words), or kContentReplaced.
Status set_outcome_polarity(const store::CausalStore& store, int64_t id, std::string_view polarity);

}  // namespace qv::cli::commands

// `novelty`: a gate in front of recording. Predicts the outcome of a
// decision from the memory graph (spreading activation) or the world model,
// and says whether the actual outcome surprises enough to record. Writes
// nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/command.h"
#include "corelib/llm/settings.h"

namespace qv::cli::commands {

struct NoveltyVerdict {
    std::vector<std::string> predicted;
    std::vector<std::string> warnings;
    float surprise = 1.0f;  // 1 - token-set similarity of prediction and actual
    bool record = true;     // surprise > 0.5
};

// The verdict for a prediction text against the actual outcome.
NoveltyVerdict score_prediction(std::string_view prediction, std::string_view actual);

// The world-model step: asks the model for the likely outcome of `decision`
// and scores it against `actual`; `verdict` unchanged without settings or
// when the call fails. An empty reply keeps the given predictions.
NoveltyVerdict world_model_prompt(const NoveltyVerdict& verdict, std::string_view decision, std::string_view actual,
                                  const std::optional<llm::LlmSettings>& settings);

// novelty <decision> <actual> [--mode entropy|prediction_gap|hybrid] [--db <PATH>]
CommandResult cmd_novelty(const Words& words, const Io& io);

}  // namespace qv::cli::commands

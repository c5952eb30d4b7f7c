// The model endpoint of the benchmarks that measure a language model: the
// refusal without one (the banner is commands::llm_banner).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/command.h"
#include "corelib/llm/settings.h"

namespace qv::cli::bench {

inline constexpr std::string_view kSetLlmLine = "Set QUORVEL_LLM_API + QUORVEL_LLM_KEY and retry.\n";

// The chat endpoint settings; without them writes `requirement_line` and
// kSetLlmLine on io.err and returns nothing (the command then ends with 1).
std::optional<llm::LlmSettings> require_llm(const Io& io, std::string_view requirement_line);

}  // namespace qv::cli::bench

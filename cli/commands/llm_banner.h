// The lines the commands that call a language model print about it.
#pragma once

#include <string>
#include <string_view>

#include "corelib/llm/settings.h"

namespace qv::cli::commands {

// Written on standard error by `judge` and `reasoning` when no chat endpoint
// is configured.
inline constexpr std::string_view kNoLlmConfigured = "No LLM configured. Set QUORVEL_LLM_API + QUORVEL_LLM_KEY\n";

// Written on standard error by `distill` when no chat endpoint is
// configured: its model may also be DeepSeek's own endpoint with only
// DEEPSEEK_API_KEY set.
inline constexpr std::string_view kNoDistillLlmConfigured =
    "No LLM configured. Set QUORVEL_LLM_API + QUORVEL_LLM_KEY (or DEEPSEEK_API_KEY)\n";

// "LLM: {model} @ {base URL}\n", the URL without any user:password part.
std::string llm_banner(const llm::LlmSettings& settings);

}  // namespace qv::cli::commands

// Chat-completions settings and the request timeout, read afresh at every use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::llm {

inline constexpr const char* kDefaultModel = "deepseek-chat";
inline constexpr uint64_t kDefaultTimeoutSecs = 8;
// The DeepSeek service's own public endpoint: the only place the plain
// DEEPSEEK_API_KEY variable is ever sent to.
inline constexpr const char* kDeepseekApiBase = "https://api.deepseek.com/v1";

// The chat-completions endpoint.
struct LlmSettings {
    std::string api;    // base URL; "/chat/completions" is appended per call
    std::string key;    // bearer key
    std::string model;  // model name

    // QUORVEL_LLM_API (required), QUORVEL_LLM_KEY (else DEEPSEEK_API_KEY, but
    // only when the base URL is the DeepSeek endpoint), QUORVEL_LLM_MODEL
    // (else "deepseek-chat"). An empty key counts as unset. Never fails.
    static std::optional<LlmSettings> load();
};

// QUORVEL_HTTP_TIMEOUT_SECS as unsigned whole seconds ("+N" allowed); unset,
// unparsable or 0 gives 8. Always at least 1.
uint64_t http_timeout_secs();

// DEEPSEEK_API_KEY from the process environment when set, valid UTF-8 and
// non-empty.
std::optional<std::string> deepseek_api_key();

// True when `api` names the DeepSeek endpoint's host over https (default
// port, no user part), so that DEEPSEEK_API_KEY may be sent to it.
bool is_deepseek_endpoint(std::string_view api);

}  // namespace qv::llm

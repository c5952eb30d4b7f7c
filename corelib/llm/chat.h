// The chat-completions exchange: one system and one user message, one POST to
// "{api}/chat/completions", the first choice's text with a code fence removed.
// Blocking; no retry, no streaming, nothing kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/llm/settings.h"
#include "corelib/util/result.h"

namespace qv::llm {

inline constexpr const char* kMsgNoChoices = "No choices in LLM response";

struct ChatMessage {
    std::string role;  // "system", "user", "assistant", or a speaker
    std::string content;
};

struct Choice {
    ChatMessage message;
};

struct ChatResponse {
    std::vector<Choice> choices;
};

// The compact request body: "model", "messages" (system then user), "max_tokens",
// "temperature" (shortest text of the 32-bit value, "0.0" for zero, null when
// not finite), in that order.
std::string request_body(std::string_view model, std::string_view system, std::string_view user, uint32_t max_tokens,
                         float temperature);

// The shortest decimal that reads back as `v`, with ".0" on integral values;
// "null" for NaN and infinities.
std::string temperature_text(float v);

// Strict reading of a reply body; errors are "error decoding response body: …".
Result<ChatResponse> decode_chat_response(std::string_view body);

// Trims white space and, when the text starts with a "```" fence, removes
// leading "```json" and "```" marks, trailing "```" marks, and trims again.
std::string clean_reply(std::string_view text);

// One exchange with an explicit total timeout. Errors: "LLM API returned status
// 401 Unauthorized", "No choices in LLM response", and the HTTP client's own.
Result<std::string> chat_completion(const LlmSettings& settings, std::string_view system, std::string_view user,
                                    uint32_t max_tokens, float temperature, std::chrono::seconds timeout);

// chat_completion with the timeout of http_timeout_secs(), read once per call.
Result<std::string> chat_with_timeout(const LlmSettings& settings, std::string_view system, std::string_view user,
                                      uint32_t max_tokens, float temperature);

// For command code: the same call, blocking the calling thread until done.
Result<std::string> chat_blocking(const LlmSettings& settings, std::string_view system, std::string_view user,
                                  uint32_t max_tokens, float temperature);

}  // namespace qv::llm

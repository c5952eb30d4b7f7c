// The memory extractor: one fixed-prompt request that turns conversation
// turns into typed memory items (parsed by extractor_parse.h), with a long
// timeout and a short retry budget. Storing the items is the caller's job.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/llm/chat.h"
#include "corelib/llm/extracted_memory.h"
#include "corelib/llm/settings.h"
#include "corelib/util/result.h"

namespace qv::llm {

inline constexpr uint32_t kExtractorMaxTokens = 8000;
inline constexpr float kExtractorTemperature = 0.0f;
// The extractor never waits less than this for a reply.
inline constexpr uint64_t kExtractorMinTimeoutSecs = 120;

// Exponential back-off between failed attempts: waits of 2 s, doubling up to
// 60 s, no jitter, and no attempt that would start after 10 s from the
// policy's creation.
class ExtractorBackoff {
public:
    static constexpr std::chrono::milliseconds kFirstWait{2000};
    static constexpr std::chrono::milliseconds kMaxWait{60000};
    static constexpr std::chrono::milliseconds kBudget{10000};

    // The wait before the next attempt, given the time since the policy was
    // created; nothing when the budget is spent (the caller gives up).
    std::optional<std::chrono::milliseconds> next_wait(std::chrono::nanoseconds elapsed);

private:
    std::chrono::milliseconds current_ = kFirstWait;
};

// The time source and the sleeper of the retry loop.
struct RetryClock {
    std::function<std::chrono::nanoseconds()> now;        // monotonic
    std::function<void(std::chrono::nanoseconds)> sleep;  // blocks the caller
};

// Test seam: every later extraction uses `clock` (process-wide) until
// reset_retry_clock() restores the steady clock and real sleeps.
void set_retry_clock_for_tests(RetryClock clock);
void reset_retry_clock();

// The endpoint for extraction: LlmSettings::load(), else, when no
// QUORVEL_LLM_API is configured at all, the DeepSeek endpoint with a
// non-empty DEEPSEEK_API_KEY and model "deepseek-chat". Nothing otherwise.
std::optional<LlmSettings> resolve_llm_settings();

// "Session date: {date}\n\nConversation:\n" then "{speaker}: {text}\n" per
// turn, the text trimmed, the speaker and the date as given.
std::string extractor_user_text(std::string_view session_date, const std::vector<ChatMessage>& turns);

// The larger of http_timeout_secs() and 120 s, read afresh.
std::chrono::seconds extractor_timeout();

// Sends the extractor prompt and the user text, retrying failed exchanges by
// ExtractorBackoff, and parses the reply (parse_memories with
// `session_date`). An unreadable reply is an empty list, never a retry.
// Error: the last attempt's exchange error, unchanged. Blocks the caller.
Result<std::vector<ExtractedMemory>> extract_memories(const LlmSettings& settings, std::string_view session_date,
                                                      const std::vector<ChatMessage>& turns);

}  // namespace qv::llm

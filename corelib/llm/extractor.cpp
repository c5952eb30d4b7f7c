#include "corelib/llm/extractor.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "corelib/config/config.h"
#include "corelib/llm/extractor_parse.h"
#include "corelib/llm/extractor_prompt.h"
#include "corelib/util/text.h"

namespace qv::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

RetryClock steady_retry_clock() {
    return RetryClock{
        [] { return std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()); },
        [](nanoseconds d) { std::this_thread::sleep_for(d); },
    };
}

// Never destroyed: extractions may run on threads that outlive static
// destruction.
struct ClockSlot {
    std::mutex mu;
    RetryClock clock = steady_retry_clock();
};

ClockSlot& clock_slot() {
    static auto* slot = new ClockSlot();
    return *slot;
}

RetryClock current_clock() {
    auto& slot = clock_slot();
    std::lock_guard<std::mutex> lock(slot.mu);
    return slot.clock;
}

}  // namespace

std::optional<milliseconds> ExtractorBackoff::next_wait(nanoseconds elapsed) {
    if (elapsed > kBudget) return std::nullopt;
    const milliseconds wait = current_;
    current_ = current_ >= kMaxWait / 2 ? kMaxWait : current_ * 2;
    if (elapsed + wait > kBudget) return std::nullopt;
    return wait;
}

void set_retry_clock_for_tests(RetryClock clock) {
    auto& slot = clock_slot();
    std::lock_guard<std::mutex> lock(slot.mu);
    slot.clock = std::move(clock);
}

void reset_retry_clock() { set_retry_clock_for_tests(steady_retry_clock()); }

std::optional<LlmSettings> resolve_llm_settings() {
    if (auto settings = LlmSettings::load()) return settings;
    // An endpoint of the user's choosing that lacks a key is not swapped for
    // another service behind their back.
    if (config::setting("QUORVEL_LLM_API")) return std::nullopt;
    auto key = deepseek_api_key();
    if (!key) return std::nullopt;
    return LlmSettings{kDeepseekApiBase, std::move(*key), kDefaultModel};
}

std::string extractor_user_text(std::string_view session_date, const std::vector<ChatMessage>& turns) {
    std::string out = fmt::format("Session date: {}\n", session_date);
    out += "\nConversation:\n";
    for (const auto& turn : turns) out += fmt::format("{}: {}\n", turn.role, text::trim(turn.content));
    return out;
}

std::chrono::seconds extractor_timeout() {
    const uint64_t secs =
        std::clamp<uint64_t>(http_timeout_secs(), kExtractorMinTimeoutSecs, std::numeric_limits<int32_t>::max());
    return std::chrono::seconds(static_cast<int64_t>(secs));
}

Result<std::vector<ExtractedMemory>> extract_memories(const LlmSettings& settings, std::string_view session_date,
                                                      const std::vector<ChatMessage>& turns) {
    const std::string user = extractor_user_text(session_date, turns);
    const RetryClock clock = current_clock();
    const nanoseconds started = clock.now();
    ExtractorBackoff backoff;
    for (;;) {
        auto reply = chat_completion(settings, kMemoryExtractorPrompt, user, kExtractorMaxTokens, kExtractorTemperature,
                                     extractor_timeout());
        if (reply.ok()) return parse_memories(*reply, session_date);
        auto wait = backoff.next_wait(clock.now() - started);
        if (!wait) return reply.error();
        clock.sleep(*wait);
    }
}

}  // namespace qv::llm

// The fixed-prompt model calls: polarity judge, lesson narrative, update
// resolver and lesson judge. Each is one chat exchange (chat_with_timeout) and,
// for the judges, a strict reading of a small JSON answer. Callers obtain the
// settings first; nothing is logged, cached or written here.
#pragma once

#include <string>
#include <string_view>

#include "corelib/llm/settings.h"
#include "corelib/util/result.h"

namespace qv::llm {

inline constexpr size_t kJudgedOutcomeChars = 500;
inline constexpr size_t kResolverTextChars = 300;

// Verdict of the update resolver.
struct SupersessionVerdict {
    bool supersedes = false;
    std::string reasoning;  // empty when the answer has none
};

// Lesson-worthiness of a decision-outcome pair.
struct CausalJudgment {
    double confidence = 0.0;  // clamped to [0, 1]
    std::string reasoning;    // empty when the answer has none
};

// "positive", "negative", "mixed" or "neutral" exactly as answered. Errors: the
// exchange's; "Failed to parse LLM polarity: {reader}\nRaw: {answer}";
// "LLM returned unknown polarity: {word}". The outcome is cut to 500 chars.
Result<std::string> judge_polarity(const LlmSettings& settings, std::string_view decision, std::string_view outcome);

// The model's narrative of a lesson over `edges` (one edge per line), returned
// as cleaned by the exchange; errors are the exchange's.
Result<std::string> reconstruct_lesson_narrative(const LlmSettings& settings, std::string_view topic,
                                                 std::string_view edges, float temperature);

// Whether new evidence supersedes an old lesson; each text cut to 300 chars.
// Errors: the exchange's; "Failed to parse supersession verdict: {}\nRaw: {}".
Result<SupersessionVerdict> judge_supersession(const LlmSettings& settings, std::string_view old_decision,
                                               std::string_view old_outcome, std::string_view new_decision,
                                               std::string_view new_outcome);

// Lesson-worthiness of a pair; the outcome cut to 500 chars. Errors: the
// exchange's; "Failed to parse LLM judgment: {}\nRaw: {}".
Result<CausalJudgment> judge_lesson(const LlmSettings& settings, std::string_view decision, std::string_view outcome);

// The strict readers of the answers (already cleaned by the exchange): one
// JSON value, an object or the array form in field order; duplicate members
// refused. Errors carry the reader's message only (callers add "Raw: …").
Result<std::string> read_polarity(std::string_view answer);
Result<SupersessionVerdict> read_supersession(std::string_view answer);
Result<CausalJudgment> read_lesson_judgment(std::string_view answer);

}  // namespace qv::llm

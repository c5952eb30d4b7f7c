// The reasoning-level decision extractor: asks the model, one assistant text
// at a time, for the decisions and lessons worth remembering, has the lesson
// judge score each, and stores the ones it keeps as "caused" edges from the
// decision to its reasoning (task tag "reasoning", label "llm_inferred").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/llm/settings.h"
#include "corelib/session/parsed_session.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::extractors {

struct ExtractedDecision {
    std::string decision;   // what was decided
    std::string reasoning;  // why it matters
};

struct ReasoningExtractionStats {
    uint64_t messages_scanned = 0;         // assistant texts taken (the first max_messages)
    uint64_t messages_with_decisions = 0;  // replies naming at least one decision
    uint64_t decisions_extracted = 0;      // decisions named, over all replies
    uint64_t edges_inserted = 0;           // edges written
    uint64_t llm_calls = 0;                // extraction requests started
    uint64_t llm_errors = 0;               // extraction requests that failed
};

// Judged confidences below this drop the decision; a failed judge gives 0.5.
inline constexpr double kMinJudgedConfidence = 0.3;
inline constexpr double kUnjudgedConfidence = 0.5;
inline constexpr size_t kMaxMessageChars = 2000;
inline constexpr uint32_t kReasoningMaxTokens = 500;

// Runs over the first `max_messages` assistant texts, strictly one request,
// judgment and write after another, on one HTTP client with the model
// timeout. Never fails: a failed request is logged ("LLM extraction failed:
// {}") and counted in llm_errors, a failed write logged ("Insert failed: {}").
// Blocks the caller.
ReasoningExtractionStats extract_decisions(const store::CausalStore& store, const session::ParsedSession& session,
                                           const llm::LlmSettings& settings, uint64_t max_messages);

// The request body: "model", "messages" (system then user, each with
// "content" before "role"), "max_tokens" 500, "temperature" 0.0.
std::string reasoning_request_body(std::string_view model, std::string_view user_text);

// The reply text with leading "```json" marks, then leading "```" marks,
// then trailing "```" marks removed, then White_Space trimmed (no trimming
// before: a reply that begins with a blank keeps its fence).
std::string strip_reply_fences(std::string_view reply);

// A JSON array of objects whose "decision" and "reasoning" are strings
// (other members ignored). Error: the JSON reader's message, also for an
// element that is not an object.
Result<std::vector<ExtractedDecision>> read_decisions(std::string_view text);

}  // namespace qv::extractors

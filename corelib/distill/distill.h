// Session distillation: one logged session (rows of session_logs) turned into
// memories once, by the memory extractor, and its turns stamped distilled.
//
// Eager (no embedding): always distilled. Recurrence (an embedding of the
// session's turn 0): distilled only when an already distilled session's
// turn-0 embedding is at least `threshold` similar; the two are then read
// together, the earlier first, and both stamped. A session that does not
// recur stays pending (distilled_at NULL). Nothing is rolled back: a failure
// after some items were stored leaves them and the session pending.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/llm/extracted_memory.h"
#include "corelib/llm/settings.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::distill {

// Most already distilled sessions a recurrence check compares against.
inline constexpr int64_t kMaxCandidates = 10000;
// What the `distill` command passes as `threshold` unless told otherwise.
inline constexpr float kDefaultThreshold = 0.6f;
// How distilled facts and preferences are recorded.
inline constexpr std::string_view kFactScope = "user";
inline constexpr std::string_view kFactSource = "distill";
inline constexpr double kFactConfidence = 0.8;
inline constexpr const char* kMsgNoSessionFiles = "No .json session files found at {}";

struct DistillOutcome {
    int64_t session_id = 0;
    bool distilled = false;
    std::optional<int64_t> matched_session;      // recurrence only: the session whose topic recurred
    std::optional<float> similarity;             // present exactly when matched_session is
    std::vector<llm::ExtractedMemory> memories;  // stored items, extraction order
};

// Distills one session (see the file comment). `embedding` absent means
// eager. Takes a pooled connection per database step and none while the
// model answers. Errors: the candidate scan's, the transcripts', the
// extractor's last, the first failed item write, or a failed stamp; a
// not-distilled outcome writes nothing. Blocks the caller.
Result<DistillOutcome> distill_session(const store::CausalStore& store, const llm::LlmSettings& settings,
                                       std::string_view session_date, int64_t session_id,
                                       std::optional<std::span<const float>> embedding, float threshold);

// Stores items in order: facts and preferences as facts (key "fact" or
// "preference", scope "user", source "distill", confidence 0.8), lessons,
// events and causal items by store::record_distilled. The first failure ends
// it (earlier items stay). Returns the number of items.
Result<size_t> store_memories(const store::CausalStore& store, const std::vector<llm::ExtractedMemory>& items);

// The UTC date ("%Y-%m-%d") of the session's earliest turn; `fallback`,
// unchanged, when the session has no turns, the time has no calendar date or
// the database fails. Never fails.
std::string session_date(const store::CausalStore& store, int64_t session_id, std::string_view fallback);

// "No .json session files found at {path}".
std::string no_session_files_error(std::string_view path);

// The local calendar date of epoch seconds, "%Y-%m-%d".
std::string format_date(int64_t secs);

}  // namespace qv::distill

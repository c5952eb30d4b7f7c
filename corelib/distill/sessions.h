// The recurrence and batch modes of `distill`: a session file logged and
// distilled when its topic recurred, and the pending logged sessions drained
// in one pass.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corelib/distill/distill.h"
#include "corelib/distill/session_file.h"
#include "corelib/llm/settings.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::distill {

// The messages of all turns, one per line: what a session's embedding is of.
std::string session_text(const cli::commands::SessionFile& session);

// Logs the session's turns under `session_id` (store::log_session_turns, its
// time the session's date, else now; `embedding` on turn 0), then
// distill_session with that embedding. Errors: the log's, then
// distill_session's.
Result<DistillOutcome> log_and_distill(const store::CausalStore& store, const llm::LlmSettings& settings,
                                       const cli::commands::SessionFile& session, int64_t session_id,
                                       std::optional<std::span<const float>> embedding, float threshold);

// What one batch drain did, each list in the order the sessions were read.
struct BatchDrain {
    std::vector<DistillOutcome> recurred;  // embedded sessions whose topic recurred
    std::vector<int64_t> eager;            // sessions without an embedding, distilled eagerly
    std::vector<int64_t> pending;          // embedded sessions that did not recur
};

// Distills at most `limit` pending sessions, earliest first, each with its
// stored turn-0 embedding (eager without one) and the date of its first turn
// (`today` when it has none). Errors: the pending list's, an embedding that
// cannot be read ("embedding decode" caused by the decoder's), or the first
// failing distill_session; sessions before it stay distilled.
Result<BatchDrain> drain_pending_sessions(const store::CausalStore& store, const llm::LlmSettings& settings,
                                          int64_t limit, std::string_view today, float threshold);

}  // namespace qv::distill

// The batch loop of `extract`: a session's assistant messages cut into runs
// of a fixed size, each run sent to the memory extractor as one small
// conversation, and every item that comes back stored at once.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>

#include "corelib/llm/settings.h"
#include "corelib/store/store.h"

// Namespace commands::misc: the `extract` command's name for its batch loop,
// kept where every front end reaches it.
namespace qv::cli::commands::misc {

// Where the loop reports: batch lines on `out`, failures on `err`.
struct ExtractStreams {
    std::ostream& out;
    std::ostream& err;
};

// What the loop ran and stored; owned by the caller, which prints them.
struct ExtractCounts {
    uint32_t batches = 0;       // batches sent, failed ones included
    uint64_t facts = 0;         // facts, preferences and lessons written
    uint64_t causal_edges = 0;  // causal edges written
    uint64_t episodes = 0;      // events written
};

// Messages `extract` hands the extractor per request.
inline constexpr size_t kExtractBatchSize = 15;

// Sends `messages` in consecutive runs of at most `batch_size`, in order,
// each as turns spoken alternately by "assistant" and "user" (from the
// first), and stores each returned item: facts, preferences, lessons and
// events as user facts (source "reasoning"), causal items as "reasoning"
// edges from their decision. A causal item without a decision is kept as a
// lesson, so unrelated outcomes never share one decision chunk. An item is
// counted once written; a failed write is reported on `io.err` after the
// batch's line, a failed batch on `io.err` alone, and the loop goes on.
// Batch lines go to `io.out`. A batch size of 0 is refused with one line on
// `io.err`. Blocks the caller (one model request at a time).
void chunk_session_text(std::span<const std::string_view> messages, size_t batch_size, const llm::LlmSettings& settings,
                        std::string_view session_date, const store::CausalStore& store, ExtractCounts& counts,
                        const ExtractStreams& io);

}  // namespace qv::cli::commands::misc

// Distilled items (lessons, events, causal items from a language model) as
// dated "distill:" chunks and causal edges, the retirement of the edges an
// item supersedes, and the raw session turns that distillation reads.
//
// Chunk ids: "distill:{time}:{n}" for a lesson, an event or a cancellation
// note (one chunk joined to itself by a "caused" self edge), and
// "distill:d{time}:{n}" / "distill:o{time}:{n}" for the decision and outcome
// of a causal item; {time} is the item's event time, {n} a CHUNK_ID_COUNTER
// value. Every edge written here has discovered_by "distill" and no task tag.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/llm/extracted_memory.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

// What one record_distilled call did.
struct DistillOutcome {
    std::optional<int64_t> edge_id;         // the item's edge; absent for a duplicate
    std::string chunk_id;                   // item chunk (outcome chunk of a causal item), or the existing one
    std::vector<int64_t> superseded_edges;  // edges retired by this item, in order
    bool duplicate = false;                 // the dated text was already stored; nothing written
};

// A chunk and its self edge.
struct DistillItemIds {
    std::string chunk_id;
    int64_t edge_id = 0;
};

// One raw conversation turn.
struct SessionTurn {
    std::string speaker;
    std::string text;
};

// Stores a lesson, event or causal item under the text "[date] text" (date:
// the item's, else today's UTC "%Y-%m-%d"; event time: midnight of that date,
// or now when it does not parse). An item whose dated text is already a
// "distill:" chunk is a duplicate and writes nothing. An item with a
// `supersedes` text, or whose text announces a cancellation, retires the live
// edges (not newer than it) whose decision shares enough of its keywords and
// leaves a "[date] Cancelled/superseded: ..." note for each.
// Atomic: one transaction per call (a savepoint inside the caller's), so a
// failure leaves nothing behind and a retry writes the item whole.
// Errors: the database's; "chunk id collision after 4 retries"; row errors of
// the candidate scan as "Query failed: {}".
Result<DistillOutcome> record_distilled(sqlite::Connection& conn, const llm::ExtractedMemory& item);
// The same on a checkout, a guarded write (content_guard.h) opened as
// begin_chunk_write opens one (chunks.h).
Result<DistillOutcome> record_distilled(const CausalStore& store, const llm::ExtractedMemory& item);

// Writes one "distill:{time}:{n}" chunk (created_at = event_time, no
// signature) with its postings and a "caused" self edge of `confidence`.
// No transaction of its own.
Result<DistillItemIds> insert_distill_item(sqlite::Connection& conn, std::string_view text, int64_t event_time,
                                           int64_t now, double confidence);

// True when the text, fully lowercased, contains a cancellation phrase ("no
// longer", "not anymore", "removed", "deleted", "cancelled", "canceled",
// "completed", "moved on", " over ", "instead of"). Pure.
bool is_cancellation(std::string_view text);

// Calendar dates written as exactly "YYYY-MM-DD" (not touching another ASCII
// digit, and valid) in the body of a text; a leading "[...] " prefix is
// skipped. Pure.
std::set<std::string> mentioned_dates(std::string_view text);

// |A ∩ B| / min(|A|, |B|) over the distinct tokens; 0 when `a` is empty. Pure.
double token_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b);

// |A ∩ B| over the distinct tokens. Pure.
size_t shared_token_count(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Logs a session's turns as session_logs rows "{session_id}:{index}" (index
// from 0, in order) with `event_time`, no task tag, and `embedding` on turn 0
// only. A row whose id exists already is left as it was, so logging a
// session again only adds turns beyond those logged before. Atomic: one
// transaction, a guarded write (content_guard.h). Error: the database's.
Status log_session_turns(const CausalStore& store, int64_t session_id, std::span<const SessionTurn> turns,
                         int64_t event_time, std::optional<std::span<const float>> embedding);

// Sessions with turns still awaiting distillation, the earliest first turn
// (MIN(event_time)) first, at most `limit`. Error: the database's.
Result<std::vector<int64_t>> pending_sessions(const CausalStore& store, int64_t limit);

// The turn-0 embedding blob of a session, undecoded (decode_vector reads
// it); nullopt when there is no turn 0 or its embedding is NULL. Error: the
// database's, or the column's when the value is no blob.
Result<std::optional<std::vector<uint8_t>>> session_embedding_blob(const CausalStore& store, int64_t session_id);

// The turns of a session in turn_index order (empty for an unknown session).
Result<std::vector<SessionTurn>> session_transcript(const CausalStore& store, int64_t session_id);

// Stamps distilled_at = now on every turn of the session (none is no
// error); a guarded write (content_guard.h).
Status mark_session_distilled(const CausalStore& store, int64_t session_id);

// Already distilled sessions with a turn-0 embedding, in the order the scan
// yields them, each scored against `query` (store::cosine_similarity; 0 for
// another dimension). Sessions whose blob is not a whole number of floats
// are left out.
struct SessionSimilarities {
    std::vector<int64_t> session_ids;
    std::vector<double> scores;  // one per id
};

// Scores at most `limit` candidate sessions on one connection, given back
// when the scan ends. Error: the connection's, the statement's or a row's (a
// stored embedding that is not a blob).
Result<SessionSimilarities> distilled_session_similarities(const CausalStore& store, std::span<const float> query,
                                                           int64_t limit);

// The earliest event_time of a session's turns; nothing when it has none.
// Error: the database's.
Result<std::optional<int64_t>> session_first_event_time(const CausalStore& store, int64_t session_id);

}  // namespace qv::store

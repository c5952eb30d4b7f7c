// Keyword statistics kept in the database beside the postings, so that a
// keyword search over every live edge need not read every edge to learn how
// many there are and how long they are: each chunk's number of tokens
// (table chunk_token_counts) and, per task tag, the live edges and the sum
// of their token counts (edge_token_totals, kept by triggers on the edges
// whoever writes them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

namespace qv::store {

// The live edges of a tag (of every tag when none), counted as the edge
// keyword corpus counts its documents.
struct LiveEdgeTotals {
    uint64_t edges = 0;   // live edges
    uint64_t tokens = 0;  // their decision and outcome tokens, repeats included
};

// Records the number of tokens of a chunk's text (tokenize(text, true)).
// Only the writer that has just stored the chunk's postings from that same
// text calls it, in the same transaction: a counted chunk is one whose
// postings hold every token of its text. Error: the database's.
Status record_chunk_tokens(sqlite::Connection& conn, std::string_view chunk_id, uint64_t tokens);

// The totals of the live edges of `task_tag` (of every tag when none), read
// in the caller's transaction; nullopt when they cannot be trusted: one of
// those edges has an uncounted end (stored by another writer, or a chunk
// whose postings lack a token of its text), or a counted chunk's text
// changed or went while an edge held it. Error: the database's.
Result<std::optional<LiveEdgeTotals>> live_edge_totals(sqlite::Connection& conn,
                                                       const std::optional<std::string>& task_tag);

}  // namespace qv::store

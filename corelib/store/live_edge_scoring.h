// BM25 of a query over every live causal edge (of a tag), the corpus of the
// ranked edge search when the postings cannot narrow it, scored without
// holding that corpus: each chunk at a live edge is read and tokenized once,
// keeping only its length and its counts of the query's tokens, and the
// edges are then scored one by one, keeping the best.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corelib/bm25/bm25.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

// The documents bm25::score would return, at most `limit`, for the corpus of
// every live edge of `task_tag` (of every tag when none) in id order, each
// edge's document its decision and outcome texts joined by a blank (an edge
// whose end names no chunk is no document). Reads on `conn` in the caller's
// transaction. nullopt when such an edge's chunk text is not text: the
// caller's own read of the rows reports it. Error: the database's, as
// "Query failed: {}".
Result<std::optional<std::vector<bm25::ScoredDoc>>> score_every_live_edge(sqlite::Connection& conn,
                                                                          const std::optional<std::string>& task_tag,
                                                                          const std::vector<std::string>& tokens,
                                                                          size_t limit);

// Chunk rows (the table's highest rowid) from which the scoring above runs
// on threads.
inline constexpr int64_t kThreadedMinChunkRows = 16384;

// The same, read on threads: the chunk table in parts by rowid and the
// later part of the live edges by id, each on a connection of `pool` in a
// read transaction of its own, while the first part of the edges is read
// on `conn` (in the caller's transaction). What the parts read is the
// caller's snapshot only when no other connection committed
// meanwhile: the caller checks that once its transaction ends (its
// data_version unchanged since its snapshot) and otherwise scores again.
// nullopt when the table has fewer than `min_rows` rows or the parts
// cannot all be read (no connection or thread to be had, a failing read):
// the caller then scores alone. Error: the edge read's, as "Query failed: {}".
Result<std::optional<std::optional<std::vector<bm25::ScoredDoc>>>> score_every_live_edge_on_threads(
    sqlite::Connection& conn, ConnectionPool& pool, const std::optional<std::string>& task_tag,
    const std::vector<std::string>& tokens, size_t limit, int64_t min_rows = kThreadedMinChunkRows);

}  // namespace qv::store

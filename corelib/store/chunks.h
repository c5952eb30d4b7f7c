// Chunks: the searchable text nodes (decision and outcome endpoints, other
// texts), each with a 128-bit token signature, and their writer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/sparse_code.h"
#include "corelib/util/result.h"

namespace qv::store {

// The stored form: high * 2^64 + low as exactly 32 lowercase hex digits.
std::string to_string(const SparseCode& code);

// Signature of `text`: every token (tokenize(text, false), repeats included;
// the lowercased whole text when there is none) votes on 128 bits through
// two FNV-1a hashes (of the token, and of the token followed by "#2"). Pure.
SparseCode sparse_code(std::string_view text);

// Reads a stored signature: an optional "+", then hex digits of either case
// whose value fits in 128 bits. Anything else gives nullopt.
std::optional<SparseCode> parse_sparse_code(std::string_view text);

// A chunk id: the prefix's first character ("c" when empty), the creation
// time in decimal and the counter value, without separators ("d", 123, 42
// -> "d12342").
std::string make_chunk_id(std::string_view prefix, int64_t created_at, uint64_t counter);
// The id without its counter value ("d", 123 -> "d123").
std::string chunk_id_stem(std::string_view prefix, int64_t created_at);

// Inserts a chunk row whose id is `stem` followed by a counter value, then
// writes its keyword postings; returns the id. Up to 4 ids are tried, each
// taking the next CHUNK_ID_COUNTER value; after a uniqueness conflict the
// counter first moves beyond every stored id of the form stem + digits that
// is as long as the refused id and sorts after it, so processes whose
// counters started alike (they seed from the same count) never walk the
// same values twice, and the skip reads only the ids ahead of the refused
// one. Inside a write transaction the second id therefore succeeds, or the
// third where the stored counters have one digit more. Errors: the
// database's; "chunk id collision after 4 retries".
Result<std::string> insert_chunk_row(sqlite::Connection& conn, std::string_view stem, std::string_view text,
                                     int64_t created_at, const std::optional<std::string>& sparse_code);

// Text of the note written to standard error for a near-duplicate chunk.
std::string near_duplicate_note(std::string_view existing_id);

// Stores `text` as a chunk, or reuses the oldest chunk with exactly this
// text, and writes its keyword postings; returns the chunk id. A new text of
// 20+ characters whose signature is within 2 bits of a stored one (20+
// characters) is noted on standard error and still gets its own chunk.
// Runs on the caller's connection and opens no transaction of its own, so
// it joins the caller's. Errors: the database's; "chunk id collision after
// 4 retries" when four fresh ids were all taken.
Result<std::string> upsert_chunk(sqlite::Connection& conn, std::string_view text, int64_t created_at,
                                 std::string_view prefix);

// The text of one chunk; nullopt when there is no such chunk. Error: the
// column's (a text that is not TEXT) or the database's.
Result<std::optional<std::string>> chunk_text(sqlite::Connection& conn, std::string_view id);

// For each of `texts`, the ids of every chunk whose text is exactly that
// text, in table (rowid) order; an empty list when none. Answered from this
// process's digest of the table (no scan) when the database has a name,
// synchronised once on the caller's connection, so rows written in the
// caller's open transaction count.
Result<std::vector<std::vector<std::string>>> chunk_ids_with_texts(sqlite::Connection& conn,
                                                                   std::span<const std::string_view> texts);

// The lookups of upsert_chunk, write_chunk and chunk_ids_with_texts answer
// from this process's digest of the chunk table (one per database file, at
// most 16), which follows the table by what was added since it was read,
// and past a commit the commit feed does not describe (another program's,
// which may have edited a text in place) by the rows in the ranges of the
// leaves that commit wrote, read again (sqlite/rows_written.h); the whole
// table again where those pages cannot tell. A match it finds is confirmed
// against the row under the write lock. Reading it whole takes about a
// second at 100k chunks; a writer reads it before it takes the write lock,
// and under the lock only what was committed since (conventions: no
// whole-store read under the write lock).

// Opens the write transaction of a writer that stores or looks up chunks on
// `conn` with `begin` (which begins it: BEGIN IMMEDIATE, a guarded write).
// Outside any transaction, first raises the chunk-id counter where an open
// left that pending and brings the digest up to date in a read transaction
// of its own; then, under the write lock, the digest reads the rows
// committed since, when they are few. When it cannot (the file was
// replaced, a write rolled back, another process wrote many chunks since),
// the transaction is rolled back, nothing written, and the round runs again:
// it catches up before the lock until a read finds few rows new (eight
// reads at most), and under the lock reads the rows committed since however
// many; it goes round again only when the file's content was replaced
// meanwhile, and from the eighth round reads whatever is missing under the
// lock. It never gives up for writers elsewhere. Inside the
// caller's transaction it calls `begin` (a savepoint) and brings the digest
// up to date there, whatever that reads. Error: the reads', `begin`'s.
Result<sqlite::Transaction> begin_chunk_write(sqlite::Connection& conn,
                                              const std::function<Result<sqlite::Transaction>()>& begin);

// The read of begin_chunk_write before the lock, alone: `conn` outside any
// transaction (inside one it does nothing). No SQL when the digest was read
// and nothing since asked for more. Error: the database's.
Status read_chunk_digest_ahead(sqlite::Connection& conn);

// Step (util/test_steps.h) reached each time a read of a digest turns long
// (past the 1024 rows a write may read under the lock: a whole table read
// first or again, a long catch-up), in the middle of that read, on the
// reading thread with the digest's own lock held.
inline constexpr std::string_view kStepDigestLongRead = "chunk digest long read";

// upsert_chunk, also telling whether an existing chunk was reused.
struct ChunkWrite {
    std::string id;
    bool reused = false;
};
Result<ChunkWrite> write_chunk(sqlite::Connection& conn, std::string_view text, int64_t created_at,
                               std::string_view prefix);

// Lowercases (full Unicode mapping) and joins the white-space separated
// words with one blank.
std::string normalize_text(std::string_view text);

}  // namespace qv::store

// The SQL function like_any_length(pattern, text): the answer of
// `text LIKE pattern` (no ESCAPE clause) for a pattern of any length.
//
// SQLite refuses a LIKE pattern longer than SQLITE_LIMIT_LIKE_PATTERN_LENGTH
// bytes ("LIKE or GLOB pattern too complex"), a limit that cannot be raised
// above its compile-time maximum (50,000 by default); a statement that puts
// caller text between two "%" signs would then fail for a long query (a
// pasted log). Statements that match caller text write
// `like_any_length(?1, column)` where they would write `column LIKE ?1`.
//
// The rules are LIKE's: "%" matches any run of characters, "_" one
// character, an ASCII letter matches itself in either case, every other
// character only itself; characters are read as SQLite reads UTF-8 (invalid
// bytes included) and a NUL ends either text. Either argument NULL gives
// NULL. A pattern within the connection's limit is matched by SQLite's own
// matcher (sqlite3_strlike), so such answers are LIKE's by construction;
// a longer one by like_matches below, whose memory and stack use do not grow
// with the pattern (SQLite's matcher recurses once per "%").
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string_view>

#include "corelib/util/result.h"

namespace qv::sqlite {

// The function's name in SQL.
inline constexpr std::string_view kLikeAnyLength = "like_any_length";

// Registers like_any_length on `db`. Error: SQLite's text.
Status register_like_any_length(sqlite3* db);

// Whether `text` matches the LIKE `pattern`, by the rules above, without
// recursion. Both are read up to their first NUL. A text with fewer bytes
// than the pattern has characters other than "%" is refused without a step
// (the SQL function knows that count for every row of a statement once it
// has read the pattern); otherwise a step per text character the walk
// reads: about the text's length, and O(pattern × text) steps at worst,
// when a long run of the pattern nearly matches at many places.
bool like_matches(std::string_view pattern, std::string_view text);

// The work like_matches has done in this process, on every thread: the
// texts it walked (those not refused by their length) and its steps (tests
// count the work of a search with it).
struct LikeWork {
    uint64_t texts = 0;
    uint64_t steps = 0;
};
LikeWork like_work();

}  // namespace qv::sqlite

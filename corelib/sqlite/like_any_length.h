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
// NULL. Every pattern, within the connection's limit or beyond it, is
// matched by LikePattern (like_pattern.h), whose work is linear in the
// pattern and the text whatever the wildcards (SQLite's own matcher costs
// their product when a long run nearly matches at many places), and which
// never recurses (SQLite's matcher recurses once per "%").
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

// Whether `text` matches the LIKE `pattern`, by the rules above. Both are
// read up to their first NUL. A text with fewer bytes than the pattern has
// characters other than "%" is refused without a step (the SQL function
// knows that count for every row of a statement once it has read the
// pattern, and reads it only for a row with at least as many bytes as the
// pattern has ASCII bytes other than "%"); otherwise the steps are those
// like_pattern.h bounds.
bool like_matches(std::string_view pattern, std::string_view text);

// The work matching has done in this process (the SQL function and
// like_matches), on every thread: the texts walked (those not refused by
// their length) and their steps (tests count the work of a search with it).
struct LikeWork {
    uint64_t texts = 0;
    uint64_t steps = 0;
};
LikeWork like_work();

}  // namespace qv::sqlite

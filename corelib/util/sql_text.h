// Pieces of SQL text made at run time, for statements whose number of bound
// values varies (an IN list of caller-given ids). Values are always bound,
// never spliced into the text.
#pragma once

#include <cstddef>
#include <string>

namespace qv::sql {

// n anonymous placeholders separated by commas: "?,?,?" ("" for 0).
std::string placeholders(size_t n);

// The size an IN list of n values is padded to: the next power of two, at
// least 8. Statements that differ only in the length of an IN list then have
// few distinct texts and can live in a connection's statement cache; the
// padding placeholders stay NULL, which an IN list never matches (so pad IN
// lists only, never NOT IN).
size_t padded_in_list_size(size_t n);

// n numbered placeholders from ?first: "?1,?2,?3" ("" for 0).
std::string numbered_placeholders(size_t first, size_t n);

}  // namespace qv::sql

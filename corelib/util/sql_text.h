// Pieces of SQL text made at run time, for statements whose number of bound
// values varies (an IN list of caller-given ids). Values are always bound,
// never spliced into the text.
#pragma once

#include <cstddef>
#include <string>

namespace qv::sql {

// n anonymous placeholders separated by commas: "?,?,?" ("" for 0).
std::string placeholders(size_t n);

// n numbered placeholders from ?first: "?1,?2,?3" ("" for 0).
std::string numbered_placeholders(size_t first, size_t n);

}  // namespace qv::sql

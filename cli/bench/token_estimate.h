// The fixed token rule of the token-cost benchmark.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::cli::bench {

// Estimated context tokens of a text read as Unicode scalar values: one per
// CJK unit (U+4E00..U+9FFF, U+3000..U+303F) plus one per started group of
// four other values. Invalid UTF-8 bytes count as other values.
uint64_t estimate_tokens(std::string_view text);

}  // namespace qv::cli::bench

// The detail levels of recall texts ("l0", "l1", "l2"): how much of a hit is
// shown and what one hit costs against a caller's token budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::memory {

enum class DetailLevel { L0, L1, L2 };

// "l0", "l1" or "l2"; nullopt for any other text.
std::optional<DetailLevel> parse_detail_level(std::string_view text);

// The level a text names where anything unknown means l2.
DetailLevel detail_level_or_l2(std::string_view text);

// Budget units of one hit: 25 at l0, 60 at l1, 100 at l2.
uint64_t detail_cost(DetailLevel level);

}  // namespace qv::memory

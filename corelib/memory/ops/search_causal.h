// Pieces of search_causal shared with other callers (the token-cost
// benchmark renders hits the same way).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/memory/ops.h"
#include "corelib/store/edges.h"

namespace qv::memory::ops {

// Text of one hit numbered `number` (from 1) at the detail level ("l0", "l1",
// anything else l2) and its cost in budget units (25, 60, 100).
std::pair<std::string, uint64_t> render_causal_hit(const store::CausalEdge& edge, uint64_t number,
                                                   std::string_view detail_level);

// The ranked part of search_causal (the whole answer without the
// contradiction audit). Never fails outward.
std::string search_causal_ranked(const MemoryPtr& m, const SearchCausalParams& args);

// `s` without trailing White_Space characters.
std::string trim_end(std::string_view s);

}  // namespace qv::memory::ops

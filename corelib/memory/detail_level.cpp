#include "corelib/memory/detail_level.h"

namespace qv::memory {

std::optional<DetailLevel> parse_detail_level(std::string_view text) {
    if (text == "l0") return DetailLevel::L0;
    if (text == "l1") return DetailLevel::L1;
    if (text == "l2") return DetailLevel::L2;
    return std::nullopt;
}

DetailLevel detail_level_or_l2(std::string_view text) { return parse_detail_level(text).value_or(DetailLevel::L2); }

uint64_t detail_cost(DetailLevel level) {
    switch (level) {
        case DetailLevel::L0: return 25;
        case DetailLevel::L1: return 60;
        case DetailLevel::L2: return 100;
    }
    return 100;
}

}  // namespace qv::memory

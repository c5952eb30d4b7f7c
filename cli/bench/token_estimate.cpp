#include "cli/bench/token_estimate.h"

#include "corelib/util/text.h"

namespace qv::cli::bench {

uint64_t estimate_tokens(std::string_view text) {
    uint64_t cjk = 0;
    uint64_t other = 0;
    for (char32_t c : text::to_u32(text)) {
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3000 && c <= 0x303F)) {
            ++cjk;
        } else {
            ++other;
        }
    }
    return cjk + (other + 3) / 4;
}

}  // namespace qv::cli::bench

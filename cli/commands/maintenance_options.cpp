#include "cli/commands/maintenance_options.h"

#include "corelib/util/numbers.h"

namespace qv::cli::commands {

std::optional<uint64_t> parse_limit(std::string_view word) {
    auto value = num::parse_u64(word);
    if (!value.ok()) return std::nullopt;
    return *value;
}

std::string_view byte_prefix(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    size_t end = max_bytes;
    // Back off over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

}  // namespace qv::cli::commands

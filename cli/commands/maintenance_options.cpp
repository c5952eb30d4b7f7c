#include "cli/commands/maintenance_options.h"

#include <fmt/format.h>

#include "corelib/util/numbers.h"

namespace qv::cli::commands {

namespace {
constexpr std::string_view kLimitNeedsNumber = "--limit requires a number\n{}";
constexpr std::string_view kBadLimit = "--limit must be a positive integer, got: {}";
}  // namespace

std::optional<uint64_t> parse_limit(std::string_view word) {
    auto value = num::parse_u64(word);
    if (!value.ok()) return std::nullopt;
    return *value;
}

Result<uint64_t> take_limit_value(const std::vector<std::string>& words, size_t& k, std::string_view usage) {
    if (k + 1 >= words.size()) return Error(fmt::format(kLimitNeedsNumber, usage));
    auto limit = parse_limit(words[++k]);
    if (!limit) return Error(fmt::format(kBadLimit, words[k]));
    return *limit;
}

std::string_view byte_prefix(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    size_t end = max_bytes;
    // Back off over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

}  // namespace qv::cli::commands

#include "cli/commands/maintenance_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "cli/commands/db_path.h"
#include "cli/commands/shared.h"
#include "corelib/util/numbers.h"

namespace qv::cli::commands {

namespace {
constexpr std::string_view kLimitNeedsNumber = "--limit requires a number\n{}";
constexpr std::string_view kBadLimit = "--limit must be a positive integer, got: {}";
constexpr std::string_view kLimitFlag = "--limit";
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

int64_t sql_limit(uint64_t limit) {
    return static_cast<int64_t>(std::min<uint64_t>(limit, std::numeric_limits<int64_t>::max()));
}

Result<DbLimitOptions> parse_db_limit_options(const Words& words, std::string_view usage,
                                              std::string_view switch_word) {
    DbLimitOptions opts;
    std::optional<std::string> db;
    for (size_t k = 0; k < words.size(); ++k) {
        QV_TRY(is_db, read_db_option(words, k, db, usage));
        if (is_db) continue;
        const std::string& w = words[k];
        if (w == kLimitFlag) {
            QV_TRY(limit, take_limit_value(words, k, usage));
            opts.limit = limit;
        } else if (!switch_word.empty() && w == switch_word) {
            opts.switched = true;
        } else {
            return unknown_flag(w, usage);
        }
    }
    opts.db = db_path_or_default(db);
    return opts;
}

std::string_view byte_prefix(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    size_t end = max_bytes;
    // Back off over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

}  // namespace qv::cli::commands

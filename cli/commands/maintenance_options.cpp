#include "cli/commands/maintenance_options.h"

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "corelib/util/numbers.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kDbFlag = "--db";
constexpr std::string_view kDbNeedsPath = "--db requires a path\n{}";
constexpr std::string_view kUnknownFlag = "unknown flag: {}\n{}";

}  // namespace

std::optional<uint64_t> parse_limit(std::string_view word) {
    auto value = num::parse_u64(word);
    if (!value.ok()) return std::nullopt;
    return *value;
}

Result<std::filesystem::path> take_db_value(const Words& words, size_t& k, std::string_view usage) {
    if (k + 1 >= words.size()) return Error(fmt::format(kDbNeedsPath, usage));
    return std::filesystem::path(words[++k]);
}

Error unknown_flag(std::string_view word, std::string_view usage) {
    return Error(fmt::format(kUnknownFlag, word, usage));
}

Result<std::filesystem::path> parse_db_only(const Words& words, std::string_view usage) {
    std::optional<std::filesystem::path> db;
    for (size_t k = 0; k < words.size(); ++k) {
        if (words[k] != kDbFlag) return unknown_flag(words[k], usage);
        QV_TRY(path, take_db_value(words, k, usage));
        db = std::move(path);
    }
    return db ? std::move(*db) : default_db_path();
}

std::string_view byte_prefix(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    size_t end = max_bytes;
    // Back off over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

}  // namespace qv::cli::commands

#include "cli/commands/shared.h"

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "corelib/util/clock.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kDbFlag = "--db";
constexpr std::string_view kDryRunFlag = "--dry-run";
constexpr std::string_view kDbNeedsPath = "--db requires a path\n{}";
constexpr std::string_view kUnknownFlag = "unknown flag: {}\n{}";
constexpr std::string_view kCountPair = "{} ({})";
constexpr const char* kUtcSeconds = "%Y-%m-%d %H:%M:%S UTC";

}  // namespace

Result<DbAndDryRun> parse_db_and_dry_run(const Words& words, std::string_view usage) {
    std::optional<std::filesystem::path> db;
    DbAndDryRun out;
    for (size_t k = 0; k < words.size(); ++k) {
        if (words[k] == kDbFlag) {
            if (k + 1 >= words.size()) return Error(fmt::format(kDbNeedsPath, usage));
            db = std::filesystem::path(words[++k]);
        } else if (words[k] == kDryRunFlag) {
            out.dry_run = true;
        } else {
            return Error(fmt::format(kUnknownFlag, words[k], usage));
        }
    }
    out.db = db ? std::move(*db) : default_db_path();
    return out;
}

std::vector<std::string> format_count_pairs(const std::vector<std::pair<std::string, int64_t>>& pairs) {
    std::vector<std::string> out;
    out.reserve(pairs.size());
    for (const auto& [label, count] : pairs) out.push_back(fmt::format(kCountPair, label, count));
    return out;
}

std::string format_utc_seconds(int64_t secs) { return clock::format_utc(secs, kUtcSeconds); }

std::string default_db_stem() { return std::filesystem::path(kDefaultDbFileName).stem().string(); }

}  // namespace qv::cli::commands

/*
 * Holds the option reading and small text formatting that commands build on. read_db_option
 * handles one word at a time and shares its index with the caller's loop; parse_db_only and
 * parse_db_and_dry_run are such loops and turn a word they do not know into an unknown_flag error.
 * Both resolve the default database after the loop, once the words have been accepted.
 */
#include "cli/commands/shared.h"

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "corelib/util/clock.h"
#include "corelib/util/text.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kDbFlag = "--db";
constexpr std::string_view kDryRunFlag = "--dry-run";
constexpr std::string_view kDbNeedsPathBare = "--db requires a path";
constexpr std::string_view kDbNeedsPath = "--db requires a path\n{}";
constexpr std::string_view kUnknownFlag = "unknown flag: {}\n{}";
constexpr std::string_view kNotUtf8Word = "{} is not valid UTF-8: {}";
constexpr std::string_view kCountPair = "{} ({})";
constexpr const char* kUtcSeconds = "%Y-%m-%d %H:%M:%S UTC";

}  // namespace

Result<bool> read_db_option(const Words& words, size_t& k, std::optional<std::string>& db, std::string_view usage,
                            MissingDbPath missing) {
    if (words[k] != kDbFlag) return false;
    // Under Ignore, `db` and `k` keep their values and the result is still true, so the caller
    // sees the word as an option it has dealt with.
    if (k + 1 >= words.size()) {
        if (missing == MissingDbPath::Refuse) {
            return Error(usage.empty() ? std::string(kDbNeedsPathBare) : fmt::format(kDbNeedsPath, usage));
        }
        return true;
    }
    // SQLite would open the empty path as a private temporary database.
    if (words[k + 1].empty()) return Error(std::string(kDbPathEmpty));
    // Leaves k on the path, so the caller's own ++k lands on the next option: in `--db a.db
    // --dry-run` k goes from 0 to 1, then to 2. The path is not tested for dashes, so `--db
    // --dry-run` names a database called "--dry-run".
    db = words[++k];
    return true;
}

Status require_utf8_word(std::string_view what, std::string_view word) {
    if (text::is_valid_utf8(word)) return Status::Ok();
    return Error(fmt::format(kNotUtf8Word, what, text::escape_bytes(word)));
}

// "--" alone counts as a flag; "-" and "-x" do not.
bool looks_like_flag(std::string_view word) { return word.size() >= 2 && word.starts_with("--"); }

Error unknown_flag(std::string_view word, std::string_view usage) {
    return Error(fmt::format(kUnknownFlag, word, usage));
}

Result<std::filesystem::path> parse_db_only(const Words& words, std::string_view usage) {
    std::optional<std::string> db;
    for (size_t k = 0; k < words.size(); ++k) {
        QV_TRY(is_db, read_db_option(words, k, db, usage));
        if (!is_db) return unknown_flag(words[k], usage);
    }
    return db_path_or_default(db);
}

// An empty word after --db ends in the kDbPathEmpty error of read_db_option, before
// db_path_or_default is reached.
Result<DbAndDryRun> parse_db_and_dry_run(const Words& words, std::string_view usage) {
    std::optional<std::string> db;
    DbAndDryRun out;
    for (size_t k = 0; k < words.size(); ++k) {
        QV_TRY(is_db, read_db_option(words, k, db, usage));
        if (is_db) continue;
        if (words[k] != kDryRunFlag) return unknown_flag(words[k], usage);
        out.dry_run = true;
    }
    out.db = db_path_or_default(db);
    return out;
}

std::vector<std::string> format_count_pairs(const std::vector<std::pair<std::string, int64_t>>& pairs) {
    std::vector<std::string> out;
    out.reserve(pairs.size());
    for (const auto& [label, count] : pairs) out.push_back(fmt::format(kCountPair, label, count));
    return out;
}

// "UTC" is literal text in the pattern. 0 gives "1970-01-01 00:00:00 UTC".
std::string format_utc_seconds(int64_t secs) { return clock::format_utc(secs, kUtcSeconds); }

std::string default_db_stem() { return std::filesystem::path(kDefaultDbFileName).stem().string(); }

}  // namespace qv::cli::commands

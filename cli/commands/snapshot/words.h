// The words the snapshot commands read alike.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/command.h"
#include "cli/commands/shared.h"

namespace qv::cli::commands::git {

// What require_utf8_word calls the words of the snapshot commands.
inline constexpr std::string_view kMessageWord = "commit message";
inline constexpr std::string_view kRemoteWord = "remote path or URL";

// Reads words[i], a word the command's own options did not take: "--db"
// takes the next word as the path through read_db_option (the last one
// wins; i moves past it).
// Errors: "--db requires a path", "unknown flag: {}" for another flag,
// "unexpected argument: {}" for anything else.
Status read_common_word(const Words& words, size_t& i, std::optional<std::string>& db);

// The words of checkout, push, pull and clone: "--db P" and at most one
// other word, the command's argument (a single "-" included).
struct DbAndArgument {
    std::optional<std::string> db;
    std::optional<std::string> argument;
};
// Errors: read_common_word's, "unexpected extra argument: {}".
Result<DbAndArgument> read_db_and_argument(const Words& words);

}  // namespace qv::cli::commands::git

// The words the snapshot commands read alike.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/command.h"

namespace qv::cli::commands::git {

// Two or more bytes beginning with "--".
bool looks_like_flag(std::string_view word);

// Reads words[i], a word the command's own options did not take: "--db"
// takes the next word as the path (the last one wins; i moves past it).
// Errors: "--db requires a path", "unknown flag: {}" for another flag,
// "unexpected argument: {}" for anything else.
Status read_common_word(const Words& words, size_t& i, std::optional<std::string>& db);

}  // namespace qv::cli::commands::git

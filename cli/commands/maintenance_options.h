// Option readers of the maintenance commands (link, refute,
// resolve-updates, polarity): the database path and the --limit number.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/command.h"
#include "corelib/util/result.h"

namespace qv::cli::commands {

// The value of a --limit word: an unsigned 64-bit decimal, "+N" allowed;
// nullopt for anything else ("-5", "abc", "", overflow).
std::optional<uint64_t> parse_limit(std::string_view word);

// "--db": the word after position `k` as the database path, with `k`
// moved onto it. Error: "--db requires a path\n{usage}" when there is none.
Result<std::filesystem::path> take_db_value(const Words& words, size_t& k, std::string_view usage);

// "unknown flag: {word}\n{usage}".
Error unknown_flag(std::string_view word, std::string_view usage);

// Reads `words` allowing only "--db PATH" (a later one wins). Errors:
// "--db requires a path\n{usage}", "unknown flag: {word}\n{usage}".
Result<std::filesystem::path> parse_db_only(const Words& words, std::string_view usage);

// The byte prefix of `s` of at most `max_bytes`, cut back to a character
// boundary when byte `max_bytes` falls inside a UTF-8 sequence.
std::string_view byte_prefix(std::string_view s, size_t max_bytes);

}  // namespace qv::cli::commands

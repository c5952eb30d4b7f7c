// Option helpers of the maintenance commands (link, refute,
// resolve-updates, polarity): the --limit number and byte-bounded texts. The
// --db readers are in shared.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/command.h"
#include "corelib/util/result.h"

namespace qv::cli::commands {

// The value of a --limit word: an unsigned 64-bit decimal, "+N" allowed;
// nullopt for anything else ("-5", "abc", "", overflow).
std::optional<uint64_t> parse_limit(std::string_view word);

// The number after the --limit word at words[k] (k moves onto it): "--limit
// requires a number" followed by `usage` when it is missing, "--limit must be
// a positive integer, got: W" when it does not read.
Result<uint64_t> take_limit_value(const std::vector<std::string>& words, size_t& k, std::string_view usage);

// `limit` as a bound SQL LIMIT: clamped to INT64_MAX (a negative LIMIT would
// mean none).
int64_t sql_limit(uint64_t limit);

// The words of a command that takes "--db PATH", "--limit N" and, when
// `switch_word` is not empty, that switch.
struct DbLimitOptions {
    std::filesystem::path db;       // --db's value (a later one wins), else the default database
    std::optional<uint64_t> limit;  // the last --limit's value
    bool switched = false;          // `switch_word` seen
};

// Reads `words` in order. Errors, each ending with `usage` where the reader
// gives it: read_db_option's, take_limit_value's, unknown_flag's for any other
// word (the rest is not read).
Result<DbLimitOptions> parse_db_limit_options(const Words& words, std::string_view usage,
                                              std::string_view switch_word = {});

// The byte prefix of `s` of at most `max_bytes`, cut back to a character
// boundary when byte `max_bytes` falls inside a UTF-8 sequence.
std::string_view byte_prefix(std::string_view s, size_t max_bytes);

}  // namespace qv::cli::commands

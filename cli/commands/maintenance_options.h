// Option helpers of the maintenance commands (link, refute,
// resolve-updates, polarity): the --limit number and byte-bounded texts. The
// --db readers are in shared.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/util/result.h"

namespace qv::cli::commands {

// The value of a --limit word: an unsigned 64-bit decimal, "+N" allowed;
// nullopt for anything else ("-5", "abc", "", overflow).
std::optional<uint64_t> parse_limit(std::string_view word);

// The number after the --limit word at words[k] (k moves onto it): "--limit
// requires a number" followed by `usage` when it is missing, "--limit must be
// a positive integer, got: W" when it does not read.
Result<uint64_t> take_limit_value(const std::vector<std::string>& words, size_t& k, std::string_view usage);

// The byte prefix of `s` of at most `max_bytes`, cut back to a character
// boundary when byte `max_bytes` falls inside a UTF-8 sequence.
std::string_view byte_prefix(std::string_view s, size_t max_bytes);

}  // namespace qv::cli::commands

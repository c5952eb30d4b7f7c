// Flag and value pairs of the benchmark commands, read left to right.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "cli/commands/command.h"
#include "corelib/util/result.h"

namespace qv::cli::bench {

// Hands each (flag, value) pair to `take` in order; a flag seen again is
// handed over again, so the later value wins. Errors: "missing value for
// {flag}" when a known flag is the last word, "unknown flag: {word}\n{usage}"
// for a word in a flag position that is no known flag, or `take`'s error.
Status read_flag_pairs(const Words& words, std::initializer_list<std::string_view> flags, std::string_view usage,
                       const std::function<Status(std::string_view flag, const std::string& value)>& take);

}  // namespace qv::cli::bench

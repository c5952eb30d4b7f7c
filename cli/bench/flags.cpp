/*
 * Walks the words two at a time, checking each flag against the allowed list before its value is
 * handed on.
 */
#include "cli/bench/flags.h"

#include <algorithm>

#include <fmt/format.h>

namespace qv::cli::bench {

Status read_flag_pairs(const Words& words, std::initializer_list<std::string_view> flags, std::string_view usage,
                       const std::function<Status(std::string_view flag, const std::string& value)>& take) {
    // The value is not checked for being a flag: in "--seed --rounds", `take` gets "--rounds" as
    // the seed's value.
    for (size_t i = 0; i < words.size(); i += 2) {
        const std::string& flag = words[i];
        if (std::find(flags.begin(), flags.end(), flag) == flags.end()) {
            return Error(fmt::format("unknown flag: {}\n{}", flag, usage));
        }
        if (i + 1 >= words.size()) return Error(fmt::format("missing value for {}", flag));
        QV_CHECK(take(flag, words[i + 1]));
    }
    return Status::Ok();
}

}  // namespace qv::cli::bench

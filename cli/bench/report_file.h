// Whole-file reads and writes of the benchmark commands.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "corelib/util/result.h"

namespace qv::cli::bench {

// The whole file as UTF-8 text. Errors: "{system text} (os error N)", or
// "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);

// Writes `text` to `path`, replacing a file of that name. Error: the system's
// text as above.
Status write_text_file(const std::filesystem::path& path, std::string_view text);

// Creates `dir` and its missing ancestors. Error: the system's text as above.
Status create_dirs(const std::filesystem::path& dir);

}  // namespace qv::cli::bench

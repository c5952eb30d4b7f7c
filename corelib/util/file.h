// Whole-file reads for inputs that are processed in one piece (session logs).
#pragma once

#include <filesystem>
#include <string>

#include "corelib/util/result.h"

namespace qv::file {

// The file's bytes, read at once into one buffer sized from the file.
// Error: "cannot read {path}: {reason}" with the system's reason (a missing
// file, a directory, a permission refused).
Result<std::string> read_bytes(const std::filesystem::path& path);

// True when the file system answers for `path` (following links): the
// metadata test that precedes a read.
bool has_metadata(const std::filesystem::path& path);

}  // namespace qv::file

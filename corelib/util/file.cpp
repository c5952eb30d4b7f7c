/*
 * Reads whole files through files::read_file, adding the path to its errors. Both public functions
 * test the name for a NUL before any system call, since a C string ends there.
 */
#include "corelib/util/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "corelib/util/files.h"

namespace qv::file {

namespace {

Error read_error(const std::filesystem::path& path, std::string_view reason) {
    return Error(fmt::format("cannot read {}: {}", path.string(), reason));
}

bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace

Result<std::string> read_bytes(const std::filesystem::path& path) {
    // The system would read the name only up to the NUL: another file.
    if (has_nul(path)) return read_error(path, std::strerror(ENOENT));
    auto bytes = files::read_file(path);
    if (!bytes.ok()) return read_error(path, bytes.error().message);
    return bytes;
}

// False for every stat failure, a refused search permission included, not only for a missing file.
bool has_metadata(const std::filesystem::path& path) {
    struct stat st {};
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

}  // namespace qv::file

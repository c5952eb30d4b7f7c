// Whole-file reads and replacing writes. A replacing write goes through a
// temporary sibling and a rename, so a reader (or a crash) never sees a
// half-written file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/util/result.h"

namespace qv::files {

// An open file descriptor, closed when the holder goes (-1: none).
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
};

// Permissions of the file a replacing write leaves behind.
enum class FileMode {
    Private,     // 0600, whatever an earlier file had (keys, tokens)
    KeepOrUmask  // an existing target's mode, else 0666 less the umask
};

// Writes `bytes` to a new sibling of `target` ("<name>.tmp.<pid>.<n>"), flushes it
// to disk and renames it over `target`; a symlinked target is written
// through to the file it names. On failure the sibling is removed and an
// existing target is left as it was. Error: the system's text for the
// failing step (strerror), e.g. "No such file or directory".
Status replace_file(const std::filesystem::path& target, std::string_view bytes, FileMode mode = FileMode::KeepOrUmask);

// The file a replacing write of `path` changes: the file a symlink names
// (so the link survives the rename), else `path` itself.
std::filesystem::path write_target(const std::filesystem::path& path);

// The whole content of a file. Error: the system's text (strerror).
Result<std::string> read_file(const std::filesystem::path& path);
// The same, or nullopt when there is no such file (the file or a directory
// on its path is missing). Error: the system's text for any other failure.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

}  // namespace qv::files

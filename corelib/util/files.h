// Whole-file reads and replacing writes. A replacing write of a regular file
// goes through a temporary sibling and a rename, so a reader (or a crash)
// never sees a half-written file; a pipe, device or terminal is written in
// place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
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

// Whether a replacing write flushes each file to disk before its rename.
enum class Durability {
    Synced,   // fsync of the file, then of its directory after the rename
    Deferred  // neither: the caller syncs a whole set of files once (sync_filesystem)
};

// Writes `bytes` to a new sibling of `target` ("<name>.tmp.<pid>.<n>"), flushes it
// to disk (unless Deferred) and renames it over `target`; a symlinked target
// is written through to the file it names. On failure the sibling is removed
// and an existing target is left as it was. An existing target that is
// neither a regular file nor a directory (a pipe, a device, a terminal, or a
// link to one) is opened and written in place, `mode` unused. Error: the
// system's text for the failing step (strerror), e.g. "No such file or
// directory", "No space left on device".
Status replace_file(const std::filesystem::path& target, std::string_view bytes, FileMode mode = FileMode::KeepOrUmask,
                    Durability durability = Durability::Synced);

// Flushes the file system holding `path` to disk (syncfs): the one sync
// after many Deferred writes. Error: the system's text.
Status sync_filesystem(const std::filesystem::path& path);

// Removes the temporary siblings ("<name>.tmp.<pid>.<n>") in `dir` whose
// writing process no longer exists: what a writer killed midway left.
// Files of live processes, of this process and every other name are kept;
// a missing directory has nothing to remove. Best effort: never fails.
void remove_dead_temps(const std::filesystem::path& dir);

// remove_dead_temps of `dir` the first time this process asks for it;
// later calls for the same directory do nothing. Thread-safe.
void remove_dead_temps_once(const std::filesystem::path& dir);

// Holds an exclusive advisory lock (flock) on a lock file until it goes;
// the kernel drops it when the holder dies, so a crash leaves no stale lock.
struct FileLock {
    explicit FileLock(int f) : fd(f) {}
    Fd fd;
};

// Creates `path` when missing (mode 0600) and waits for its exclusive lock.
// Error: the system's text for the open or the lock.
Result<std::unique_ptr<FileLock>> lock_file(const std::filesystem::path& path);

// The whole content of a file of at most `max_bytes`, never holding more
// than that in memory. Error: the system's text, or "file larger than {}
// bytes" (the limit) for a longer one, checked before reading when its
// size is known.
Result<std::string> read_file_capped(const std::filesystem::path& path, size_t max_bytes);

// The file a replacing write of `path` changes: the file a symlink names
// (so the link survives the rename), else `path` itself.
std::filesystem::path write_target(const std::filesystem::path& path);

// The whole content of a file. Error: the system's text (strerror).
Result<std::string> read_file(const std::filesystem::path& path);
// The same, or nullopt when there is no such file (the file or a directory
// on its path is missing). Error: the system's text for any other failure.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

}  // namespace qv::files

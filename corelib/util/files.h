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
#include <vector>

#include <sys/types.h>

#include "corelib/util/database_mode.h"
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

// Writes `bytes` to a new sibling of `target` ("<name>.tmp.<pid>.<n>", claimed
// as run_claim.h says until it is renamed), flushes it
// to disk (unless Deferred) and renames it over `target`; a symlinked target
// is written through to the file it names, which is made when missing (the
// link stays). On failure the sibling is removed and an existing target is
// left as it was. A target naming an open descriptor of this process
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N, or a link to one) is written
// through that descriptor where it stands, so the offset and append mode a
// shell's `>` or `>>` arranged hold; an existing target that is neither a
// regular file nor a directory (a pipe, a device, a terminal, or a link to
// one) is opened and written in place. Neither uses `mode`. Error: the
// system's text for the failing step (strerror), e.g. "No such file or
// directory", "No space left on device".
Status replace_file(const std::filesystem::path& target, std::string_view bytes, FileMode mode = FileMode::KeepOrUmask,
                    Durability durability = Durability::Synced);

// replace_file for a file this system makes beside a database from its
// content (database_mode.h): a new target takes `like`'s mode (0600 with
// Private) from its first byte; an existing one keeps its own (0600 with
// Private). For root, an existing target keeps its owner and group, and a
// new one takes `like`'s. Synced. Errors: replace_file's.
Status replace_file_beside(const std::filesystem::path& target, std::string_view bytes, const DatabaseMode& like,
                           FileMode mode = FileMode::KeepOrUmask);

// Flushes the file system holding `path` to disk (syncfs): the one sync
// after many Deferred writes. Error: the system's text.
Status sync_filesystem(const std::filesystem::path& path);

// Removes the temporary siblings ("<name>.tmp.<pid>.<n>") in `dir` that no
// writer claims (run_claim.h): what a writer killed midway left. A writer
// claims its sibling from its creation to its rename, whatever PID
// namespace it runs in; every other name stays, and a missing directory
// has nothing to remove. Best effort: never fails.
void remove_dead_temps(const std::filesystem::path& dir);

// remove_dead_temps of `dir` the first time this process asks for it;
// later calls for the same directory do nothing. Thread-safe.
void remove_dead_temps_once(const std::filesystem::path& dir);

// Renames the whole file `from` to `to` unless something already has that
// name (nothing is replaced), then syncs the directory (best effort).
// Error: "File exists" when `to` is taken, else the system's text; `from`
// keeps its name then.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the file at `path` to disk (fsync). Error: the system's text.
Status sync_file(const std::filesystem::path& path);

// Holds an exclusive advisory lock (flock) on a lock file until it goes;
// the kernel drops it when the holder dies, so a crash leaves no stale lock.
struct FileLock {
    explicit FileLock(int f) : fd(f) {}
    Fd fd;
};

// Opens the lock file `path` as an empty working file (working_file.h:
// never through a link, made when missing) beside the file it guards,
// `guarded` (whose permissions one made here takes, 0600 without it), and
// waits for its exclusive lock. A lock file whose owner may not write the
// guarded file is never locked nor waited on. Error: the system's text for
// the open or the lock, or "{path} is a symbolic link", "{path} belongs to
// nobody (uid 65534), who may not write {guarded}" and the like for a
// path that holds no lock file of this system's, which is left as it is.
Result<std::unique_ptr<FileLock>> lock_file(const std::filesystem::path& path,
                                            const std::filesystem::path& guarded = {});

// The whole content of a file of at most `max_bytes`, never holding more
// than that in memory. Error: the system's text, or "file larger than {}
// bytes" (the limit) for a longer one, checked before reading when its
// size is known.
Result<std::string> read_file_capped(const std::filesystem::path& path, size_t max_bytes);

// Where a write to a path lands once its links are followed one by one.
struct WriteTarget {
    // The last path of the chain: not a link (it may not exist yet: a
    // dangling link names it), its directories resolved. For a descriptor,
    // the file the descriptor has open when the system names one by path.
    std::filesystem::path path;
    // The open descriptor of this process the path names (/dev/stdout,
    // /dev/fd/N, /proc/self/fd/N, or a link to one), else -1.
    int descriptor = -1;
};

// Follows `path` link by link (never through a descriptor's own link, whose
// file may no longer have a name). Error: "Too many levels of symbolic
// links" for a chain of more than 40 links.
Result<WriteTarget> resolve_write_target(const std::filesystem::path& path);

// The file a replacing write of `path` changes: the file a symlink names,
// made when missing (so the link survives the rename), else `path` itself;
// a link to a descriptor, or a link loop, stays `path`.
std::filesystem::path write_target(const std::filesystem::path& path);

// True when `path` and descriptor `fd` are the same open file (device and
// inode, links followed): an output that is standard output's file.
bool same_file_as_descriptor(const std::filesystem::path& path, int fd);

// The whole content of a file. Error: the system's text (strerror).
Result<std::string> read_file(const std::filesystem::path& path);
// The same, or nullopt when there is no such file (the file or a directory
// on its path is missing). Error: the system's text for any other failure.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);
// The same for a path that must name a regular file (links followed): one
// that names anything else is never read, since a read could block for ever
// (a FIFO without a writer, a terminal) or never end (/dev/zero); the type
// is checked before the open and again on the open descriptor, which is
// opened without waiting for a writer, so a path swapped in between cannot
// block either. A dangling link reads as no file. Error: the system's text
// ("Is a directory" for a directory), or "not a regular file ({kind})" with
// kind "a FIFO", "a character device", "a block device" or "a socket".
Result<std::optional<std::string>> read_regular_file_if_present(const std::filesystem::path& path);

// Writes all `n` bytes of `data` to `fd` at offset `at`, going on after a
// short or interrupted write. Returns 0, or the errno of the failure (EIO
// for a write that wrote nothing).
int write_at(int fd, const void* data, size_t n, off_t at);

// Reads exactly `n` bytes of `fd` at offset `at` into `data`, going on
// after a short or interrupted read. Returns 0, or the errno of the failure
// (EIO when the file ends first).
int read_at(int fd, void* data, size_t n, off_t at);

}  // namespace qv::files

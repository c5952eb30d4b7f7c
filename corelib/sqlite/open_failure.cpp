/*
 * Works out, after SQLite has failed on a database file, which obstacle the file system shows, and
 * words it for the user. explain_open_failure looks at the path itself, then hands a missing file
 * to explain_missing and a readable, writable one to explain_companions. The first obstacle found
 * is the one reported, and nullopt means none was found. The checks only look at files and folders
 * and change nothing.
 */
#include "corelib/sqlite/open_failure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "corelib/util/database_mode.h"

namespace qv::sqlite {

namespace {

namespace fs = std::filesystem;

// Whether this process's user may do `mode` (R_OK, W_OK, X_OK) to `path`,
// judged by its effective ids, as its opens are.
bool may(const std::string& path, int mode) { return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0; }

// A bare name such as "m.db" has an empty parent path, which stat cannot look up, so "." stands
// for the current folder.
std::string folder_of(const std::string& path) {
    const fs::path dir = fs::path(path).parent_path();
    return dir.empty() ? std::string(".") : dir.string();
}

// Holds `shown` by reference, so it must not outlive the caller's string.
struct Words {
    const std::string& shown;
    std::string me = files::describe_user(::geteuid());

    std::string file_denied(const std::string& file, const struct stat& st, std::string_view what) const {
        // The mask drops the file type and the setuid, setgid and sticky bits: st_mode 0100640
        // prints as 0640.
        return fmt::format(fmt::runtime(kMsgFileDenied), fmt::arg("db", shown), fmt::arg("file", file),
                           fmt::arg("owner", files::describe_user(st.st_uid)), fmt::arg("mode", st.st_mode & 0777),
                           fmt::arg("me", me), fmt::arg("what", what));
    }
    std::string folder_denied(const std::string& dir, const struct stat& st, std::string_view what) const {
        return fmt::format(fmt::runtime(kMsgFolderDenied), fmt::arg("db", shown), fmt::arg("dir", dir),
                           fmt::arg("owner", files::describe_user(st.st_uid)), fmt::arg("mode", st.st_mode & 0777),
                           fmt::arg("me", me), fmt::arg("what", what));
    }
    std::string no_search() const {
        return fmt::format(fmt::runtime(kMsgNoSearch), fmt::arg("db", shown), fmt::arg("me", me));
    }
};

// A missing database file: SQLite makes it in its folder (shown as the
// user named it).
std::optional<std::string> explain_missing(const std::string& path, const Words& words) {
    const std::string dir = folder_of(path);
    const std::string shown = folder_of(words.shown);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno == EACCES) return words.no_search();
        if (errno != ENOENT) return std::nullopt;
        return fmt::format(fmt::runtime(kMsgNoFolder), fmt::arg("db", words.shown), fmt::arg("dir", shown));
    }
    // Adding an entry to a folder takes both write and search permission on it.
    if (S_ISDIR(st.st_mode) && !may(dir, W_OK | X_OK)) return words.folder_denied(shown, st, kMakesFile);
    return std::nullopt;
}

// A database file this process may read and write: its log and index, which
// SQLite opens or makes beside the file a link names.
std::optional<std::string> explain_companions(const std::string& path, const Words& words) {
    char resolved[PATH_MAX];
    // With a link /a/m.db to /b/r.db, the names checked are /b/r.db-wal and /b/r.db-shm.
    const std::string base = ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
    bool missing = false;
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string companion = base + suffix;
        struct stat st {};
        if (::lstat(companion.c_str(), &st) != 0) {
            missing = true;
            continue;
        }
        // faccessat follows a symbolic link but lstat does not, so for a link the owner and mode
        // shown could belong to a different file than the one tested.
        if (!S_ISREG(st.st_mode)) continue;
        if (!may(companion, R_OK)) return words.file_denied(companion, st, kCannotRead);
        if (!may(companion, W_OK)) return words.file_denied(companion, st, kCannotWrite);
    }
    const std::string dir = folder_of(base);
    struct stat st {};
    // A folder closed to writing matters only while a companion still has to be made; stat runs
    // first to give the message its owner and mode.
    if (missing && ::stat(dir.c_str(), &st) == 0 && !may(dir, W_OK | X_OK)) {
        return words.folder_denied(dir, st, kMakesLog);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> explain_open_failure(const std::string& path, const std::string& shown) {
    const Words words{shown};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == EACCES) return words.no_search();
        if (errno != ENOENT) return std::nullopt;
        return explain_missing(path, words);
    }
    if (S_ISDIR(st.st_mode)) return fmt::format(fmt::runtime(kMsgIsDirectory), fmt::arg("db", shown));
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // Reading is tested first, so kCannotWrite is reached only for a file that can be read.
    if (!may(path, R_OK)) return words.file_denied("the file", st, kCannotRead);
    if (!may(path, W_OK)) return words.file_denied("the file", st, kCannotWrite);
    return explain_companions(path, words);
}

}  // namespace qv::sqlite

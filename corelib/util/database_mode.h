// The permissions of what this system makes beside a database from its
// content: its working files ("-feed", "-turn"), the files and directories
// of its state directory ("<db>.qv"), the files a replacement builds in,
// backups and copies of it.
//
// Such a file takes the database's permission bits, whatever the umask, as
// SQLite gives them to the "-wal"; and when this process runs as root, the
// database's owner and group, so that the database's own users may open it.
// A directory takes the same bits with the search bit added where a read
// bit is set (0600 -> 0700, 0640 -> 0750, 0644 -> 0755). So nothing makes
// the memory's texts readable to whom the database is not. What already
// exists keeps its own permissions (its user may have chosen them): only
// what this system makes is set.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "corelib/util/result.h"

namespace qv::files {

struct DatabaseMode {
    mode_t bits = 0600;  // the database's permission bits (st_mode & 0777)
    uid_t uid = 0;       // its owner and group, given only by root
    gid_t gid = 0;

    // The bits of a directory made beside the database: `bits` with the
    // search bit added where a read bit is set, and its owner's write bit,
    // so that this system can add files to what it made.
    mode_t dir_bits() const;
    // The same owner with bits 0600: a file that holds keys or tokens.
    DatabaseMode private_file() const;
};

// The mode of the database at `db` (links followed), or none when no file
// is there to read it from (the caller then makes what it makes as before).
std::optional<DatabaseMode> database_mode(const std::filesystem::path& db);

// Whether a file found beside a database may be used with it: the file's
// status `file` against the database's `db`.
//  - kFits: its owner may write the database (root; the database's owner;
//    a member of its group when the group may write it; anyone when others
//    may) and its permission bits grant nothing the database's do not;
//  - kOwner: its owner may not write the database (a file of this
//    process's own user is never refused so: it is its own);
//  - kWider: its bits grant what the database's do not.
// A file another user made first in a folder both may write (a sticky
// /tmp, a shared checkout) could read what is written into it or hold its
// locks: such a file is never taken. A group-shared memory (0660 in a
// setgid folder) fits for every member of its group.
enum class Beside { kFits, kOwner, kWider };
Beside fits_beside(const struct stat& file, const struct stat& db);

// Whether the user `uid` may write a file of status `db` (above).
bool may_write(uid_t uid, const struct stat& db);

// A user as an error text names it: "nobody (uid 65534)", or "uid 4242"
// when the system knows no name for it.
std::string describe_user(uid_t uid);

// Gives the file open on `fd` the mode `like` (its bits, or its directory
// bits for a directory), and, when this process runs as root and
// `with_owner`, its owner and group. Best effort: a refusal leaves the file
// as it is (a file is made 0600 until then, so it is never wider).
void give_mode(int fd, const DatabaseMode& like, bool with_owner = true);

// give_mode for the regular file or directory at `path`, opened without
// following a link: anything else there (a link, a FIFO) is left as it is.
void give_mode_at(const std::filesystem::path& path, const DatabaseMode& like);

// Makes the new, empty regular file `path` with `like`'s mode from the
// start, never through a link and never over anything that has the name.
// Returns its descriptor, which the caller closes. Error: the system's
// text ("File exists" when the name is taken).
Result<int> make_file(const std::filesystem::path& path, const DatabaseMode& like);

// Creates `dir` and its missing parents. With `like`, each directory made
// here takes its directory mode (and, for root, its owner) from the start;
// without, the umask decides as for any directory. Directories that exist
// are left as they are. Error: the system's text (strerror).
Status make_directories(const std::filesystem::path& dir, const std::optional<DatabaseMode>& like);

}  // namespace qv::files

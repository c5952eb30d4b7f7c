// The working files this system keeps beside a database ("<db>-feed",
// "<db>-turn", a run's claimed files and their companions, lock files).
//
// A folder may be shared, synced or cloned with links planted in it, and a
// memory's path is a plain file name, so "news-feed" may well be another
// memory beside "news". Hence every such file is opened, made and removed
// here, and only here:
//  - opened without following a link (O_NOFOLLOW) and without waiting (a
//    FIFO's open never blocks), and used only when the open descriptor is a
//    regular file with a single name that this system made: it begins with
//    its kind's magic, or it is empty (then taken, its header written);
//  - used beside a database only when its owner may write that database
//    and its permissions grant nothing the database's do not
//    (database_mode.h): a file another user made first in a folder both may
//    write would read what is written into it, or hold its locks. Such a
//    file is never written, locked nor waited on. One of this process's
//    user's (or, for root, anyone's who may write the database) that grants
//    more is narrowed to the database's permissions and used;
//  - made with the database's permissions and, for root, its owner and
//    group, as SQLite makes the "-wal", whatever the umask: a private
//    memory's texts never sit in a file others may read;
//  - removed only while its path still names the very file opened, with
//    its header in place, never by name alone.
// Whatever else lies at the path (a link, dangling or not, a hard link,
// another memory, a FIFO, a directory, a file of other bytes) is left as
// it is, byte for byte, and the caller goes on as if there were no file.
//
// One window stays: between the check that a path names the file and the
// unlink, another file may be renamed over the name. The unlink then
// removes that name only (never data reached through a link).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::files {

// What a kind of working file holds, which decides what is taken as one.
enum class WorkingContent {
    kHeader,   // begins with the kind's magic (written when made or taken empty)
    kNothing,  // a lock file: only ever empty; a file with any byte is not one
    kClaimed,  // a run's file: whatever the run wrote; it is claimed by a lock (run_claim.h)
};

struct WorkingKind {
    WorkingContent content = WorkingContent::kHeader;
    // kHeader: the first bytes of every such file.
    std::string_view magic;
    // kHeader: a file of an earlier layout of this kind that this system
    // made without the magic, told by its content (at most `size` bytes at
    // `fd`): taken as one when opened for writing, the magic written over
    // its first bytes. Null: none.
    bool (*earlier_layout)(int fd, off_t size) = nullptr;
};

// The magics of the working files that sit beside every database.
inline constexpr std::string_view kFeedMagic{"QVFEED01", 8};
inline constexpr std::string_view kTurnMagic{"QVTURN01", 8};
inline constexpr WorkingKind kFeedFile{WorkingContent::kHeader, kFeedMagic};
inline constexpr WorkingKind kTurnFile{WorkingContent::kHeader, kTurnMagic};
inline constexpr WorkingKind kLockFile{WorkingContent::kNothing, {}};
inline constexpr WorkingKind kRunFile{WorkingContent::kClaimed, {}};

// Why a path gave no working file.
enum class WorkingRefusal {
    kNone,        // opened
    kMissing,     // nothing there (or, opened for reading, an empty file yet to get its header)
    kLink,        // a symbolic link, dangling or not
    kNotRegular,  // a directory, FIFO, socket or device
    kOtherNames,  // a regular file with more than one name (a hard link)
    kForeign,     // a regular file this system did not make: other bytes
    kOwner,       // a regular file whose owner may not write the database (owner())
    kWider,       // a regular file that grants more than the database, and this process may not narrow it
    kFailed,      // the system refused the open, the make or a read (errno())
};

// The words of a refusal in an error text: "is a symbolic link",
// "is not a regular file", "has other names", "holds bytes this system did
// not write", "is missing", "belongs to a user who may not write the
// database", "grants more than the database's permissions"; kFailed: the
// system's text for `err`.
std::string describe(WorkingRefusal why, int err);

enum class WorkingAccess {
    kRead,         // read only; a missing or empty file gives none
    kWrite,        // read and write; a missing file gives none
    kWriteOrMake,  // read and write; a missing file is made
};

// An open working file (or the refusal), closed when it goes. Move-only.
class WorkingFile {
public:
    WorkingFile() = default;
    WorkingFile(WorkingFile&& other) noexcept;
    WorkingFile& operator=(WorkingFile&& other) noexcept;
    WorkingFile(const WorkingFile&) = delete;
    WorkingFile& operator=(const WorkingFile&) = delete;
    ~WorkingFile();

    // Opens the working file of `kind` at `path` as above. `db`: the
    // database it belongs to (or, for a lock file, the file it guards),
    // whose permissions (and owner, for root) a file made here takes, and
    // against which a file found is judged; empty or missing: none, the
    // file is made 0600 and any owner's is used. A file of this kind found
    // with permissions other than the database's gets them when this
    // process may set them (one made before they were kept). `header`:
    // what a file made or taken empty here begins with (the kind's magic
    // followed by the caller's bytes; empty: the magic alone).
    static WorkingFile open(const std::filesystem::path& path, const std::filesystem::path& db, const WorkingKind& kind,
                            WorkingAccess access, std::string_view header = {});

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Whether this open made the file or took it empty (its header just written).
    bool made() const { return made_; }
    WorkingRefusal refusal() const { return refusal_; }
    int error() const { return errno_; }
    // The owner of the file refused as kOwner or kWider.
    uid_t owner() const { return owner_; }
    // describe(), with the owner named for kOwner: "belongs to nobody
    // (uid 65534), who may not write {db}" (`db`: how the database or the
    // guarded file is named; "the database" when empty).
    std::string describe_refusal(std::string_view db = {}) const;
    // Gives up the descriptor to the caller, who closes it.
    int release();
    void close();

private:
    WorkingFile(int fd, bool made) : fd_(fd), made_(made) {}
    explicit WorkingFile(WorkingRefusal why, int err = 0) : refusal_(why), errno_(err) {}
    static WorkingFile refused_for_owner(WorkingRefusal why, uid_t owner);

    int fd_ = -1;
    bool made_ = false;
    WorkingRefusal refusal_ = WorkingRefusal::kMissing;
    int errno_ = 0;
    uid_t owner_ = 0;
};

// Whether `path` names the file open on `fd` (same device and inode) and
// that file is still a regular file with a single name. `st` receives the
// file's status when it is.
bool names_working_file(const std::filesystem::path& path, int fd, struct stat* st = nullptr);

// Removes `path` when it names the working file of `kind` open on `fd`, its
// header (kHeader) still in place. True when removed.
bool remove_working_file(const std::filesystem::path& path, int fd, const WorkingKind& kind);
// The same for a working file this process does not hold open: it is
// opened (for reading) as WorkingFile::open does beside the database `db`,
// and removed when taken (never another user's file, above).
bool remove_working_file(const std::filesystem::path& path, const std::filesystem::path& db, const WorkingKind& kind);
// The same beside the database whose "-feed" or "-turn" `path` names (the
// path without that suffix); any other path is judged beside no database.
bool remove_working_file(const std::filesystem::path& path, const WorkingKind& kind);

// Sets (F_WRLCK, F_RDLCK) or clears (F_UNLCK) a lock of the open file
// description on byte `at` of `fd`, which the kernel lets go when that
// description closes or its holder dies; waits for it when `wait`. False
// when refused (errno EAGAIN or EACCES: another description holds it).
bool lock_byte(int fd, short type, off_t at, bool wait);

// Removes the companions of the database file `db`: SQLite's ("-wal",
// "-shm", "-journal") by name (an unlink never reaches through a link), and
// its "-turn" and "-feed" only when they are this system's (above). Best effort.
void remove_companions(const std::filesystem::path& db);

}  // namespace qv::files

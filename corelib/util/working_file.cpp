#include "corelib/util/working_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "corelib/util/database_files.h"
#include "corelib/util/database_mode.h"
#include "corelib/util/files.h"
#include "corelib/util/os_error.h"

namespace qv::files {

namespace fs = std::filesystem;

namespace {

// The byte locked while an empty file is taken (its header written) or an
// earlier layout's magic is written: far from every byte a working file's
// users lock (the turn file's bytes 0, 1 and tickets from 4 GiB, a claim's
// byte at 2^62, the feed's mark of an in-place run at 2^60).
constexpr off_t kTakeByte = off_t{1} << 61;
// Opens tried when the path changes between the look and the open.
constexpr int kOpenTries = 8;
// O_NONBLOCK keeps the open of a FIFO swapped in after the look from
// waiting for a writer; it changes nothing for the regular file kept.
constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

bool has_magic(int fd, off_t size, std::string_view magic) {
    if (size < static_cast<off_t>(magic.size())) return false;
    std::string head(magic.size(), '\0');
    return read_at(fd, head.data(), head.size(), 0) == 0 && head == magic;
}

// The status of the database `db` (links followed), when there is one to
// judge a file found beside it against.
std::optional<struct stat> database_status(const fs::path& db) {
    struct stat st {};
    if (db.empty() || ::stat(db.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// Whether the regular file of status `file` may be used beside the database
// of status `db` (none: any file may): kOwner and kWider refuse it. A file
// that grants more is used when this process may narrow it (its own user's,
// or anyone's for root): `*narrow` is then set.
WorkingRefusal judge_beside(const struct stat& file, const std::optional<struct stat>& db, bool* narrow) {
    if (!db) return WorkingRefusal::kNone;
    switch (fits_beside(file, *db)) {
        case Beside::kFits: return WorkingRefusal::kNone;
        case Beside::kOwner: return WorkingRefusal::kOwner;
        case Beside::kWider: break;
    }
    const uid_t me = ::geteuid();
    if (me != 0 && me != file.st_uid) return WorkingRefusal::kWider;
    *narrow = true;
    return WorkingRefusal::kNone;
}

// Gives the file open on `fd` the database's permissions, and, when this
// open made or took it and runs as root, its owner and group (so that the
// database's other users may open it), as SQLite does for the "-wal".
// Without a database the file keeps what it has (0600 when made).
void take_database_mode(int fd, const fs::path& db, bool made) {
    if (const auto like = database_mode(db)) give_mode(fd, *like, made);
}

// Whether the regular file open on `fd` is one of `kind`'s with its header,
// taking it when it is empty or of the kind's earlier layout and `write`
// allows. `*made`: its header was written here.
WorkingRefusal check_header(int fd, off_t size, const WorkingKind& kind, bool write, std::string_view header,
                            bool* made) {
    if (has_magic(fd, size, kind.magic)) return WorkingRefusal::kNone;
    if (!write) return size == 0 ? WorkingRefusal::kMissing : WorkingRefusal::kForeign;
    if (size != 0 && kind.earlier_layout == nullptr) return WorkingRefusal::kForeign;
    // Under the take lock, so that of two processes that found it empty
    // only the first writes a header, and the other reads it.
    if (!lock_byte(fd, F_WRLCK, kTakeByte, true)) return WorkingRefusal::kFailed;
    struct stat now {};
    WorkingRefusal why = WorkingRefusal::kForeign;
    if (::fstat(fd, &now) != 0) {
        why = WorkingRefusal::kFailed;
    } else if (now.st_size == 0) {
        why = write_at(fd, header.data(), header.size(), 0) == 0 ? WorkingRefusal::kNone : WorkingRefusal::kFailed;
        *made = why == WorkingRefusal::kNone;
    } else if (has_magic(fd, now.st_size, kind.magic)) {
        why = WorkingRefusal::kNone;
    } else if (kind.earlier_layout != nullptr && kind.earlier_layout(fd, now.st_size)) {
        why = write_at(fd, kind.magic.data(), kind.magic.size(), 0) == 0 ? WorkingRefusal::kNone
                                                                         : WorkingRefusal::kFailed;
    }
    (void)lock_byte(fd, F_UNLCK, kTakeByte, false);
    return why;
}

}  // namespace

bool lock_byte(int fd, short type, off_t at, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

std::string describe(WorkingRefusal why, int err) {
    switch (why) {
        case WorkingRefusal::kNone: return "is a working file";
        case WorkingRefusal::kMissing: return "is missing";
        case WorkingRefusal::kLink: return "is a symbolic link";
        case WorkingRefusal::kNotRegular: return "is not a regular file";
        case WorkingRefusal::kOtherNames: return "has other names";
        case WorkingRefusal::kForeign: return "holds bytes this system did not write";
        case WorkingRefusal::kOwner: return "belongs to a user who may not write the database";
        case WorkingRefusal::kWider: return "grants more than the database's permissions";
        case WorkingRefusal::kFailed: break;
    }
    return os_error_text(err);
}

std::string WorkingFile::describe_refusal(std::string_view db) const {
    if (refusal_ == WorkingRefusal::kOwner) {
        return "belongs to " + describe_user(owner_) + ", who may not write " +
               (db.empty() ? std::string("the database") : std::string(db));
    }
    return describe(refusal_, errno_);
}

WorkingFile WorkingFile::refused_for_owner(WorkingRefusal why, uid_t owner) {
    WorkingFile f(why);
    f.owner_ = owner;
    return f;
}

WorkingFile::WorkingFile(WorkingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      made_(other.made_),
      refusal_(other.refusal_),
      errno_(other.errno_),
      owner_(other.owner_) {}

WorkingFile& WorkingFile::operator=(WorkingFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        made_ = other.made_;
        refusal_ = other.refusal_;
        errno_ = other.errno_;
        owner_ = other.owner_;
    }
    return *this;
}

WorkingFile::~WorkingFile() { close(); }

int WorkingFile::release() { return std::exchange(fd_, -1); }

void WorkingFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

WorkingFile WorkingFile::open(const fs::path& path, const fs::path& db, const WorkingKind& kind, WorkingAccess access,
                              std::string_view header) {
    const bool write = access != WorkingAccess::kRead;
    if (header.empty()) header = kind.magic;
    // Read once: a file found is judged against the database as it is now.
    const std::optional<struct stat> beside = database_status(db);
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        // A look before the open, so that a FIFO or a device is never opened.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return WorkingFile(WorkingRefusal::kFailed, errno);
            if (access != WorkingAccess::kWriteOrMake) return WorkingFile(WorkingRefusal::kMissing);
            // 0600 until it has the database's permissions: never readable
            // by others meanwhile, whatever the umask.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0600);
            if (fd < 0 && errno == EEXIST) continue;  // made (or planted) meanwhile: look again
            if (fd < 0) return WorkingFile(WorkingRefusal::kFailed, errno);
            WorkingFile made(fd, true);
            take_database_mode(fd, db, true);
            if (kind.content != WorkingContent::kHeader) return made;
            // Under the take lock as an empty file is taken: another process
            // that opened it meanwhile reads the header, never writes its own.
            bool wrote = false;
            const WorkingRefusal why = check_header(fd, 0, kind, true, header, &wrote);
            if (why == WorkingRefusal::kNone) return made;
            const int err = errno;
            if (why == WorkingRefusal::kFailed && names_working_file(path, fd)) ::unlink(path.c_str());
            return WorkingFile(why, err);
        }
        if (S_ISLNK(st.st_mode)) return WorkingFile(WorkingRefusal::kLink);
        if (!S_ISREG(st.st_mode)) return WorkingFile(WorkingRefusal::kNotRegular);
        if (st.st_nlink != 1) return WorkingFile(WorkingRefusal::kOtherNames);
        // Another user's file is not even opened (nor, then, locked below).
        bool narrow = false;
        if (const WorkingRefusal why = judge_beside(st, beside, &narrow); why != WorkingRefusal::kNone) {
            return refused_for_owner(why, st.st_uid);
        }
        if (kind.content == WorkingContent::kNothing && st.st_size != 0) return WorkingFile(WorkingRefusal::kForeign);
        const int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | kOpenFlags);
        if (fd < 0 && errno == ENOENT) continue;
        if (fd < 0) return WorkingFile(errno == ELOOP ? WorkingRefusal::kLink : WorkingRefusal::kFailed, errno);
        WorkingFile f(fd, false);
        // The file opened is what counts: the path may have changed since the look.
        struct stat held {};
        if (::fstat(fd, &held) != 0) return WorkingFile(WorkingRefusal::kFailed, errno);
        if (!S_ISREG(held.st_mode)) return WorkingFile(WorkingRefusal::kNotRegular);
        if (held.st_nlink != 1) return WorkingFile(WorkingRefusal::kOtherNames);
        // Judged again on what was opened: before any lock is asked for on
        // it, the take lock's blocking wait included.
        narrow = false;
        if (const WorkingRefusal why = judge_beside(held, beside, &narrow); why != WorkingRefusal::kNone) {
            return refused_for_owner(why, held.st_uid);
        }
        WorkingRefusal why = WorkingRefusal::kNone;
        switch (kind.content) {
            case WorkingContent::kClaimed: break;
            case WorkingContent::kNothing:
                if (held.st_size != 0) why = WorkingRefusal::kForeign;
                break;
            case WorkingContent::kHeader: why = check_header(fd, held.st_size, kind, write, header, &f.made_); break;
        }
        if (why != WorkingRefusal::kNone) return WorkingFile(why, why == WorkingRefusal::kFailed ? errno : 0);
        if (write || narrow) take_database_mode(fd, db, f.made_);
        return f;
    }
    return WorkingFile(WorkingRefusal::kFailed, EAGAIN);
}

bool names_working_file(const fs::path& path, int fd, struct stat* st) {
    struct stat named {};
    struct stat held {};
    if (fd < 0 || ::lstat(path.c_str(), &named) != 0 || ::fstat(fd, &held) != 0) return false;
    if (!S_ISREG(named.st_mode) || named.st_dev != held.st_dev || named.st_ino != held.st_ino || held.st_nlink != 1) {
        return false;
    }
    if (st != nullptr) *st = held;
    return true;
}

bool remove_working_file(const fs::path& path, int fd, const WorkingKind& kind) {
    struct stat held {};
    if (!names_working_file(path, fd, &held)) return false;
    if (kind.content == WorkingContent::kHeader && !has_magic(fd, held.st_size, kind.magic)) return false;
    return ::unlink(path.c_str()) == 0;
}

bool remove_working_file(const fs::path& path, const fs::path& db, const WorkingKind& kind) {
    const WorkingFile f = WorkingFile::open(path, db, kind, WorkingAccess::kRead);
    return f.is_open() && remove_working_file(path, f.fd(), kind);
}

bool remove_working_file(const fs::path& path, const WorkingKind& kind) {
    const std::string& name = path.native();
    for (std::string_view suffix : {kFeedSuffix, kTurnSuffix}) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            return remove_working_file(path, fs::path(name.substr(0, name.size() - suffix.size())), kind);
        }
    }
    return remove_working_file(path, fs::path(), kind);
}

void remove_companions(const fs::path& db) {
    for (std::string_view suffix : kCompanionSuffixes) {
        std::string companion = db.string();
        companion.append(suffix);
        if (suffix == kTurnSuffix) {
            remove_working_file(companion, db, kTurnFile);
        } else if (suffix == kFeedSuffix) {
            remove_working_file(companion, db, kFeedFile);
        } else {
            ::unlink(companion.c_str());
        }
    }
}

}  // namespace qv::files

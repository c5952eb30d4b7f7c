#include "corelib/util/run_claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <compare>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "corelib/util/claimed_names.h"
#include "corelib/util/database_files.h"
#include "corelib/util/database_mode.h"
#include "corelib/util/mutex.h"
#include "corelib/util/os_error.h"
#include "corelib/util/working_file.h"

namespace qv::files {

namespace fs = std::filesystem;

namespace {

// The byte a claim locks: far past every byte SQLite locks (from 1 GiB up
// to half a KiB above) and past the end of any real file. A lock of the
// open file description conflicts with SQLite's classic locks even inside
// one process, so it must never overlap them.
constexpr off_t kClaimByte = off_t{1} << 62;

// Names tried for one run file before giving up: the first is the usual
// one, the others serve runs of other PID namespaces that share the pid.
constexpr int kNamesPerRun = 64;
// Claims of one name tried before giving up, when a sweep keeps removing it.
constexpr int kTriesPerName = 16;

// Why a file at a run file's name is not taken.
constexpr std::string_view kOwnedByAnother = "{} belongs to {}, who may not write {}";
constexpr std::string_view kWiderThanDatabase = "{} has mode {:04o}, wider than {}'s {:04o}";
constexpr std::string_view kLeftBeside = "{} could not be removed";
// When every name of a run is refused: the first refusal, and what to do.
constexpr std::string_view kNoFreeName = "{}; remove it";

Error os_error(int err) { return Error(std::strerror(err)); }

// Takes the claim on `fd` without waiting. False (errno EAGAIN or EACCES)
// when another open file description holds it.
bool lock_claim(int fd) { return lock_byte(fd, F_WRLCK, kClaimByte, false); }

struct FileId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const FileId&) const = default;
};

// The files this process claims. Guarded by claims_mu, which every claim,
// release and sweep of a run file holds for its whole sequence of opening,
// locking and removing, so that a sweep never opens a file of this
// process's own runs (its close would drop SQLite's locks on it).
Mutex claims_mu;
// Never destroyed: a detached worker may still hold a claim at exit.
std::set<FileId>* const claimed PT_GUARDED_BY(claims_mu) = new std::set<FileId>();

bool claimed_here(const struct stat& st) EXCLUSIVE_LOCKS_REQUIRED(claims_mu) {
    return claimed->count(FileId{st.st_dev, st.st_ino}) > 0;
}

// Whether `path` names the regular file open on `fd`.
bool names_file(int fd, const fs::path& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

enum class Claimed { kYes, kHeld, kUnusable, kFailed };

// Whom a run's files answer to: the status of the database `like` names,
// or, while it has no file (a clone's), that of a private file of this
// process's user, as the run makes its files then. None when no database
// is named: only what a run never makes is then passed over.
std::optional<struct stat> answering_to(const fs::path& like) {
    if (like.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(like.c_str(), &st) == 0) return st;
    st = {};
    st.st_uid = ::geteuid();
    st.st_gid = ::getegid();
    st.st_mode = S_IFREG | 0600;
    return st;
}

// Why the file of status `file` at `path` is not one a run may take beside
// the database `db` (named `like`): files::fits_beside's rule. Empty when
// it fits.
std::string not_fitting(const fs::path& path, const struct stat& file, const struct stat& db, const fs::path& like) {
    switch (fits_beside(file, db)) {
        case Beside::kFits: return {};
        case Beside::kOwner:
            return fmt::format(fmt::runtime(kOwnedByAnother), path.string(), describe_user(file.st_uid), like.string());
        case Beside::kWider:
            return fmt::format(fmt::runtime(kWiderThanDatabase), path.string(), file.st_mode & 0777, like.string(),
                               db.st_mode & 0777);
    }
    return {};
}

// Claims `path` for this process; `fd` receives the descriptor. A missing
// name is made here, new (O_CREAT | O_EXCL), with the permissions of the
// database `like` (0600 without one). A file that lies there is taken only
// when a run may have made it: a regular file with a single name that, when
// `like` names a database, fits beside it (files::fits_beside), judged
// before it is opened and again on what was opened; only once claimed is it
// given the database's bits. kHeld: a live run, this process's included,
// holds it. kUnusable: anything else lies there (a link, a hard link, a
// FIFO, a directory, a file another user made or one wider than the
// database, one this user may not open), left as it is; `refused` says what.
// The name may change hands between the look and the open: what was opened
// is what is judged, and it is never written before then.
Claimed claim_at(const fs::path& path, int& fd, int& err, std::string& refused, const fs::path& like = {})
    EXCLUSIVE_LOCKS_REQUIRED(claims_mu) {
    const std::optional<struct stat> db = answering_to(like);
    const DatabaseMode made_like =
        db ? DatabaseMode{db->st_mode & 0777, db->st_uid, db->st_gid} : DatabaseMode{0600, ::geteuid(), ::getegid()};
    for (int attempt = 0; attempt < kTriesPerName; ++attempt) {
        struct stat st {};
        bool made = false;
        if (::lstat(path.c_str(), &st) == 0) {
            if (claimed_here(st)) return Claimed::kHeld;
            // Judged before it is opened, and again once open: a file this
            // user may not open is passed over all the same.
            if (db && S_ISREG(st.st_mode)) {
                refused = not_fitting(path, st, *db, like);
                if (!refused.empty()) return Claimed::kUnusable;
            }
            // Opened without its permissions changed: it is not taken yet.
            WorkingFile opened = WorkingFile::open(path, {}, kRunFile, WorkingAccess::kWrite);
            if (!opened.is_open()) {
                if (opened.refusal() == WorkingRefusal::kMissing) continue;  // removed meanwhile
                err = opened.error();
                const bool denied = err == EACCES || err == EPERM;
                if (opened.refusal() == WorkingRefusal::kFailed && !denied) return Claimed::kFailed;
                refused = path.string() + (denied ? ": " : " ") + describe(opened.refusal(), err);
                return Claimed::kUnusable;
            }
            fd = opened.release();
            struct stat held {};
            if (db && ::fstat(fd, &held) == 0) refused = not_fitting(path, held, *db, like);
            if (!refused.empty()) {
                ::close(fd);
                fd = -1;
                return Claimed::kUnusable;
            }
        } else if (errno == ENOENT) {
            // This run's own, new file: 0600 until it has the database's mode.
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST) continue;  // made (or planted) meanwhile: look again
            if (fd < 0) {
                err = errno;
                return Claimed::kFailed;
            }
            give_mode(fd, made_like);
            made = true;
        } else {
            err = errno;
            return Claimed::kFailed;
        }
        if (!lock_claim(fd)) {
            err = errno;
            ::close(fd);
            fd = -1;
            if (err == EAGAIN || err == EACCES) return Claimed::kHeld;
            return Claimed::kFailed;
        }
        // A sweep took the name between the open and the lock: the file is
        // gone, or another one has the name. Claim again.
        if (names_file(fd, path) && ::fstat(fd, &st) == 0) {
            claimed->insert(FileId{st.st_dev, st.st_ino});
            // A dead run's file, narrower than the database, is given its
            // bits as one made now (never wider: it fits).
            if (!made && db) give_mode(fd, made_like, false);
            return Claimed::kYes;
        }
        ::close(fd);
        fd = -1;
    }
    err = EAGAIN;
    return Claimed::kFailed;
}

// Gives back the claim on `fd`, a file this process claimed at `path` and
// holds nothing of yet, removing it while the name names it.
void give_back(const fs::path& path, int fd) EXCLUSIVE_LOCKS_REQUIRED(claims_mu) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) claimed->erase(FileId{st.st_dev, st.st_ino});
    if (names_file(fd, path)) ::unlink(path.c_str());
    ::close(fd);
}

// What still lies at the names of the companions of `path` once they were
// removed (files::remove_companions): SQLite would take a "-wal" or
// "-journal" there as the file's own, and another user's would read what
// the run writes. Empty when none does.
std::string companion_left(const fs::path& path, const std::optional<struct stat>& db, const fs::path& like) {
    for (std::string_view suffix : kCompanionSuffixes) {
        const fs::path companion = path.string() + std::string(suffix);
        struct stat st {};
        if (::lstat(companion.c_str(), &st) != 0) continue;
        std::string why = db && S_ISREG(st.st_mode) ? not_fitting(companion, st, *db, like) : std::string();
        if (why.empty()) why = fmt::format(fmt::runtime(kLeftBeside), companion.string());
        return why;
    }
    return {};
}

// Removes `path` unless a run claims it; with `companions`, its companions
// too, even when the file itself is gone (the claim of a missing name is
// taken by making it for the moment of the removal).
void remove_unless_claimed(const fs::path& path, bool companions) {
    MutexLock lock(claims_mu);
    struct stat st {};
    int fd = -1;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || claimed_here(st)) return;
        fd = WorkingFile::open(path, {}, kRunFile, WorkingAccess::kWrite).release();
    } else if (errno == ENOENT && companions) {
        fd = WorkingFile::open(path, {}, kRunFile, WorkingAccess::kWriteOrMake).release();
    }
    if (fd < 0) return;
    if (lock_claim(fd) && names_file(fd, path)) {
        if (companions) remove_companions(path);
        ::unlink(path.c_str());
    }
    ::close(fd);
}

// The companions a run left at `path` once its file went from there
// (removed, or another file put in its place): the run's connections made
// them, and with its file moved SQLite leaves them at its last close.
// Removed unless a run claims the file now there, which stays as it is; a
// missing name is taken for the moment of the removal. A file another path
// also names is none of the run's, and nothing is removed beside it.
void remove_left_companions(const fs::path& path) EXCLUSIVE_LOCKS_REQUIRED(claims_mu) {
    struct stat st {};
    // Most often there is none: a backup that took its name left nothing.
    bool any = false;
    for (std::string_view suffix : kCompanionSuffixes) {
        any = any || ::lstat((path.string() + std::string(suffix)).c_str(), &st) == 0;
    }
    if (!any) return;
    int fd = -1;
    bool made = false;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            remove_companions(path);
            return;
        }
        if (st.st_nlink != 1 || claimed_here(st)) return;
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } else if (errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        made = true;
    }
    if (fd < 0) return;
    if (lock_claim(fd) && names_file(fd, path)) {
        remove_companions(path);
        if (made) ::unlink(path.c_str());
    }
    ::close(fd);
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Whether `rest`, what follows ".{name}-" in a run file's name, is a pid
// and an optional ".{n}".
bool run_suffix(std::string_view rest) {
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return all_digits(rest);
    return all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1));
}

}  // namespace

RunClaim::RunClaim(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) note_claimed_name(path_, st.st_dev, st.st_ino);
}

RunClaim::~RunClaim() {
    MutexLock lock(claims_mu);
    if (names_file(fd_, path_)) {
        remove_companions(path_);
        ::unlink(path_.c_str());
    } else {
        remove_left_companions(path_);
    }
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
        forget_claimed_name(st.st_dev, st.st_ino);
        claimed->erase(FileId{st.st_dev, st.st_ino});
    }
    ::close(fd_);
}

bool RunClaim::names_claimed_file() const { return names_file(fd_, path_); }

Result<std::unique_ptr<RunClaim>> claim_run_file(const fs::path& dir, std::string_view name, const fs::path& like) {
    MutexLock lock(claims_mu);
    const std::optional<struct stat> db = answering_to(like);
    // The first name passed over, and why: the error when no name is free.
    std::string first_refused;
    for (int n = 0; n < kNamesPerRun; ++n) {
        const std::string file =
            n == 0 ? fmt::format(".{}-{}", name, ::getpid()) : fmt::format(".{}-{}.{}", name, ::getpid(), n);
        const fs::path path = dir / file;
        int fd = -1;
        int err = 0;
        std::string refused;
        switch (claim_at(path, fd, err, refused, like)) {
            case Claimed::kHeld: continue;
            case Claimed::kUnusable:
                if (first_refused.empty()) first_refused = std::move(refused);
                continue;
            case Claimed::kFailed: return os_error(err);
            case Claimed::kYes: break;
        }
        // What a dead run left under the name is no part of this run; what
        // cannot be removed from beside it (another user's, in a sticky
        // folder) would be, and the name is given back.
        remove_companions(path);
        if (std::string left = companion_left(path, db, like); !left.empty()) {
            give_back(path, fd);
            if (first_refused.empty()) first_refused = std::move(left);
            continue;
        }
        if (::ftruncate(fd, 0) != 0) {
            err = errno;
            give_back(path, fd);
            return os_error(err);
        }
        return std::make_unique<RunClaim>(path, fd);
    }
    if (!first_refused.empty()) return Error(fmt::format(fmt::runtime(kNoFreeName), first_refused));
    return os_error(EEXIST);
}

Result<std::unique_ptr<RunClaim>> claim_file(const fs::path& path) {
    MutexLock lock(claims_mu);
    int fd = -1;
    int err = 0;
    std::string refused;
    switch (claim_at(path, fd, err, refused)) {
        case Claimed::kHeld: return os_error(EEXIST);
        case Claimed::kUnusable: return Error(refused);
        case Claimed::kFailed: return os_error(err);
        case Claimed::kYes: break;
    }
    return std::make_unique<RunClaim>(path, fd);
}

bool claim_new_file(int fd, const fs::path& path) { return lock_claim(fd) && names_file(fd, path); }

void remove_unclaimed_run_files(const fs::path& dir, const std::vector<std::string>& names) {
    std::set<std::string> bases;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string file = it->path().filename().string();
        for (std::string_view c : kCompanionSuffixes) {
            if (std::string_view(file).ends_with(c)) {
                file.resize(file.size() - c.size());
                break;
            }
        }
        for (const std::string& name : names) {
            const std::string prefix = "." + name + "-";
            if (file.starts_with(prefix) && run_suffix(std::string_view(file).substr(prefix.size()))) {
                bases.insert(file);
                break;
            }
        }
    }
    for (const std::string& base : bases) remove_unless_claimed(dir / base, true);
}

void remove_if_unclaimed(const fs::path& path) { remove_unless_claimed(path, false); }

}  // namespace qv::files

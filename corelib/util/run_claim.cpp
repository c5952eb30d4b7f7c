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
#include "corelib/util/mutex.h"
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

// Claims `path` (made with the permissions of the database `like` when
// missing, 0600 without one) for this process; `fd` receives the
// descriptor. kHeld: a live run, this process's included, holds it.
// kUnusable: something a run never makes lies there (a link, a hard link,
// a FIFO, a directory), left as it is; `why` says what.
Claimed claim_at(const fs::path& path, int& fd, int& err, WorkingRefusal* why = nullptr, const fs::path& like = {})
    EXCLUSIVE_LOCKS_REQUIRED(claims_mu) {
    for (int attempt = 0; attempt < kTriesPerName; ++attempt) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && claimed_here(st)) return Claimed::kHeld;
        WorkingFile opened = WorkingFile::open(path, like, kRunFile, WorkingAccess::kWriteOrMake);
        if (!opened.is_open()) {
            err = opened.error();
            if (why != nullptr) *why = opened.refusal();
            return opened.refusal() == WorkingRefusal::kFailed ? Claimed::kFailed : Claimed::kUnusable;
        }
        fd = opened.release();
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
            return Claimed::kYes;
        }
        ::close(fd);
        fd = -1;
    }
    err = EAGAIN;
    return Claimed::kFailed;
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
    for (int n = 0; n < kNamesPerRun; ++n) {
        const std::string file =
            n == 0 ? fmt::format(".{}-{}", name, ::getpid()) : fmt::format(".{}-{}.{}", name, ::getpid(), n);
        const fs::path path = dir / file;
        int fd = -1;
        int err = 0;
        switch (claim_at(path, fd, err, nullptr, like)) {
            case Claimed::kHeld:
            case Claimed::kUnusable: continue;
            case Claimed::kFailed: return os_error(err);
            case Claimed::kYes: break;
        }
        // What a dead run left under the name is no part of this run.
        remove_companions(path);
        if (::ftruncate(fd, 0) != 0) {
            err = errno;
            ::unlink(path.c_str());
            struct stat st {};
            if (::fstat(fd, &st) == 0) claimed->erase(FileId{st.st_dev, st.st_ino});
            ::close(fd);
            return os_error(err);
        }
        return std::make_unique<RunClaim>(path, fd);
    }
    return os_error(EEXIST);
}

Result<std::unique_ptr<RunClaim>> claim_file(const fs::path& path) {
    MutexLock lock(claims_mu);
    int fd = -1;
    int err = 0;
    WorkingRefusal why = WorkingRefusal::kNone;
    switch (claim_at(path, fd, err, &why)) {
        case Claimed::kHeld: return os_error(EEXIST);
        case Claimed::kUnusable: return Error(fmt::format("{} {}", path.string(), describe(why, err)));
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

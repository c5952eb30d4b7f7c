#include "corelib/util/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "corelib/util/database_files.h"
#include "corelib/util/database_mode.h"
#include "corelib/util/mutex.h"
#include "corelib/util/run_claim.h"
#include "corelib/util/working_file.h"

namespace qv::files {

namespace fs = std::filesystem;

namespace {

Error os_error(int err) { return Error(std::strerror(err)); }

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

constexpr std::string_view kTempMark = ".tmp.";

// Writes a pipe, device or terminal where it is: a rename would put a
// regular file in its place and the reader would get nothing.
Status write_in_place(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    const bool written = write_all(fd, bytes);
    const int write_err = errno;
    const int closed = ::close(fd);
    if (!written) return os_error(write_err);
    if (closed != 0 && errno != EINTR) return os_error(errno);
    return Status::Ok();
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The number `s` writes in plain decimal digits (no sign, no blank), or -1
// when it is anything else or too large: a process id or a descriptor of a
// file's name.
int parse_id(std::string_view s) {
    int id = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
    return all_digits(s) && ec == std::errc() && end == s.data() + s.size() ? id : -1;
}

// Whether `name` is a temporary sibling's: "<name>.tmp.<pid>.<n>".
bool temp_name(std::string_view name) {
    const size_t mark = name.rfind(kTempMark);
    if (mark == std::string_view::npos || mark == 0) return false;
    std::string_view rest = name.substr(mark + kTempMark.size());
    const size_t dot = rest.find('.');
    return dot != std::string_view::npos && parse_id(rest.substr(0, dot)) > 0 && all_digits(rest.substr(dot + 1));
}

// Best effort: makes a change of the names in `dir` (a rename) durable.
void sync_dir(const fs::path& dir) {
    Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.fd >= 0) ::fsync(dfd.fd);
}

// Links in one chain before it counts as a loop (the kernel's own limit).
constexpr int kMaxLinks = 40;

// A directory with its links resolved; one that does not exist keeps its
// missing part as written (the write then fails on it).
fs::path resolved_dir(const fs::path& dir) {
    const fs::path d = dir.empty() ? fs::path(".") : dir;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(d, ec);
    if (!ec) return resolved;
    resolved = fs::absolute(d, ec);
    return ec ? d : resolved.lexically_normal();
}

// The descriptor `name` stands for when `dir` is the descriptor directory
// of this process or one of its threads, else -1.
int own_descriptor(const fs::path& dir, const fs::path& name) {
    const int fd = parse_id(name.string());
    if (fd < 0 || dir.filename() != "fd") return -1;
    const fs::path proc = fs::path("/proc") / std::to_string(::getpid());
    const fs::path owner = dir.parent_path();
    return owner == proc || owner.parent_path() == proc / "task" ? fd : -1;
}

// Writes through a descriptor the process already holds: its open file,
// offset and append mode are what the caller's redirection made.
Status write_descriptor(int fd, std::string_view bytes) {
    if (!write_all(fd, bytes)) return os_error(errno);
    return Status::Ok();
}

}  // namespace

Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

Result<WriteTarget> resolve_write_target(const fs::path& path) {
    fs::path at = path;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        const fs::path name = at.filename();
        if (name.empty() || name == "." || name == "..") return WriteTarget{resolved_dir(at)};
        const fs::path dir = resolved_dir(at.parent_path());
        const fs::path here = dir / name;
        // A descriptor's entry is a link whose text may name no file (a pipe,
        // a deleted file): it is not followed, the descriptor is the target.
        if (const int fd = own_descriptor(dir, name); fd >= 0) {
            std::error_code ec;
            const fs::path named = fs::read_symlink(here, ec);
            return WriteTarget{!ec && named.is_absolute() ? named : here, fd};
        }
        struct stat st {};
        if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return WriteTarget{here};
        std::error_code ec;
        const fs::path next = fs::read_symlink(here, ec);
        if (ec) return Error(ec.message());
        at = next.is_absolute() ? next : dir / next;
    }
    return os_error(ELOOP);
}

fs::path write_target(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return path;
    auto target = resolve_write_target(path);
    return target.ok() && target->descriptor < 0 ? target->path : path;
}

bool same_file_as_descriptor(const fs::path& path, int fd) {
    struct stat named {};
    struct stat held {};
    return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

namespace {

// replace_file, a new file taking `like`'s mode when given (replace_file_beside).
Status replace(const fs::path& path, std::string_view bytes, FileMode mode, Durability durability,
               const DatabaseMode* like) {
    static std::atomic<uint64_t> counter{0};
    // One lstat answers the common cases (no file yet, a regular file); only
    // a link needs its chain followed to what it names.
    struct stat existing {};
    bool known = ::lstat(path.c_str(), &existing) == 0;
    fs::path target = path;
    if (known && S_ISLNK(existing.st_mode)) {
        QV_TRY(resolved, resolve_write_target(path));
        if (resolved.descriptor >= 0) return write_descriptor(resolved.descriptor, bytes);
        target = std::move(resolved.path);
        known = ::stat(target.c_str(), &existing) == 0;
    }
    if (known && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode)) return write_in_place(target, bytes);
    // The kernel applies the umask to a new file's 0666; a private file, or
    // one that takes a database's mode, starts at 0600 so its bytes are
    // never readable by others.
    const mode_t create_mode = mode == FileMode::Private || like != nullptr ? 0600 : 0666;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        tmp = target.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
        fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (fd < 0 && errno != EEXIST) return os_error(errno);
        // Claimed for the write, so that another writer's sweep leaves it;
        // one that removed it before the claim costs a new name.
        if (fd >= 0 && !claim_new_file(fd, tmp)) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) return os_error(EEXIST);
    Fd guard(fd);
    auto fail = [&](int err) {
        ::unlink(tmp.c_str());
        return os_error(err);
    };
    const bool keep = mode == FileMode::KeepOrUmask && known && S_ISREG(existing.st_mode);
    if (like != nullptr) {
        // The owner the file had, or the database's (for root).
        DatabaseMode given = mode == FileMode::Private ? like->private_file() : *like;
        if (known && S_ISREG(existing.st_mode)) {
            given.uid = existing.st_uid;
            given.gid = existing.st_gid;
        }
        give_mode(fd, given);
    }
    if (keep) {
        if (::fchmod(fd, existing.st_mode & 07777) != 0) return fail(errno);
    }
    if (!write_all(fd, bytes)) return fail(errno);
    if (durability == Durability::Synced && ::fsync(fd) != 0) return fail(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
    if (durability == Durability::Synced) sync_dir(target.parent_path());
    return Status::Ok();
}

}  // namespace

Status replace_file(const fs::path& path, std::string_view bytes, FileMode mode, Durability durability) {
    return replace(path, bytes, mode, durability, nullptr);
}

Status replace_file_beside(const fs::path& path, std::string_view bytes, const DatabaseMode& like, FileMode mode) {
    return replace(path, bytes, mode, Durability::Synced, &like);
}

Status sync_filesystem(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return os_error(errno);
    if (::syncfs(fd.fd) != 0) return os_error(errno);
    return Status::Ok();
}

void remove_dead_temps(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (temp_name(it->path().filename().string())) remove_if_unclaimed(it->path());
    }
}

Status rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return os_error(errno);
        // A file system without that flag: a link never replaces what has
        // the name either (the whole file has two names for a moment).
        if (::link(from.c_str(), to.c_str()) != 0) return os_error(errno);
        ::unlink(from.c_str());
    }
    sync_dir(to.parent_path());
    return Status::Ok();
}

Status sync_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0 || ::fsync(fd.fd) != 0) return os_error(errno);
    return Status::Ok();
}

void remove_dead_temps_once(const fs::path& dir) {
    static Mutex mu;
    // Never destroyed: a detached worker may still write at exit.
    static auto* swept = new std::set<std::string>();
    {
        MutexLock lock(mu);
        if (!swept->insert(dir.lexically_normal().string()).second) return;
    }
    remove_dead_temps(dir);
}

Result<std::unique_ptr<FileLock>> lock_file(const fs::path& path, const fs::path& guarded) {
    WorkingFile opened = WorkingFile::open(path, guarded, kLockFile, WorkingAccess::kWriteOrMake);
    if (!opened.is_open()) {
        if (opened.refusal() == WorkingRefusal::kFailed) return os_error(opened.error());
        return Error(fmt::format("{} {}", path.string(), opened.describe_refusal(guarded.string())));
    }
    auto lock = std::make_unique<FileLock>(opened.release());
    while (::flock(lock->fd.fd, LOCK_EX) != 0) {
        if (errno != EINTR) return os_error(errno);
    }
    return lock;
}

namespace {

constexpr size_t kNoCap = SIZE_MAX;

// Reads an open file to its end into one buffer sized from its metadata
// (a spare byte shows the end without growing; a file that grew meanwhile
// doubles the buffer). A file over `max_bytes` is refused from its size when
// that is known, else once the spare byte is read, so the buffer never
// holds more than max_bytes + 1.
Result<std::string> read_all(const Fd& fd, size_t max_bytes = kNoCap) {
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return os_error(errno);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    const bool capped = max_bytes != kNoCap;
    auto too_large = [&] { return Error(fmt::format("file larger than {} bytes", max_bytes)); };
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
    std::string out;
    size_t size = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
    out.resize(capped ? std::min(size, max_bytes + 1) : size);
    size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (used > max_bytes) return too_large();
            out.resize(capped ? std::min(out.size() * 2, max_bytes + 1) : out.size() * 2);
        }
        const ssize_t n = ::read(fd.fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    if (used > max_bytes) return too_large();
    out.resize(used);
    return out;
}

}  // namespace

Result<std::string> read_file_capped(const fs::path& path, size_t max_bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return os_error(errno);
    return read_all(fd, max_bytes);
}

Result<std::string> read_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return os_error(errno);
    return read_all(fd);
}

namespace {

// Why a file of this mode is not read as a regular file; nullptr for one.
const char* not_regular(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return std::strerror(EISDIR);
    if (S_ISFIFO(mode)) return "not a regular file (a FIFO)";
    if (S_ISCHR(mode)) return "not a regular file (a character device)";
    if (S_ISBLK(mode)) return "not a regular file (a block device)";
    if (S_ISSOCK(mode)) return "not a regular file (a socket)";
    return "not a regular file";
}

}  // namespace

Result<std::optional<std::string>> read_regular_file_if_present(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        return os_error(errno);
    }
    if (const char* why = not_regular(st.st_mode)) return Error(why);
    // O_NONBLOCK: a FIFO put in the file's place since the stat opens at
    // once rather than wait for a writer; it changes nothing for a regular
    // file. O_NOCTTY: a terminal put there never becomes ours.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        return os_error(errno);
    }
    if (::fstat(fd.fd, &st) != 0) return os_error(errno);
    if (const char* why = not_regular(st.st_mode)) return Error(why);
    QV_TRY(bytes, read_all(fd));
    return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        return os_error(errno);
    }
    QV_TRY(bytes, read_all(fd));
    return std::optional<std::string>(std::move(bytes));
}

int write_at(int fd, const void* data, size_t n, off_t at) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        if (w == 0) return EIO;
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return 0;
}

int read_at(int fd, void* data, size_t n, off_t at) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) return EIO;
        p += r;
        n -= static_cast<size_t>(r);
        at += r;
    }
    return 0;
}

}  // namespace qv::files

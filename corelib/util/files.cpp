#include "corelib/util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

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

}  // namespace

Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

fs::path write_target(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return path;
    fs::path resolved = fs::weakly_canonical(path, ec);
    return ec ? path : resolved;
}

Status replace_file(const fs::path& path, std::string_view bytes, FileMode mode) {
    static std::atomic<uint64_t> counter{0};
    const fs::path target = write_target(path);
    // The kernel applies the umask to a new file's 0666; a private file
    // starts at 0600 so its bytes are never readable by others.
    const mode_t create_mode = mode == FileMode::Private ? 0600 : 0666;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        tmp = target.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (fd < 0 && errno != EEXIST) return os_error(errno);
    }
    if (fd < 0) return os_error(EEXIST);
    Fd guard(fd);
    auto fail = [&](int err) {
        ::unlink(tmp.c_str());
        return os_error(err);
    };
    struct stat st {};
    if (mode == FileMode::KeepOrUmask && ::stat(target.c_str(), &st) == 0) {
        if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(errno);
    }
    if (!write_all(fd, bytes)) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
    // Best effort: make the rename itself durable.
    fs::path dir = target.parent_path();
    Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.fd >= 0) ::fsync(dfd.fd);
    return Status::Ok();
}

namespace {

// Reads an open file to its end into one buffer sized from its metadata
// (a spare byte shows the end without growing; a file that grew meanwhile
// doubles the buffer).
Result<std::string> read_all(const Fd& fd) {
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return os_error(errno);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    std::string out;
    out.resize(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536);
    size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd.fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    out.resize(used);
    return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return os_error(errno);
    return read_all(fd);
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

}  // namespace qv::files

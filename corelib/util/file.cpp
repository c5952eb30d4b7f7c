#include "corelib/util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qv::file {

namespace {

Error read_error(const std::filesystem::path& path, int err) {
    return Error(fmt::format("cannot read {}: {}", path.string(), std::strerror(err)));
}

// Closes the descriptor on every path out of read_bytes.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace

Result<std::string> read_bytes(const std::filesystem::path& path) {
    // The system would read the name only up to the NUL: another file.
    if (has_nul(path)) return read_error(path, ENOENT);
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return read_error(path, errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return read_error(path, errno);
    if (S_ISDIR(st.st_mode)) return read_error(path, EISDIR);
    // One spare byte past the reported size lets the end be seen without
    // growing; a file that grew meanwhile doubles the buffer.
    std::string out;
    out.resize(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536);
    size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(f.fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return read_error(path, errno);
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    out.resize(used);
    return out;
}

bool has_metadata(const std::filesystem::path& path) {
    struct stat st {};
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

}  // namespace qv::file

#include "cli/bench/report_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "corelib/util/text.h"

namespace qv::cli::bench {
namespace {

Error os_error(int err) { return Error(fmt::format("{} (os error {})", std::strerror(err), err)); }

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    std::string bytes;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return os_error(err);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!text::is_valid_utf8(bytes)) return Error("stream did not contain valid UTF-8");
    return bytes;
}

Status write_text_file(const std::filesystem::path& path, std::string_view text) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return os_error(errno != 0 ? errno : EIO);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return os_error(errno != 0 ? errno : EIO);
    return Status::Ok();
}

Status create_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return os_error(ec.value());
    return Status::Ok();
}

}  // namespace qv::cli::bench

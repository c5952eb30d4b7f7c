#include "corelib/util/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corelib/util/files.h"

namespace qv::random {

Result<std::string> secure_bytes(size_t n) {
    files::Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return Error(std::strerror(errno));
    std::string out(n, '\0');
    size_t used = 0;
    while (used < n) {
        const ssize_t got = ::read(fd.fd, out.data() + used, n - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error(std::strerror(errno));
        }
        if (got == 0) return Error("failed to fill whole buffer");
        used += static_cast<size_t>(got);
    }
    return out;
}

}  // namespace qv::random

/*
 * Turns SIGINT and SIGTERM into a byte on a non-blocking pipe, whose write end the handler finds
 * through g_write_fd. The constructor claims that global before installing handlers; the
 * destructor restores the former ones before clearing it.
 */
#include "cli/server/http/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace qv::server::http {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The write end the handler reaches; one StopSignals at a time.
std::atomic<int> g_write_fd{-1};
struct sigaction g_former[2];

extern "C" void on_stop_signal(int) {
    int saved = errno;  // the handler must leave errno as it found it
    int fd = g_write_fd.load();
    if (fd >= 0) {
        char c = 1;
        // A full pipe makes this write fail rather than block the handler, and the bytes already
        // in it keep the read end readable.
        [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
    }
    errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    int expected = -1;
    // Succeeds only while the slot holds -1, so a second live object drops its own pipe.
    if (!g_write_fd.compare_exchange_strong(expected, fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &sa, &g_former[i]);
    installed_ = true;
}

StopSignals::~StopSignals() {
    if (!installed_) return;
    for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &g_former[i], nullptr);
    g_write_fd.store(-1);
    ::close(read_fd_);
    ::close(write_fd_);
}

}  // namespace qv::server::http

// SIGINT and SIGTERM turned into a readable file descriptor for the life of
// one object, so a server can stop gracefully on them. The process's former
// handlers (the Python interpreter's, for instance) come back afterwards.
#pragma once

namespace qv::server::http {

class StopSignals {
public:
    // Installs the handlers; a failure leaves the signals as they were and
    // fd() at -1.
    StopSignals();
    ~StopSignals();  // restores the former handlers, closes the pipe
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Becomes readable once either signal arrived; -1 when not installed.
    int fd() const { return read_fd_; }

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    bool installed_ = false;
};

}  // namespace qv::server::http

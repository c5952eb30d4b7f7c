// The HTTP/1.1 server: an io_context on N threads reading each request's
// header first, the router deciding (404, layers, 405, body limit) before
// any body byte is read, and workers for the handlers' deferred work so
// nothing blocking runs on an I/O thread. Each lane of deferred work
// (message.h) has a pool of its own: long calls, however many, never hold
// the others' workers, nor do writes waiting for a write lock. Each pool
// has a fixed number of threads; work beyond them waits in its lane, in
// the order it came.
//
// Stopping: stop() closes the listener and every idle connection; requests
// already past their header are answered (then their connections close), and
// run() returns once every connection and every deferred task has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cli/server/http/router.h"
#include "corelib/util/result.h"

namespace qv::server::http {

struct ServerOptions {
    size_t io_threads = 0;  // 0: one per processor
    size_t workers = 0;     // 0: one per processor, at least 4
    // Workers of the long lane (Lane::kLong), beside `workers`.
    size_t long_workers = 0;  // 0: as many as `workers`
    // Workers of the write lane (Lane::kWrite), beside the others.
    size_t write_workers = 0;  // 0: as many as `workers`
    // An idle keep-alive connection, or one whose header has not arrived
    // whole, is closed after this long.
    std::chrono::seconds header_timeout{30};
    // Reading a body and writing a response each get this long.
    std::chrono::seconds io_timeout{60};
    // Bytes that requests may hold at once, across all connections
    // (BodyBudget): bodies as they arrive, then each request's body and
    // what its handler keeps for it (Request::hold) until its answer is
    // written. A body that would need more gets 503 and its connection is
    // closed; a handler refused a hold answers 503 too.
    size_t body_budget = 256 * 1024 * 1024;
};

class Server {
public:
    // Resolves `host` (a literal address, "[::1]", or a name through the
    // system resolver), then binds and listens on the first address that
    // accepts. Error: "could not resolve to any address", the resolver's
    // text, or the last bind/listen failure ("Address already in use (os
    // error 98)"), without the caller's context.
    static Result<std::unique_ptr<Server>> bind(std::string_view host, uint16_t port, Router router,
                                                ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The port actually bound (the system's choice for port 0).
    uint16_t port() const;

    // Serves on the calling thread plus the I/O threads until stop() and
    // the end of everything in flight; stop_fd, when >= 0, is watched and
    // stops the server once readable (a signal's self-pipe).
    void run(int stop_fd = -1);
    // Thread-safe; idempotent. Not async-signal-safe: signals go through
    // run()'s stop_fd.
    void stop();

    // Connections currently open (for tests).
    size_t open_connections() const;
    // Bytes charged to the budget now: bodies arriving and requests not yet
    // answered (for tests).
    size_t body_bytes_held() const;

    struct Impl;  // the implementation's state; opaque

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::server::http

#include "cli/server/stdio.h"

#include <unistd.h>
#include <csignal>

#include "cli/server/call_lanes.h"
#include "cli/server/jsonrpc.h"
#include "corelib/util/log.h"

namespace qv::server {

namespace {
constexpr std::string_view kLogTarget = "quorvel_cli::commands::misc";
// Long enough to span a client's work between two calls in a burst (a
// recall in process takes about 0.5-1 ms); a client that pauses longer closes
// the window, so a session that idles polls nothing.
constexpr std::chrono::microseconds kSpin{2000};
}  // namespace

Status serve_stdio(MemoryServer server, int in_fd, int out_fd, size_t workers) {
    auto peer = std::make_shared<PeerInfo>();
    jsonrpc::SessionHandler handler;
    handler.handle = [&server, &peer](const jsonrpc::Message& m) {
        RequestContext ctx{m.id, peer, m.received};
        return server.handle_request(m.method, m.params, ctx);
    };
    handler.pooled = [](const jsonrpc::Message& m) { return m.method == "tools/call"; };
    handler.writes = [](const jsonrpc::Message& m) { return is_write_call(m.params); };
    handler.on_initialized = [] { log::info(kLogTarget, "MCP server initialized; waiting for shutdown"); };
    handler.on_shutdown = [] { log::info(kLogTarget, "MCP server shut down"); };
    handler.spin = kSpin;
    handler.workers = workers;
    handler.long_call_bytes = kLongCallBytes;

    Status st = jsonrpc::serve(in_fd, out_fd, handler);
    if (!st.ok()) return st.error().context("MCP server error");
    return Status::Ok();
}

Status serve_stdio(std::shared_ptr<memory::Memory> memory) {
    std::signal(SIGPIPE, SIG_IGN);
    return serve_stdio(MemoryServer(std::move(memory), kTransportStdio), STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace qv::server

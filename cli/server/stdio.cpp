#include "cli/server/stdio.h"

#include <unistd.h>
#include <csignal>

#include "cli/server/jsonrpc.h"
#include "corelib/util/log.h"

namespace qv::server {

namespace {
constexpr std::string_view kLogTarget = "quorvel_cli::commands::misc";
}  // namespace

Status serve_stdio(MemoryServer server, int in_fd, int out_fd) {
    auto peer = std::make_shared<PeerInfo>();
    jsonrpc::SessionHandler handler;
    handler.handle = [&server, &peer](const jsonrpc::Message& m) {
        RequestContext ctx{m.id, peer};
        return server.handle_request(m.method, m.params, ctx);
    };
    handler.pooled = [](const jsonrpc::Message& m) { return m.method == "tools/call"; };
    handler.on_initialized = [] { log::info(kLogTarget, "MCP server initialized; waiting for shutdown"); };
    handler.on_shutdown = [] { log::info(kLogTarget, "MCP server shut down"); };

    Status st = jsonrpc::serve(in_fd, out_fd, handler);
    if (!st.ok()) return st.error().context("MCP server error");
    return Status::Ok();
}

Status serve_stdio(std::shared_ptr<memory::Memory> memory) {
    std::signal(SIGPIPE, SIG_IGN);
    return serve_stdio(MemoryServer(std::move(memory), kTransportStdio), STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace qv::server

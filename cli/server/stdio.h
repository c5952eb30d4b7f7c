// MCP over the process's standard input and output: one session, from the
// initialize handshake to the end of input.
#pragma once

#include <cstddef>
#include <memory>

#include "cli/server/memory_server.h"
#include "corelib/util/result.h"

namespace qv::server {

// Serves `server` over in_fd/out_fd (one JSON-RPC message per line each way)
// and consumes it. Logs "MCP server initialized; waiting for shutdown" after
// the handshake and "MCP server shut down" once every request in flight was
// answered. Ok only at a clean end of input; otherwise "MCP server error: …"
// (empty input: "MCP server error: connection closed: initialize request";
// a write or read failure ends serving with its error). `workers`: calls
// at once in each lane (jsonrpc::SessionHandler::workers; 0: one per
// processor).
Status serve_stdio(MemoryServer server, int in_fd, int out_fd, size_t workers = 0);

// The same over file descriptors 0 and 1, with a server labelled
// "mcp-stdio". SIGPIPE is ignored so a closed output is a write error.
Status serve_stdio(std::shared_ptr<memory::Memory> memory);

}  // namespace qv::server

// MCP over streamable HTTP without sessions: every POST carries one JSON-RPC
// message and gets one JSON answer from a fresh MemoryServer that a factory
// builds for it. No handshake is required, no Mcp-Session-Id is issued or
// read, and there is no event stream (GET and DELETE get 405).
//
// The Host header (and an Origin header when present) must name a host on
// the allowed list, or the request is refused with 403 before its body is
// read: a page served elsewhere cannot reach a local server through DNS
// rebinding.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/server/allowed_hosts.h"
#include "cli/server/http/router.h"
#include "cli/server/memory_server.h"

namespace qv::server {

// The largest JSON-RPC message accepted at /mcp; bigger bodies get 413.
inline constexpr size_t kMcpBodyLimit = 4 * 1024 * 1024;
// Builds the server value that answers one request.
using ServerFactory = std::function<MemoryServer()>;

// The /mcp service: the header checks as a layer (Host, Origin, content
// type, Accept, protocol version) and the handler of one message.
class McpHttpService {
public:
    explicit McpHttpService(AllowedHosts hosts);

    // Refusals decided from the header alone: 403 for a Host or Origin
    // outside the list, 415 for a body that is not application/json, 406
    // when Accept rules out JSON, 400 for an unknown MCP-Protocol-Version.
    std::optional<http::Response> check_header(const http::Request& req) const;

    // Answers one POST body: a request gets 200 with its JSON-RPC reply (a
    // tools/call deferred to its lane (call_lanes.h), its Memory released
    // before the answer is written); a notification or a client's response gets 202;
    // an unparsable or invalid message gets 400 with the JSON-RPC error;
    // 503 (http::busy_response) when the server's budget cannot hold the
    // decoded message for as long as the request is handled.
    http::Outcome handle(http::Request& req, const ServerFactory& factory) const;

    // The /mcp route: POST only (405 otherwise), kMcpBodyLimit, the header
    // checks as its first layer, answered with servers from `factory`; a
    // body longer than kLongCallBytes (call_lanes.h) is decoded in the
    // server's long lane, never on an I/O thread, and answered there (or in
    // the write lane, for a write).
    http::Route route(ServerFactory factory) const;

private:
    AllowedHosts hosts_;
};

// What work that decoded `req` outside its handler (in a lane) returns for
// it: `out`, whose deferred part, if any, now holds `req` (and so its
// charge) until the answer is made.
http::Outcome hold_request_to_answer(http::Outcome out, http::Request req);

}  // namespace qv::server

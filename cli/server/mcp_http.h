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

#include "cli/server/http/router.h"
#include "cli/server/memory_server.h"

namespace qv::server {

// The largest JSON-RPC message accepted at /mcp; bigger bodies get 413.
inline constexpr size_t kMcpBodyLimit = 4 * 1024 * 1024;
// The name under which containers reach the machine that runs them.
inline constexpr std::string_view kContainerHostName = "host.docker.internal";
inline constexpr std::string_view kHostRefusal = "forbidden: Host header is not allowed";
inline constexpr std::string_view kOriginRefusal = "forbidden: Origin is not allowed";

// The hosts admitted at /mcp. An entry matches a Host or Origin authority
// by its host part (ASCII case ignored, brackets of an IPv6 literal and any
// port dropped) or, for an entry written with a port, by host and port.
class AllowedHosts {
public:
    explicit AllowedHosts(std::vector<std::string> names);
    // "localhost", "127.0.0.1", "::1", kContainerHostName, then the entries
    // of `env_value` (QUORVEL_ALLOWED_HOSTS): split at ",", each trimmed of
    // white space, empty pieces dropped; a value that is not UTF-8 adds none.
    static AllowedHosts with_builtin(std::optional<std::string_view> env_value);

    // `authority` is a Host header value: "name", "name:port", "[v6]:port".
    bool admits_authority(std::string_view authority) const;
    // `origin` is an Origin header value: "scheme://authority"; "null" and
    // anything unparsable are refused.
    bool admits_origin(std::string_view origin) const;

    const std::vector<std::string>& names() const { return names_; }

private:
    std::vector<std::string> names_;        // as given
    std::vector<std::string> hosts_;        // normalized host parts
    std::vector<std::string> authorities_;  // normalized "host:port" of entries with a port ("" otherwise)
};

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
    // tools/call deferred to the worker pool, its Memory released before the
    // answer is written); a notification or a client's response gets 202;
    // an unparsable or invalid message gets 400 with the JSON-RPC error.
    http::Outcome handle(http::Request& req, const ServerFactory& factory) const;

    // The /mcp route: POST only (405 otherwise), kMcpBodyLimit, the header
    // checks as its first layer, answered with servers from `factory`.
    http::Route route(ServerFactory factory) const;

private:
    AllowedHosts hosts_;
};

}  // namespace qv::server

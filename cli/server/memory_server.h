// The MCP server value: one shared Memory and the label of the front end
// that serves it. Request handling is transport-independent: the stdio
// server and the HTTP sessions hand every decoded request to handle_request.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/server/jsonrpc.h"
#include "cli/server/tools.h"
#include "corelib/util/mutex.h"

namespace qv::memory {
class Memory;
}

namespace qv::server {

inline constexpr std::string_view kTransportStdio = "mcp-stdio";
inline constexpr std::string_view kTransportHttp = "mcp-http";

// Protocol revisions answered as asked; any other request gets kServerRevision.
inline constexpr std::string_view kServerRevision = "2025-11-25";
inline constexpr std::string_view kKnownRevisions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                       "2026-07-28"};
// "serverInfo" of the initialize answer: the protocol layer's own identity.
inline constexpr std::string_view kProtocolLayerName = "quorvel-mcp";
inline constexpr std::string_view kProtocolLayerVersion = "0.10.0";

// The client's initialize parameters of one session (replaced by every
// initialize). Shared by the requests of that session.
struct PeerInfo {
    Mutex mu;
    std::optional<jsonrpc::Json> client GUARDED_BY(mu);
};

struct RequestContext {
    jsonrpc::Json id;                // the JSON-RPC request id
    std::shared_ptr<PeerInfo> peer;  // may be null
    // When the client's request came in full (jsonrpc::Message::received):
    // what a tool call waited since, for a worker, counts against the one
    // bound of its waits for the write lock.
    std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
};

class MemoryServer {
public:
    // `transport` must be a static text (kTransportStdio or kTransportHttp).
    MemoryServer(std::shared_ptr<memory::Memory> memory, std::string_view transport,
                 std::shared_ptr<const Operations> ops = default_operations());

    // Answers one client request by method: initialize, ping, tools/list,
    // tools/call, the empty listings and completion; -32601 with the method
    // name for anything else. Never throws; takes no lock of its own.
    jsonrpc::Reply handle_request(std::string_view method, const jsonrpc::Json& params, RequestContext& ctx) const;

    // The initialize answer before version negotiation: protocolVersion
    // kServerRevision, capabilities {"tools":{}}, serverInfo; no instructions.
    jsonrpc::OJson server_info() const;
    // {"tools":[...]} with every tool sorted by name, no nextCursor.
    jsonrpc::OJson list_tools() const;
    // list_tools() as compact JSON, built once per process (the catalogue
    // never changes), for transports that answer tools/list often.
    static const std::string& list_tools_text();
    // A copy of the catalogue entry of that name, or nothing.
    std::optional<Tool> find_tool(std::string_view name) const;
    // Runs one tool ("tools/call" params: name, arguments, task).
    jsonrpc::Reply call_tool(const jsonrpc::Json& params, RequestContext& ctx) const;

    const std::shared_ptr<memory::Memory>& memory() const { return memory_; }
    std::string_view transport() const { return transport_; }
    const Operations& ops() const { return *ops_; }

private:
    std::shared_ptr<memory::Memory> memory_;
    std::string_view transport_;
    std::shared_ptr<const Operations> ops_;
};

}  // namespace qv::server

// The `http` command: one long-running HTTP server over the default
// database, offering MCP at /mcp (open mode: no sessions, a fresh Memory per
// request; multi-tenant mode: one pooled Memory per tenant token), /metrics,
// the recall debugging routes and the health probes, until SIGINT or SIGTERM.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/command.h"
#include "cli/server/mcp_http.h"
#include "cli/tenant/tenant_tokens.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

// Namespace commands::misc: the name this command's parts are known by,
// kept though the folder now says what it holds.
namespace qv::cli::commands::misc {

inline constexpr std::string_view kDefaultHttpHost = "127.0.0.1";
inline constexpr uint16_t kDefaultHttpPort = 9938;

struct HttpOptions {
    std::string host{kDefaultHttpHost};
    uint16_t port = kDefaultHttpPort;
};

// Reads `--port N` and `--host H` from the words after `http`: each takes
// the next word; the last valid one wins; a port that is not a decimal
// 0..65535 ("+N" allowed) is ignored; every other word is ignored.
HttpOptions parse_http_options(const std::vector<std::string>& words);

// What the start hands to the server body.
struct HttpStart {
    HttpOptions options;
    std::filesystem::path db_path;  // the main database; tenants live in "tenants" beside it
    store::CausalStore store;
    std::optional<std::string> auth_token;  // QUORVEL_HTTP_AUTH_TOKEN, trimmed, never empty
    // Loaded from QUORVEL_TOKENS_FILE with at least one entry: multi-tenant
    // mode. Null: open mode.
    std::shared_ptr<tenant::TenantTokens> tokens;
};

// The command body: options, settings, the tenant tokens, the store, the
// banners, then serve_http. Errors: the directory's or the store's; a set
// QUORVEL_TOKENS_FILE that "QUORVEL_TOKENS_FILE={} could not be loaded" (no
// file parsed) or that "has no usable token entries" (both before the store
// is opened: /mcp never runs open in place of tenants); "Failed to bind
// {host}:{port}: {reason}".
// Ok once a signal stopped the server and everything in flight was answered.
// Every banner goes to io.err, one whole line each; io.out stays empty.
CommandResult cmd_http(const Words& words, const Io& io);

// Builds the route table (with the server-wide Memory of the recall
// debugging routes, labelled "mcp-http", not prewarmed), binds, prints the
// address banners (with the port actually bound) and the access note on
// `err`, then serves until SIGINT or SIGTERM.
Status serve_http(HttpStart start, std::ostream& err);

// The server values of open /mcp: each a new Memory labelled "mcp-http" over
// the shared store handles, without a prewarm thread, taking its graph from
// one cache shared by them all (memory/graph_cache.h).
server::ServerFactory mcp_session_factory(store::CausalStore store);

// The directory of the tenant databases: "tenants" beside the main database
// (relative "tenants" for a bare file name).
std::filesystem::path tenants_dir_for(const std::filesystem::path& db_path);

// The hosts whose binding gets the loopback NOTE instead of the WARNING
// (exact, case-sensitive): "127.0.0.1", "localhost", "::1", "[::1]".
bool is_loopback_host(std::string_view host);

}  // namespace qv::cli::commands::misc

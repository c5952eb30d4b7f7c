#include "cli/commands/http/http.h"

#include <cstdlib>
#include <memory>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "cli/commands/http/observability.h"
#include "cli/server/http/server.h"
#include "cli/server/http/stop_signals.h"
#include "cli/server/http_auth/bearer.h"
#include "cli/server/sync/router.h"
#include "cli/server/sync/storage.h"
#include "cli/tenant/tenant_pool.h"
#include "cli/tenant/tenant_service.h"
#include "corelib/config/config.h"
#include "corelib/maintenance/common.h"
#include "corelib/memory/graph_cache.h"
#include "corelib/memory/memory.h"
#include "corelib/util/env.h"
#include "corelib/util/log.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::cli::commands::misc {

namespace http = server::http;

namespace {

constexpr std::string_view kLogTarget = "quorvel_cli::commands::misc";
constexpr size_t kShortTokenBytes = 16;

// Every banner is one whole line, flushed at once, never through the logger.
void banner(std::ostream& err, const std::string& line) { err << line << '\n' << std::flush; }

// The host as a URL authority: an IPv6 literal gets its brackets.
std::string url_host(std::string_view host) {
    if (host.find(':') != std::string_view::npos && (host.empty() || host.front() != '['))
        return fmt::format("[{}]", host);
    return std::string(host);
}

std::optional<std::string> trimmed_setting(std::string_view name) {
    auto v = config::setting(name);
    if (!v) return std::nullopt;
    std::string t = text::trim(*v);
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

std::filesystem::path tenants_dir_for(const std::filesystem::path& db_path) {
    std::filesystem::path parent = db_path.parent_path();
    return parent.empty() ? std::filesystem::path("tenants") : parent / "tenants";
}

bool is_loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

HttpOptions parse_http_options(const std::vector<std::string>& words) {
    HttpOptions o;
    size_t i = 0;
    while (i < words.size()) {
        if (words[i] == "--port") {
            if (i + 1 < words.size()) {
                auto n = num::parse_u64(words[i + 1]);
                bool digits_only = !words[i + 1].empty() && words[i + 1].front() != '-';
                if (n.ok() && digits_only && *n <= 65535) o.port = static_cast<uint16_t>(*n);
            }
            i += 2;
        } else if (words[i] == "--host") {
            if (i + 1 < words.size()) o.host = words[i + 1];
            i += 2;
        } else {
            ++i;
        }
    }
    return o;
}

server::ServerFactory mcp_session_factory(store::CausalStore store) {
    // One graph for every request that sees the same database state.
    auto graphs = std::make_shared<memory::GraphCache>();
    return [store = std::move(store), graphs = std::move(graphs)] {
        return server::MemoryServer(memory::Memory::create(store, std::string(server::kTransportHttp), graphs),
                                    server::kTransportHttp);
    };
}

CommandResult cmd_http(const Words& words, const Io& io) {
    std::ostream& err = io.err;
    HttpOptions options = parse_http_options(words);
    auto path = default_db_path();
    QV_CHECK(ensure_parent_dir(path));
    auto auth_token = trimmed_setting("QUORVEL_HTTP_AUTH_TOKEN");
    // A set tokens source never falls back to an open /mcp: every tenant's
    // client would share one unguarded memory.
    std::shared_ptr<tenant::TenantTokens> tokens;
    if (auto source = config::setting("QUORVEL_TOKENS_FILE")) {
        std::string trimmed = text::trim(*source);
        tokens = tenant::TenantTokens::load(trimmed);
        if (tokens->loaded_files() == 0)
            return Error(fmt::format("QUORVEL_TOKENS_FILE={} could not be loaded", trimmed));
        if (tokens->entry_count() == 0)
            return Error(fmt::format("QUORVEL_TOKENS_FILE={} has no usable token entries", trimmed));
    }

    banner(err, fmt::format("Opening quorvel DB at {}", path.string()));
    QV_TRY(store, open_store(path));
    auto edges = commands::count_edges(store);
    banner(err, fmt::format("Quorvel ready: {} existing edges", edges.ok() ? *edges : 0));
    banner(err, fmt::format("Starting MCP HTTP server on {}:{}/mcp", options.host, options.port));
    return serve_http(HttpStart{std::move(options), path, std::move(store), std::move(auth_token), std::move(tokens)},
                      err);
}

Status serve_http(HttpStart start, std::ostream& err) {
    const HttpOptions& o = start.options;
    const auto allowed_env = env::utf8("QUORVEL_ALLOWED_HOSTS");
    auto hosts =
        server::AllowedHosts::with_builtin(allowed_env ? std::optional<std::string_view>(*allowed_env) : std::nullopt);

    // The /mcp group.
    http::Route mcp;
    if (start.tokens) {
        auto dir = tenants_dir_for(start.db_path);
        banner(err, fmt::format("Auth: /mcp auth=multi-tenant ({} tokens; tenant dbs under {})",
                                start.tokens->entry_count(), dir.string()));
        auto pool = std::make_shared<tenant::TenantPool>(
            std::move(dir), tenant::parse_pool_capacity(config::setting("QUORVEL_TENANT_POOL")), start.db_path);
        mcp = tenant::TenantService(start.tokens, std::move(pool), server::McpHttpService(hosts)).route();
    } else if (start.auth_token) {
        // A set HTTP token guards open /mcp too: an open memory behind a
        // locked /metrics would be the weaker door.
        banner(err, "Auth: /mcp auth=bearer (QUORVEL_HTTP_AUTH_TOKEN; set QUORVEL_TOKENS_FILE for multi-tenant)");
        mcp = server::McpHttpService(hosts).route(mcp_session_factory(start.store));
        mcp.layers.insert(mcp.layers.begin(), http_auth::require_bearer(*start.auth_token));
    } else {
        banner(err, "Auth: /mcp auth=open (set QUORVEL_TOKENS_FILE for multi-tenant)");
        mcp = server::McpHttpService(hosts).route(mcp_session_factory(start.store));
    }

    // The recall debugging routes' own Memory: never prewarmed, its graph is
    // built by the first /debug/recall.
    auto debug_memory = memory::Memory::create(start.store, std::string(server::kTransportHttp));

    http::Router routes;
    routes.add(std::move(mcp));
    routes.merge(observability_router(start.store, std::move(debug_memory), start.auth_token, hosts));
    const std::filesystem::path sync_root = server::sync::sync_root();
    routes.merge(server::sync::router(sync_root, start.auth_token));

    // Installed before the banners announce the port, so a client that
    // signals as soon as it reads them gets the graceful stop.
    http::StopSignals signals;
    auto bound = http::Server::bind(o.host, o.port, std::move(routes));
    if (!bound.ok()) return Error(fmt::format("Failed to bind {}:{}: {}", o.host, o.port, bound.error().to_string()));
    std::unique_ptr<http::Server> server = std::move(bound).value();

    const std::string base = fmt::format("http://{}:{}", url_host(o.host), server->port());
    banner(err, fmt::format("Listening on {}/mcp", base));
    banner(err, fmt::format("Health check: {}/healthz (legacy: /health)", base));
    banner(err, fmt::format("Metrics:      {}/metrics", base));
    banner(err, fmt::format("Recall debug: {}/debug/recall?query=... (+ /debug/recalls)", base));
    banner(err, fmt::format("Git sync:     {}/agents/<agent_id>/objects|refs (root: {})", base, sync_root.string()));
    if (start.auth_token) {
        banner(err, "Auth: /metrics and /debug/* require 'Authorization: Bearer <token>' (QUORVEL_HTTP_AUTH_TOKEN)");
        if (start.auth_token->size() < kShortTokenBytes)
            banner(err, "WARNING: bearer token is shorter than 16 chars — brute-forceable; use a longer one");
    } else if (is_loopback_host(o.host)) {
        banner(
            err,
            "NOTE: /metrics and /debug/* are unauthenticated (loopback bind); set QUORVEL_HTTP_AUTH_TOKEN to lock them down");
    } else {
        banner(err,
               fmt::format("WARNING: /metrics and /debug/* are unauthenticated and the server is bound on {} — set "
                           "QUORVEL_HTTP_AUTH_TOKEN or bind --host 127.0.0.1 before exposing this port",
                           o.host));
    }

    server->run(signals.fd());
    // Everything in flight was answered; dropping the server releases the
    // routes and the store handles they hold.
    server.reset();
    log::info(kLogTarget, "HTTP server stopped");
    return Status::Ok();
}

}  // namespace qv::cli::commands::misc

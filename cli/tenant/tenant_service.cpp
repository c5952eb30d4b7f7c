/*
 * Ties a bearer token to one tenant's memory. The first layer turns the token into a tenant id
 * kept in the request's principal, the second applies the MCP header checks, and the deferred
 * handler takes that tenant's memory from the pool and hands the request to the MCP service. The
 * handler relies on the principal, so the token layer must come before it. The closures share
 * ownership of what they use, so the route can outlive its TenantService.
 */
#include "cli/tenant/tenant_service.h"

#include <string>
#include <utility>

#include "cli/server/call_lanes.h"
#include "cli/server/http_auth/bearer.h"
#include "corelib/memory/memory.h"

namespace qv::tenant {

namespace http = server::http;

// The captured pointer keeps the memory alive as long as the factory, even if the pool evicts the
// tenant meanwhile.
server::ServerFactory session_factory(std::shared_ptr<memory::Memory> memory) {
    return [memory = std::move(memory)] { return server::MemoryServer(memory, server::kTransportHttp); };
}

TenantService::TenantService(std::shared_ptr<TenantTokens> tokens, std::shared_ptr<TenantPool> pool,
                             server::McpHttpService mcp)
    : tokens_(std::move(tokens)), pool_(std::move(pool)), mcp_(std::move(mcp)) {}

http::Route TenantService::route() const {
    auto tokens = tokens_;
    auto mcp = std::make_shared<const server::McpHttpService>(mcp_);
    http::Route r;
    r.pattern = "/mcp";
    r.methods = {http::Method::post};
    r.body_limit = server::kMcpBodyLimit;
    r.layers.push_back([tokens](http::Request& req) -> std::optional<http::Response> {
        auto token = http_auth::bearer_token(req.msg.base());
        if (!token) return http_auth::unauthorized(kUnknownBearer);
        // Reloading before the lookup lets an edited token list take effect on this very request.
        tokens->reload();
        auto tenant = tokens->lookup(*token);
        if (!tenant) return http_auth::unauthorized(kUnknownBearer);
        req.principal = std::move(*tenant);
        return std::nullopt;
    });
    r.layers.push_back([mcp](const http::Request& req) { return mcp->check_header(req); });
    auto pool = pool_;
    r.handler = [pool, mcp](http::Request& req) -> http::Outcome {
        // Opening a tenant may wait for the pool lock and a migration: never
        // on an I/O thread. The call then goes on in its lane (a write in the
        // write lane), still holding the request.
        const http::Lane lane = server::is_long_call(req.msg.body().size()) ? http::Lane::kLong : http::Lane::kShort;
        // The lane is worked out beforehand because this move takes the body out of req; mutable
        // lets the closure move req on again.
        return http::Deferred{[pool, mcp, req = std::move(req)]() mutable -> http::Outcome {
                                  auto memory = pool->get_or_open(req.principal);
                                  if (!memory.ok())
                                      return http::text_response(
                                          http::HttpStatus::internal_server_error,
                                          std::string(kTenantUnavailable) + memory.error().to_string());
                                  http::Outcome out = mcp->handle(req, session_factory(std::move(memory).value()));
                                  return server::hold_request_to_answer(std::move(out), std::move(req));
                              },
                              lane};
    };
    return r;
}

}  // namespace qv::tenant

// Multi-tenant /mcp: the bearer token names a tenant through the tenant
// tokens; the request is then answered by the sessionless MCP service over
// that tenant's pooled Memory. Recall audits and request metrics carry the
// label "mcp-http", never the tenant id.
#pragma once

#include <memory>
#include <string_view>

#include "cli/server/http/router.h"
#include "cli/server/mcp_http.h"
#include "cli/tenant/tenant_pool.h"
#include "cli/tenant/tenant_tokens.h"

namespace qv::tenant {

// The one refusal, whatever was wrong with the token.
inline constexpr std::string_view kUnknownBearer = "unauthorized: missing or unknown bearer token";
// Status 500 body prefix, followed by the error and its causes.
inline constexpr std::string_view kTenantUnavailable = "tenant memory unavailable: ";

// Server values over the tenant's pooled Memory (shared, never rebuilt).
server::ServerFactory session_factory(std::shared_ptr<memory::Memory> memory);

class TenantService {
public:
    TenantService(std::shared_ptr<TenantTokens> tokens, std::shared_ptr<TenantPool> pool, server::McpHttpService mcp);

    // The /mcp route (POST, kMcpBodyLimit). Its first layer reads the bearer
    // token (none: 401 without touching the tokens source), reloads the
    // tokens and looks the token up (no tenant: 401); the MCP header checks
    // follow. The handler, on the worker pool, takes the tenant's Memory
    // from the pool (failure: 500 kTenantUnavailable + error) and answers
    // the message as open /mcp does. Every refusal happens before the body
    // is read.
    server::http::Route route() const;

    TenantTokens& tokens() const { return *tokens_; }
    TenantPool& pool() const { return *pool_; }

private:
    std::shared_ptr<TenantTokens> tokens_;
    std::shared_ptr<TenantPool> pool_;
    server::McpHttpService mcp_;
};

}  // namespace qv::tenant

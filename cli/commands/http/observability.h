// The operators' routes of the HTTP server: Prometheus metrics and the recall
// debugging routes (behind the bearer layer when a token is set) and the
// always-open liveness and readiness probes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/server/allowed_hosts.h"
#include "cli/server/http/router.h"
#include "corelib/store/store.h"

namespace qv::memory {
class Memory;
}

// Namespace commands::misc: the name this command's parts are known by,
// kept though the folder now says what it holds.
namespace qv::cli::commands::misc {

// GET /metrics: observability::render_prometheus over `store`; GET
// /debug/recall and /debug/recalls (recall_debug.h) over the server-wide
// `memory` and `store`, answering only requests that `hosts` admits (they
// show memory content, like /mcp); these three with
// http_auth::require_bearer(*auth_token) when a token is given. GET /health and /healthz: "ok". GET /readyz: 200
// empty when the chunks of `store` can be counted, 503 empty otherwise.
// Database work runs on the worker pool.
server::http::Router observability_router(store::CausalStore store, std::shared_ptr<memory::Memory> memory,
                                          std::optional<std::string> auth_token, const server::AllowedHosts& hosts);

}  // namespace qv::cli::commands::misc

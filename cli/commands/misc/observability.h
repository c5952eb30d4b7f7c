// The operators' routes of the HTTP server: Prometheus metrics (behind the
// bearer layer when a token is set) and the always-open liveness and
// readiness probes.
#pragma once

#include <optional>
#include <string>

#include "cli/server/http/router.h"
#include "corelib/store/store.h"

namespace qv::cli::commands::misc {

// GET /metrics: observability::render_prometheus over `store`, with
// http_auth::require_bearer(*auth_token) when a token is given. GET /health
// and /healthz: "ok". GET /readyz: 200 empty when the chunks of `store` can
// be counted, 503 empty otherwise. Database work runs on the worker pool.
server::http::Router observability_router(store::CausalStore store, std::optional<std::string> auth_token);

}  // namespace qv::cli::commands::misc

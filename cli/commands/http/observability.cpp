#include "cli/commands/http/observability.h"

#include <utility>

#include "cli/commands/http/recall_debug.h"
#include "cli/server/http_auth/bearer.h"
#include "corelib/observability/metrics.h"
#include "corelib/observability/probes.h"

namespace qv::cli::commands::misc {

namespace http = server::http;
using http::HttpStatus;
using http::Method;

namespace {

http::Route get_route(std::string pattern, http::Handler handler) {
    http::Route r;
    r.pattern = std::move(pattern);
    r.methods = {Method::get};
    r.handler = std::move(handler);
    return r;
}

http::Outcome liveness(http::Request&) { return http::text_response(HttpStatus::ok, "ok"); }

}  // namespace

http::Router observability_router(store::CausalStore store, std::shared_ptr<memory::Memory> memory,
                                  std::optional<std::string> auth_token, const server::AllowedHosts& hosts) {
    // The group a set token guards.
    http::Router guarded;
    guarded.add(get_route("/metrics", [store](http::Request&) -> http::Outcome {
        return http::Deferred{
            [store] { return http::text_response(HttpStatus::ok, observability::render_prometheus(store)); }};
    }));
    http::Route recall = get_route("/debug/recall", debug_recall_handler(std::move(memory)));
    http::Route recalls = get_route("/debug/recalls", debug_recalls_handler(store));
    recall.layers.push_back(hosts.layer());
    recalls.layers.push_back(hosts.layer());
    guarded.add(std::move(recall));
    guarded.add(std::move(recalls));
    if (auth_token) guarded.layer(http_auth::require_bearer(std::move(*auth_token)));

    // Probes never need a credential.
    http::Router open;
    open.add(get_route("/health", liveness));
    open.add(get_route("/healthz", liveness));
    open.add(get_route("/readyz", [store](http::Request&) -> http::Outcome {
        return http::Deferred{[store] {
            return http::empty_response(observability::store_ready(store) ? HttpStatus::ok
                                                                          : HttpStatus::service_unavailable);
        }};
    }));
    guarded.merge(std::move(open));
    return guarded;
}

}  // namespace qv::cli::commands::misc

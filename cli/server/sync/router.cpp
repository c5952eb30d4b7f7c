#include "cli/server/sync/router.h"

#include <exception>
#include <functional>
#include <utility>

#include "cli/server/sync/admin.h"
#include "cli/server/sync/auth.h"
#include "cli/server/sync/body.h"
#include "cli/server/sync/objects.h"
#include "cli/server/sync/refs.h"
#include "cli/server/sync/storage.h"

namespace qv::server::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kObjectPath = "/agents/{agent}/objects/{hash}";
constexpr std::string_view kRefPath = "/agents/{agent}/refs/heads/main";

std::string param(const http::Request& req, std::string_view name) {
    const std::string* v = req.param(name);
    return v != nullptr ? *v : std::string();
}

// A route whose handler hands `work` to the worker pool; a refused method
// gets 405 before the layers run.
http::Route route(std::string_view pattern, http::Method method,
                  std::function<std::function<http::Response()>(http::Request&)> work) {
    http::Route r;
    r.pattern = std::string(pattern);
    r.methods = {method};
    r.layers_guard_all_methods = false;
    r.handler = [work = std::move(work)](http::Request& req) -> http::Outcome { return http::Deferred{work(req)}; };
    return r;
}

// A read whose task ended abnormally is answered as a failed read.
std::function<http::Response()> guarded_read(std::function<http::Response()> read) {
    return [read = std::move(read)] {
        try {
            return read();
        } catch (const std::exception&) {
            return http::text_response(http::HttpStatus::internal_server_error, "read: background task failed");
        }
    };
}

}  // namespace

http::Router router(const fs::path& root, const std::optional<std::string>& http_token) {
    remove_dead_temps(root);
    http::Router agents;
    agents.add(route(kObjectPath, http::Method::get, [root](http::Request& req) {
        return guarded_read(
            [root, agent = param(req, "agent"), hash = param(req, "hash")] { return get_object(root, agent, hash); });
    }));
    agents.add(read_body_limited(route(kObjectPath, http::Method::put,
                                       [root](http::Request& req) -> std::function<http::Response()> {
                                           return [root, agent = param(req, "agent"), hash = param(req, "hash"),
                                                   body = std::move(req.msg.body())] {
                                               return put_object(root, agent, hash, body);
                                           };
                                       }),
                                 kMaxObjectBytes, std::string(kObjectTooLarge)));
    agents.add(route(kRefPath, http::Method::get, [root](http::Request& req) {
        return guarded_read([root, agent = param(req, "agent")] { return get_ref(root, agent); });
    }));
    agents.add(read_body_limited(route(kRefPath, http::Method::put,
                                       [root](http::Request& req) -> std::function<http::Response()> {
                                           return [root, agent = param(req, "agent"), body = std::move(req.msg.body()),
                                                   condition = RefCondition::from(req)] {
                                               return put_ref(root, agent, body, condition);
                                           };
                                       }),
                                 kRefReadCeiling));
    agents.layer(require_agent_token(SyncState{root, http_token}));

    http::Router admin;
    admin.add(route("/agents/{agent}/register", http::Method::post, [root](http::Request& req) {
        return std::function<http::Response()>(
            [root, agent = param(req, "agent")] { return register_agent(root, agent); });
    }));
    admin.add(route("/agents", http::Method::get, [root](http::Request&) {
        return std::function<http::Response()>([root] { return list_agents(root); });
    }));
    admin.add(route("/agents/{agent}/token", http::Method::delete_, [root](http::Request& req) {
        return std::function<http::Response()>(
            [root, agent = param(req, "agent")] { return revoke_token(root, agent); });
    }));
    admin.layer(require_admin(resolve_admin_token(http_token)));

    agents.merge(std::move(admin));
    return agents;
}

}  // namespace qv::server::sync

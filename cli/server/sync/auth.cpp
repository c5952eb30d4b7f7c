#include "cli/server/sync/auth.h"

#include <utility>

#include "cli/server/http_auth/bearer.h"
#include "cli/server/sync/storage.h"
#include "corelib/config/config.h"
#include "corelib/util/text.h"

namespace qv::server::sync {

std::optional<std::string> resolve_admin_token(const std::optional<std::string>& http_token) {
    if (auto set = config::setting("QUORVEL_ADMIN_TOKEN")) {
        std::string trimmed = text::trim(*set);
        if (!trimmed.empty()) return trimmed;
    }
    return http_token;
}

http::Layer require_admin(std::optional<std::string> admin_token) {
    if (admin_token) return http_auth::require_bearer(std::move(*admin_token), kAdminRequired);
    return
        [](const http::Request&) -> std::optional<http::Response> { return http_auth::unauthorized(kAdminRequired); };
}

http::Layer require_agent_token(SyncState state) {
    return [state = std::move(state)](const http::Request& req) -> std::optional<http::Response> {
        const std::string* agent = req.param("agent");
        std::optional<std::string> stored;
        // A few dozen bytes, read in place: the layer must decide before the
        // body is read, and a refused upload costs no body read.
        if (auto dir = agent_dir(state.root, agent != nullptr ? *agent : std::string_view())) {
            stored = read_token_file(token_path(*dir));
        }
        auto token = http_auth::bearer_token(req.msg.base());
        if (token) {
            if (stored && token_matches(*stored, *token)) return std::nullopt;
            if (!stored && state.http_token && http_auth::constant_time_eq(*token, *state.http_token))
                return std::nullopt;
        }
        return http_auth::unauthorized(http_auth::kInvalidBearer);
    };
}

}  // namespace qv::server::sync

// The two bearer layers of the sync routes, on the server's bearer rules
// (http_auth): the admin layer before the agent administration routes and
// the agent token layer before an agent's ref and objects. Both run before
// any body byte is read and log nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/server/http/message.h"

namespace qv::server::sync {

inline constexpr std::string_view kAdminRequired = "unauthorized: admin token required (QUORVEL_ADMIN_TOKEN)";

// What the agent token layer knows: the sync root and the HTTP server's own
// bearer token (QUORVEL_HTTP_AUTH_TOKEN as the http command resolved it).
struct SyncState {
    std::filesystem::path root;
    std::optional<std::string> http_token;
};

// QUORVEL_ADMIN_TOKEN trimmed when non-empty, else `http_token`, else none.
std::optional<std::string> resolve_admin_token(const std::optional<std::string>& http_token);

// Admits a request bearing `admin_token`; without one, nothing is admitted.
// Refusal: 401 kAdminRequired.
http::Layer require_admin(std::optional<std::string> admin_token);

// Admits a request bearing the token of the agent its path names (the
// router's decoded `agent` parameter, so the layer checks the very agent the
// handler serves), or for an agent without a token file, the HTTP server's
// token. The token file is read for every request, so registration and
// revocation apply at once. Refusal: 401 "unauthorized: missing or invalid
// bearer token".
http::Layer require_agent_token(SyncState state);

}  // namespace qv::server::sync

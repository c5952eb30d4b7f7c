// The sync routes under /agents that the http command's server mounts
// beside /mcp:
//
//   GET    /agents                          admin layer   list_agents
//   POST   /agents/{agent}/register         admin layer   register_agent
//   DELETE /agents/{agent}/token            admin layer   revoke_token
//   GET    /agents/{agent}/refs/heads/main  agent layer   get_ref
//   PUT    /agents/{agent}/refs/heads/main  agent layer   put_ref (body ≤ 2 MiB)
//   GET    /agents/{agent}/objects/{hash}   agent layer   get_object
//   PUT    /agents/{agent}/objects/{hash}   agent layer   put_object (body ≤ 64 MiB)
//
// A layer runs before its handler and before any body byte is read; another
// method on these paths gets 405 without running it. Every handler's file
// work runs on the server's worker pool, never on an I/O thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/server/http/router.h"

namespace qv::server::sync {

// The routes over `root`; `http_token` is the HTTP server's own bearer
// token, which opens agents without a token file and, when
// QUORVEL_ADMIN_TOKEN is unset, the admin routes. Building them removes the
// temporary files of writers killed midway below `root`.
http::Router router(const std::filesystem::path& root, const std::optional<std::string>& http_token);

}  // namespace qv::server::sync

// The administration routes: list agents, register (mint or rotate) an
// agent's token, revoke it. They sit behind require_admin, read no request
// body, and do blocking file work (callers run them off the I/O threads).
// Refusals are one-line plain text; JSON answers are compact with sorted
// members.
#pragma once

#include <filesystem>
#include <string_view>

#include "cli/server/http/message.h"

namespace qv::server::sync {

// GET /agents: 200 {"agents":[{"agent_id":..,"has_token":..},...]}, sorted
// by id; unreadable directories and entries, plain files, invalid names and
// broken links are left out. Never fails.
http::Response list_agents(const std::filesystem::path& root);

// POST /agents/{agent}/register: 200 {"agent_id":..,"rotated":..,"token":..}
// with a fresh token of 48 hex digits (24 bytes of /dev/urandom) whose
// digest replaces the agent's token file. Refusals: 400 "bad agent id",
// 500 "token source: ..." or "write: ..." (the old token file then stays).
http::Response register_agent(const std::filesystem::path& root, std::string_view agent);

// DELETE /agents/{agent}/token: 204, the token file removed (the ref and the
// objects stay). Refusals: 400 "bad agent id", 404 "no token for this
// agent", 500 "remove: ...".
http::Response revoke_token(const std::filesystem::path& root, std::string_view agent);

}  // namespace qv::server::sync

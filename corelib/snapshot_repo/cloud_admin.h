// The administrator's requests to a sync server's admin routes: list the
// agents, register one (the server mints its token, saved as a remote named
// after the agent) and revoke one's token (dropping the remote of that
// name). One blocking request per call; the token is written only to the
// repository configuration (owner-only) and never returned in a text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/util/result.h"

// Namespace commands::git: the name the snapshot commands give these steps.
namespace qv::cli::commands::git {

// QUORVEL_ADMIN_TOKEN from the environment, trimmed, when it holds one; else
// env_auth_token().
std::optional<std::string> admin_token();

// `url` without its trailing '/'s.
std::string without_trailing_slashes(std::string_view url);

// One agent of a server's list.
struct AgentEntry {
    std::optional<std::string> agent_id;  // none when the entry has no text "agent_id"
    bool provisioned = false;             // "has_token" is true
};

// GET {server}/agents. Errors: "sync server unreachable" (cause: the
// client's), "list failed → HTTP {}: {}", a body that is not JSON.
Result<std::vector<AgentEntry>> list_agents(std::string_view server, const std::optional<std::string>& token);

struct Registration {
    std::string area;      // "{server}/agents/{agent}", the remote's URL
    bool rotated = false;  // the server replaced an earlier token
};

// POST {server}/agents/{agent}/register, then saves the remote `agent`
// with the minted token in the state directory `state`. The configuration
// is checked writable before the request. Errors: load_repo_config_for_update's,
// "sync server unreachable", "register failed → HTTP {}: {} (server needs
// QUORVEL_ADMIN_TOKEN to mint tokens)", "register response missing token",
// the configuration's.
Result<Registration> register_agent(const std::filesystem::path& state, std::string_view agent, std::string_view server,
                                    const std::optional<std::string>& token);

// DELETE {server}/agents/{agent}/token, then drops the remote `agent`. The
// configuration is checked writable before the request. Errors: as
// register_agent's, with "revoke failed → HTTP {}: {}".
Status revoke_agent(const std::filesystem::path& state, std::string_view agent, std::string_view server,
                    const std::optional<std::string>& token);

}  // namespace qv::cli::commands::git

// `cloud`: the administrator's client of a sync server's admin routes. It
// registers an agent (the server mints its token, saved here as a remote
// named after the agent), lists the agents a server knows, and revokes an
// agent's token (dropping the remote of that name). It never opens the
// database; the token is written only to the repository configuration
// (owner-only) and never printed.
#pragma once

#include "cli/commands/command.h"

namespace qv::cli::commands::git {

// `cloud register <agent_id> <server-url> | list <server-url> | revoke
// <agent_id> <server-url> [--db P]`: one request per run, bearing
// QUORVEL_ADMIN_TOKEN (else QUORVEL_HTTP_AUTH_TOKEN) from the environment.
// The agent id goes into the URL as one escaped path segment. Errors: word
// errors (most followed by the usage text), "sync server unreachable"
// (cause: the client's), "{list|register|revoke} failed → HTTP {}: {}",
// "register response missing token", the configuration's. register and
// revoke check that the configuration can be rewritten before they ask the
// server, so a token is not minted (or revoked) only to be lost.
CommandResult cmd_cloud(const Words& words, const Io& io);

}  // namespace qv::cli::commands::git

// `sleep`: one offline consolidation cycle over a database, in place (or
// as a dry run), on a new consolidated copy (--immutable), or the
// activation of such a copy (--restore).
#pragma once

#include "cli/commands/command.h"

namespace qv::cli::commands {

// sleep [--db <PATH>] [--dry-run] [--auto] [--immutable] | sleep --restore <consolidated.db> [--db <PATH>]
CommandResult cmd_sleep(const Words& words, const Io& io);

}  // namespace qv::cli::commands

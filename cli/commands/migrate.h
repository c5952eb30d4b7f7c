// The `migrate` command: brings a database file up to the current schema.
#pragma once

#include "cli/commands/command.h"

namespace qv::cli::commands {

// migrate [--db <PATH>] (--dry-run is accepted and changes nothing): creates
// the parent directory, runs the schema ladder on one plain connection and
// prints the version before and after. Nothing is printed on an error.
CommandResult cmd_migrate(const Words& words, const Io& io);

}  // namespace qv::cli::commands

// The `restore` command: makes one retired causal edge live again.
#pragma once

#include "cli/commands/command.h"

namespace qv::cli::commands {

// restore <edge_id> [--db <PATH>]: clears valid_to and superseded_by of the
// edge and prints it. An edge live or unknown is reported on standard error
// and is no failure. Argument errors end it before the store is opened.
CommandResult cmd_restore(const Words& words, const Io& io);

}  // namespace qv::cli::commands

// `link`: runs the causal chain linker (corelib/maintenance/link.h) and
// prints its figures and a sample of the multi-hop chains.
#pragma once

#include "cli/commands/command.h"

namespace qv::cli::commands {

// link [--db <PATH>]
CommandResult cmd_link(const Words& words, const Io& io);

}  // namespace qv::cli::commands

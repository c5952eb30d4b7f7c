// `polarity`: backfills outcome_polarity of live edges that have none, by
// the polarity judge when a model is configured (the signal words when it
// fails) and by the signal words alone otherwise.
#pragma once

#include "cli/commands/command.h"

namespace qv::cli::commands {

// polarity [--db <PATH>] [--limit N]
CommandResult cmd_polarity(const Words& words, const Io& io);

}  // namespace qv::cli::commands

// `resolve-updates`: pairs of live edges of one decision whose outcomes
// differ, each judged by the update resolver; previews the verdicts, and
// with --apply retires the old edge of every pair judged superseded.
#pragma once

#include "cli/commands/command.h"

namespace qv::cli::commands {

// resolve-updates [--db <PATH>] [--limit N] [--apply]
CommandResult cmd_resolve_updates(const Words& words, const Io& io);

}  // namespace qv::cli::commands

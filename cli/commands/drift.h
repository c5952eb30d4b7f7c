// The `drift` command: the drift report of a store as text or JSON.
#pragma once

#include "cli/commands/command.h"

namespace qv::cli::commands {

// drift [--db <PATH>] [--json] [--days N] [--polarity-shift F]
//       [--confidence-shift F] [--volume-ratio F] [--feedback-share F]
// A refused word or value ends the command before the store is opened,
// with its message, a line feed and the usage text. The report's own
// section errors do not fail the command.
CommandResult cmd_drift(const Words& words, const Io& io);

}  // namespace qv::cli::commands

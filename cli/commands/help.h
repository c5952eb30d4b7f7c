// The `help` command (also "-h" and "--help"): the usage text of the command line.
#pragma once

#include <string_view>

#include "cli/commands/command.h"

namespace qv::cli::commands {

// The usage text (every line ends "\n"). It lists only some options of each
// command; every command checks its own words.
extern const std::string_view kHelpText;

// Writes kHelpText to io.out, in one write(2) when that is standard output so
// readers of a pipe get it whole; ignores its words. Always succeeds.
CommandResult cmd_help(const Words& words, const Io& io);

}  // namespace qv::cli::commands

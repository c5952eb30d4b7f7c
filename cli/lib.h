// Entry of the `quorvel` command.
#pragma once

#include <string>
#include <vector>

namespace qv::cli {

// Runs the command line on the words after the program name: sets up
// logging, answers setconfig/getconfig/config-path itself and dispatches
// everything else. Returns the exit code: 0 success, 1 a failed command
// (printed "A: B: C" on one line of standard error), 2 setconfig without
// valid KEY=VALUE pairs. Never throws.
int run(std::vector<std::string> args);

// Installs the process's logging from QUORVEL_LOG, QUORVEL_LOG_FORMAT and
// NO_COLOR; the first set-up in a process stays for its whole life.
void init_logging();

}  // namespace qv::cli

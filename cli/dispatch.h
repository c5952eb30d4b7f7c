// The switchboard of the `quorvel` command: the command table (word to
// handler), the entry's order (configuration words first, then the
// dispatcher), and the default mode (MCP over standard input and output).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/command.h"
#include "corelib/util/result.h"

namespace qv::cli {

// The table entry of a command word (exact, case-sensitive match), or null.
const Command* lookup(std::string_view word);

// The handler that dispatch() runs for a word, or null when the word names no
// dispatched command (the configuration words are answered before dispatch()
// and are not among them).
const Handler* find_command(std::string_view word);

// Runs the command named by args[0] with the remaining words and returns its
// result unchanged. No word, or a word that names no dispatched command, runs
// run_stdio() and ignores the other words.
CommandResult dispatch(const std::vector<std::string>& args, const Io& io);

// The entry's order: a configuration word (see Command::before_dispatch) runs
// its command, anything else goes to dispatch(). Prints an error on io.err as
// "A: B: C" and a line feed, flushes both streams, and returns the exit code.
int run_command(const std::vector<std::string>& args, const Io& io);

// The default path: opens the default database (creating its directory) and
// serves MCP over standard input and output until the client closes the
// stream. Error: the directory's, the store's, or the server's.
Status run_stdio();

}  // namespace qv::cli

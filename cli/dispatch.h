// The switchboard of the `quorvel` command: command words to handlers, the
// help text, and the default mode (MCP over standard input and output).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/util/result.h"

namespace qv::cli {

// The words after a command word, passed on unchanged.
using Words = std::vector<std::string>;
// A command body: parses its own words; success or the command error.
using Handler = std::function<Status(const Words&)>;

// The usage text printed by "help", "-h" and "--help" (every line ends "\n").
extern const std::string_view kHelpText;

// The handler of a command word (exact, case-sensitive match), or null when
// the word names no command (the caller then takes the default path).
const Handler* find_command(std::string_view word);

// Runs the command named by args[0] with the remaining words and returns its
// result unchanged. No word, or a word that names no command, runs
// run_stdio() and ignores the other words.
Status dispatch(const std::vector<std::string>& args);

// The default path: opens the default database (creating its directory) and
// serves MCP over standard input and output until the client closes the
// stream. Error: the directory's, the store's, or the server's.
Status run_stdio();

}  // namespace qv::cli

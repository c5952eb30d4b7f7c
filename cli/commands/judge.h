// `judge`: one agent session turned into decision → outcome edges by the
// rule-based extractor, then the 20 strongest edges of the default database
// re-graded by the lesson judge, each verdict written back onto its own edge.
#pragma once

#include "cli/commands/command.h"

namespace qv::cli::commands {

// judge <session-dir|session-file> [--agent grok|claude]
// Without a path: the usage text on `io.err`, exit code 1. Without model
// settings: "No LLM configured. ..." on `io.err`, exit code 1, before the
// database is touched. A failed verdict or write-back costs only its row.
// Errors: the directory's, the store's, the reader's, the row query's.
CommandResult cmd_judge(const Words& words, const Io& io);

}  // namespace qv::cli::commands

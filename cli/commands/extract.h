// `extract`: one coding-agent session log turned into stored memories in the
// default database. The agent's reader reads the log and the assistant
// messages of at least 100 bytes go through the batch loop
// (corelib/extractors/chunk_session_text.h), which stores what the memory extractor returns.
#pragma once

#include "cli/commands/command.h"

// Namespace commands::misc: the name the command table knows `extract` by.
namespace qv::cli::commands::misc {

// extract <session-dir|session-file> [--agent grok|claude|kimi|codex]
// Without a path: the usage text on `io.err`, exit code 1. The store is
// opened (created and migrated) before the log is read; without model
// settings the two header lines are printed, "No LLM configured. ..." goes
// to `io.err` and the exit code is 1. Errors: the directory's, the store's,
// the reader's, the final edge count's.
CommandResult cmd_extract(const Words& words, const Io& io);

}  // namespace qv::cli::commands::misc

// `distill`: recorded agent sessions (session files, session_file.h) turned
// into memories by the memory extractor. Eager (no --mode): every session
// distilled at once, nothing logged. --mode recurrence / batch:
// distill_sessions.h.
#pragma once

#include "cli/commands/command.h"

namespace qv::cli::commands {

// distill <session.json|session-dir> [--dry-run], or any words with "--mode"
// (handed to distill_sessions unchanged). Exit 2 with "Unrecognized
// argument(s): ..." for an unknown flag or a second path; exit 1 with the
// usage for no path, with "No LLM configured..." when no model is set (before
// anything is read or created), with "No .json session files found at ..."
// for an empty directory. Unreadable files and failed extractions are
// warnings; the run ends with its summary.
CommandResult cmd_distill(const Words& words, const Io& io);

}  // namespace qv::cli::commands

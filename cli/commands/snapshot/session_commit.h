// `session-commit`: the end-of-session hook of a coding agent. Snapshots the
// store as a commit named after the session (by -m, by a one-line model
// summary of the session log, or from counts) and can push it at once. It
// makes the commit and the push by running `commit` and `push` with words of
// its own making, so it writes nothing itself.
#pragma once

#include "cli/commands/command.h"
#include "corelib/snapshot_repo/session_message.h"

namespace qv::cli::commands::git {

// `session-commit [<session-file|dir>] [--agent K] [-m M] [--l0-llm]
// [--push R] [--db P]`. A store with no commit and no record prints the
// empty-store line and writes nothing. An unreadable session log and model
// failures only warn (standard error) and fall back to the message from
// counts. Errors: word errors (followed by a line end and the usage text),
// "empty commit message", the store's, the snapshot's, commit's and push's;
// a failed push leaves the commit made.
CommandResult cmd_session_commit(const Words& words, const Io& io);

}  // namespace qv::cli::commands::git

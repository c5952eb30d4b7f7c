// `session-commit`: the end-of-session hook of a coding agent. Snapshots the
// store as a commit named after the session (by -m, by a one-line model
// summary of the session log, or from counts) and can push it at once. It
// makes the commit and the push by running `commit` and `push` with words of
// its own making, so it writes nothing itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/command.h"
#include "corelib/session/parsed_session.h"

namespace qv::cli::commands::git {

// `session-commit [<session-file|dir>] [--agent K] [-m M] [--l0-llm]
// [--push R] [--db P]`. A store with no commit and no record prints the
// empty-store line and writes nothing. An unreadable session log and model
// failures only warn (standard error) and fall back to the message from
// counts. Errors: word errors (followed by a line end and the usage text),
// "empty commit message", the store's, the snapshot's, commit's and push's;
// a failed push leaves the commit made.
CommandResult cmd_session_commit(const Words& words, const Io& io);

// "session {}: {} new lesson(s) ({} decisions, {} events)", cut to its first
// 256 characters.
std::string session_commit_message(std::string_view session, uint64_t new_lessons, uint64_t decisions, uint64_t events);

// What the model summarises: a "decision: " line per tool call, an "event: A
// → B" line per tool step, an "assistant: " line per kept text, each field
// cut; lines stop once the text passes 3000 characters (the line that
// crossed stays).
std::string session_activity(const session::ParsedSession& session);

// A model reply as one line: white-space runs become single blanks, cut to
// 256 characters; none when nothing is left.
std::optional<std::string> summary_line(std::string_view reply);

}  // namespace qv::cli::commands::git

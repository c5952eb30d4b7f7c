// The logged modes of `distill`. Recurrence: every session's turns are logged
// in session_logs with one embedding of its text, and the session is
// distilled only when an already distilled session is similar enough, else
// it stays pending. Batch: the oldest pending sessions are checked again
// (those without an embedding are distilled directly).
#pragma once

#include <cstdint>
#include <string_view>

#include "cli/commands/command.h"

namespace qv::cli::commands {

// Most pending sessions one batch run looks at.
inline constexpr int64_t kBatchSessions = 100;
// The name every mode of `distill` pins its store's content under.
inline constexpr std::string_view kDistillWork = "distill";

// distill --mode recurrence|batch [<session.json|session-dir>] [--db PATH]
// [--threshold F]. Options are read left to right (a later one wins; the word
// after --db, --threshold or --mode is always its value). Errors, before the
// database is opened: "unknown flag: {}", "missing value for {}", the float
// reader's message, "--mode must be recurrence|batch (eager is the default
// mode), got: {}"; exit 1 with "No LLM configured..." when no model is set.
// After it is opened: the recurrence usage line without a path, "No .json
// session files found at {}", and any failed log write, extraction or
// store step (what was written stays).
CommandResult distill_sessions(const Words& words, const Io& io);

}  // namespace qv::cli::commands

// `reasoning`: the decisions an agent stated in its own prose, picked out of
// one session's assistant messages by the reasoning extractor, graded by the
// lesson judge and stored as causal edges in the default database.
#pragma once

#include <cstdint>

#include "cli/commands/command.h"

namespace qv::cli::commands {

// Messages scanned when no word gives a number.
inline constexpr uint64_t kDefaultReasoningMessages = 30;

// The message limit: the first word, in order and the path included, that is
// an unsigned 64-bit decimal ("+N" allowed); else 30.
uint64_t reasoning_message_limit(const Words& words);

// reasoning <session-dir|session-file> [max_messages] [--agent grok|claude]
// Without a path: the usage text on `io.err`, exit code 1. Without model
// settings: "No LLM configured. ..." on `io.err`, exit code 1, before the
// database is touched. Failed model calls are counted, never fatal. Errors:
// the directory's, the store's, the reader's, the final edge count's.
CommandResult cmd_reasoning(const Words& words, const Io& io);

}  // namespace qv::cli::commands

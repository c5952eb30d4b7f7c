// The session arguments shared by `extract`, `judge` and `reasoning`: which
// agent wrote the log and where it is.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/command.h"
#include "corelib/llm/settings.h"
#include "corelib/session/parser.h"
#include "corelib/store/store.h"

namespace qv::cli::commands::misc {

inline constexpr const char* kMsgUnknownAgent = "Unknown agent {}; falling back to grok";

struct AgentOption {
    session::AgentKind kind = session::AgentKind::Grok;
    std::string path;  // empty when none was given
};

// Walks the words after the command word: "--agent NAME" sets the kind (a
// name that matches no agent writes "Unknown agent NAME; falling back to
// grok" and a line feed to `err` and sets Grok; "--agent" as the last word
// is ignored); the first word not starting with "-" is the path; every other
// word is ignored. Never fails.
AgentOption parse_agent_option(const std::vector<std::string>& args, std::ostream& err);

// The input a command hands its reader: a directory for Grok, a file for the
// other agents, whatever the path names.
session::SessionInput session_input_for(const AgentOption& option);

// The start of a command that needs the chat endpoint before anything else:
// the agent option and the model settings, with the model banner printed on
// `io.out`. Nothing, after the usage text (no path) or "No LLM configured.
// ..." (no settings) on `io.err`: the command then ends with exit code 1,
// nothing opened.
struct ModelSessionStart {
    AgentOption option;
    llm::LlmSettings settings;
};
std::optional<ModelSessionStart> start_model_session_command(const Words& words, std::string_view usage, const Io& io);

// What a session command works on: the default database and the parsed log.
struct SessionRun {
    store::CausalStore store;
    session::ParsedSession parsed;
};

// Creates the default database's directory, opens the store (created and
// migrated when needed), then reads the log with the agent's reader. Errors:
// each step's, unchanged; the database may exist when the reader fails.
Result<SessionRun> open_session_run(const AgentOption& option);
// The same with the store pinned for the work `what` (open_store).
Result<SessionRun> open_session_run(const AgentOption& option, std::string_view what);

}  // namespace qv::cli::commands::misc

// The session arguments shared by `extract`, `judge` and `reasoning`: which
// agent wrote the log and where it is.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "corelib/session/parser.h"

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

}  // namespace qv::cli::commands::misc

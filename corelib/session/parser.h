// The session-log reader interface, the agents it knows and the reader table.
//
// A command looks the agent up (parse_agent_kind), builds the SessionInput,
// takes the reader with parser_for and calls parse once. Readers are
// stateless and the table is constant: any thread may use any reader.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "corelib/session/parsed_session.h"
#include "corelib/util/result.h"

namespace qv::session {

// Which agent wrote a log; the value is the index in the reader table.
enum class AgentKind { Grok = 0, ClaudeCode = 1, Kimi = 2, Codex = 3 };

// Reads one session log into a ParsedSession.
//
// Fails only on the input form (the reader's refusal text), a missing log
// ("Session file not found: {path}" or "chat_history.jsonl not found in
// {dir}") and a failed read (the file layer's text, invalid UTF-8 included);
// lines that are blank or do not parse are skipped. No partial record is
// returned on failure.
class SessionParser {
public:
    virtual ~SessionParser() = default;
    virtual Result<ParsedSession> parse(const SessionInput& input) const = 0;
};

// The reader of an agent: Grok takes a directory, the other three a file.
const SessionParser& parser_for(AgentKind kind);

// Agent names, compared whole after ASCII lower-casing (nothing trimmed):
// "grok", "grok-build"; "claude", "claude-code", "claude_code"; "kimi",
// "kimi-claw", "openclaw"; "codex", "openai-codex", "codex-cli". Nothing for
// any other name, the empty one included.
std::optional<AgentKind> parse_agent_kind(std::string_view name);

// The name commands print for an agent: "Grok", "ClaudeCode", "Kimi", "Codex".
std::string_view agent_kind_name(AgentKind kind);

}  // namespace qv::session

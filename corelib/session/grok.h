// The Grok reader: a session directory holding "chat_history.jsonl" (the
// conversation: tool calls, tool results, assistant texts) and, optionally,
// "events.jsonl" (the completed tool steps).
#pragma once

#include "corelib/session/parser.h"

namespace qv::session {

inline constexpr const char* kMsgGrokExpectsDirectory = "GrokParser expects a session directory, got {}";
inline constexpr const char* kMsgChatHistoryNotFound = "chat_history.jsonl not found in {}";

// Calls and results come from the chat log's "assistant" and "tool" /
// "tool_result" lines, steps from "tool_completed" events that name a tool
// and an outcome, texts from "assistant" lines whose content is a string of
// at least 100 bytes. A missing event log means no steps; an unreadable one
// fails the parse.
class GrokParser final : public SessionParser {
public:
    Result<ParsedSession> parse(const SessionInput& input) const override;
};

}  // namespace qv::session

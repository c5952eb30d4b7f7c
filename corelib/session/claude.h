// The Claude Code reader: one file of JSON lines, one conversation entry per
// line. Assistant entries give texts and "tool_use" calls; user entries give
// "tool_result" blocks, each a step whose outcome is read from its text.
#pragma once

#include <string>
#include <string_view>

#include "corelib/session/parser.h"
#include "corelib/util/json.h"

namespace qv::session {

inline constexpr const char* kMsgClaudeExpectsFile = "ClaudeParser expects a .jsonl file, got {}";

class ClaudeParser final : public SessionParser {
public:
    Result<ParsedSession> parse(const SessionInput& input) const override;
};

namespace claude {

// The text a result's outcome is read from: a string as it is; the string
// elements of a list joined by one space (other elements left out); any other
// value as compact JSON ("null" for a missing content).
std::string result_text(const json::Json& content);

// "error" when the fully lower-cased text contains "error", "failed",
// "traceback", "exception", "panic" or "denied"; "success" otherwise.
std::string_view result_outcome(std::string_view text);

}  // namespace claude

}  // namespace qv::session

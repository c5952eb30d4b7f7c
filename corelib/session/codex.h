// The Codex reader: one file of JSON lines; only "response_item" entries are
// used: assistant messages, function calls, and function-call outputs (each
// a step whose outcome is read from the output text).
#pragma once

#include <string_view>

#include "corelib/session/parser.h"

namespace qv::session {

inline constexpr const char* kMsgCodexExpectsFile = "CodexParser expects a .jsonl file, got {}";

class CodexParser final : public SessionParser {
public:
    Result<ParsedSession> parse(const SessionInput& input) const override;
};

namespace codex {

// The outcome of an output text, first rule that decides: contains "Process
// exited with code 0" → "success"; "exited with non-zero" → "error";
// "exited with code" without "code 0" → "error"; the fully lower-cased text
// contains "error", "traceback" or "panic" → "error"; else "success".
std::string_view output_outcome(std::string_view output);

}  // namespace codex

}  // namespace qv::session

// The Kimi / OpenClaw reader: one file of JSON line events; "message" events
// carry assistant texts and "toolCall" parts, and "toolResult" messages whose
// results name no call, so they are paired with the calls by order.
#pragma once

#include <string>
#include <string_view>

#include "corelib/session/parser.h"
#include "corelib/util/json.h"

namespace qv::session {

inline constexpr const char* kMsgKimiExpectsFile = "KimiParser expects a .jsonl file, got {}";

// Pairing: the calls of the latest assistant message that made calls wait in
// a queue; each result takes the oldest waiting call, and a result that finds
// the queue empty is dropped. A newer message with calls replaces the queue.
class KimiParser final : public SessionParser {
public:
    Result<ParsedSession> parse(const SessionInput& input) const override;
};

namespace kimi {

// The "text" of every object element whose "type" is "text" and whose
// "text" is a string, joined by one line feed; other elements passed over.
std::string join_text_parts(const json::Json& parts);

// "error" when the fully lower-cased text contains "error", "failed",
// "traceback", "exception", "denied" or "command not found"; else "success".
std::string_view result_outcome(std::string_view text);

}  // namespace kimi

}  // namespace qv::session

#include "corelib/session/kimi.h"

#include <array>
#include <deque>

#include "corelib/session/log_lines.h"
#include "corelib/session/record.h"
#include "corelib/session/steps.h"

namespace qv::session {

namespace {

using json::Json;

constexpr std::array<std::string_view, 3> kEntry = {"type", "message", "timestamp"};
constexpr std::array<std::string_view, 2> kMessage = {"role", "content"};
constexpr std::array<std::string_view, 6> kErrorWords = {"error",     "failed", "traceback",
                                                         "exception", "denied", "command not found"};

// One "message" line converted whole: its role, content and time text.
struct Entry {
    std::string type;
    bool has_message = false;
    std::optional<std::string> role;
    const Json* content = nullptr;
    std::optional<std::string> timestamp;
};

std::optional<Entry> read_entry(const Json& v) {
    auto m = record::members(v, kEntry);
    Entry e;
    if (!m || !record::required_text((*m)[0], e.type) || !record::optional_text((*m)[2], e.timestamp)) {
        return std::nullopt;
    }
    const Json* msg = (*m)[1];
    if (msg == nullptr || msg->is_null()) return e;
    auto mm = record::members(*msg, kMessage);
    if (!mm || !record::optional_text((*mm)[0], e.role)) return std::nullopt;
    e.has_message = true;
    e.content = (*mm)[1];
    return e;
}

// The text of a tool-result message's content.
std::string result_text(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (content.is_array()) return kimi::join_text_parts(content);
    return json::dump(content);
}

}  // namespace

namespace kimi {

std::string join_text_parts(const Json& parts) {
    std::string out;
    bool first = true;
    for (const auto& p : parts) {
        const std::string* type = record::text_at(p, "type");
        const std::string* text = record::text_at(p, "text");
        if (type == nullptr || *type != "text" || text == nullptr) continue;
        if (!first) out += '\n';
        out += *text;
        first = false;
    }
    return out;
}

std::string_view result_outcome(std::string_view text) { return steps::outcome_by_words(text, kErrorWords); }

}  // namespace kimi

Result<ParsedSession> KimiParser::parse(const SessionInput& input) const {
    QV_CHECK(lines::check_file_input(input, kMsgKimiExpectsFile));
    ParsedSession out;
    std::deque<SessionToolCall> pending;
    QV_CHECK(
        lines::for_each_record(input.path, {"type", "message", "timestamp", "role", "content"}, [&](const Json& v) {
            auto e = read_entry(v);
            if (!e || e->type != "message" || !e->has_message || !e->role) return;
            const Json& content = record::any_value(e->content);
            if (*e->role == "assistant") {
                if (content.is_string()) {
                    lines::keep_assistant_text(out.assistant_texts, content.get_ref<const std::string&>());
                    return;
                }
                if (!content.is_array()) return;
                std::deque<SessionToolCall> calls;
                for (const auto& part : content) {
                    const std::string* type = record::text_at(part, "type");
                    if (type == nullptr) continue;
                    if (*type == "text") {
                        if (const std::string* t = record::text_at(part, "text")) {
                            lines::keep_assistant_text(out.assistant_texts, *t);
                        }
                    } else if (*type == "toolCall") {
                        auto args = part.find("arguments");
                        SessionToolCall call{record::text_or_empty(part, "id"), record::text_or_empty(part, "name"),
                                             args == part.end() ? std::string() : json::dump(*args)};
                        out.tool_calls.push_back(call);
                        calls.push_back(std::move(call));
                    }
                }
                if (!calls.empty()) pending = std::move(calls);
            } else if (*e->role == "toolResult") {
                if (pending.empty()) return;
                const std::string text = result_text(content);
                SessionToolCall call = std::move(pending.front());
                pending.pop_front();
                out.tool_results.insert_or_assign(call.id, Json(text));
                out.tool_steps.push_back(
                    SessionToolStep{std::move(call.name), std::string(kimi::result_outcome(text)), e->timestamp});
            }
        }));
    return out;
}

}  // namespace qv::session

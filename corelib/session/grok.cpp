/*
 * Builds a session from a directory that holds two logs. The chat log is required and gives the
 * assistant texts, tool calls and tool results; the event log is optional and gives the steps.
 * Steps take their tool name and outcome directly from the events, so nothing is inferred from
 * result texts and no step is matched to a call by id. In both logs a line that does not convert
 * is skipped and reading goes on.
 */
#include "corelib/session/grok.h"

#include <fmt/format.h>

#include "corelib/session/log_lines.h"
#include "corelib/session/record.h"
#include "corelib/util/file.h"

namespace qv::session {

namespace {

using json::Json;

// The readers below pick members by position, so the order of the names in these three lists is
// tied to the indexes used there.
constexpr std::array<std::string_view, 4> kChatEntry = {"type", "content", "tool_calls", "tool_call_id"};
constexpr std::array<std::string_view, 3> kToolCallEntry = {"id", "name", "arguments"};
constexpr std::array<std::string_view, 4> kEventEntry = {"type", "tool_name", "outcome", "ts"};

// One line of chat_history.jsonl, converted whole or not at all.
struct ChatEntry {
    std::string type;
    const Json* content = nullptr;  // absent: null
    std::vector<SessionToolCall> tool_calls;
    std::optional<std::string> tool_call_id;
};

// The id, name and arguments are all required; a call that lacks one is not filled in with empty
// text.
std::optional<SessionToolCall> read_tool_call(const Json& v) {
    auto m = record::members(v, kToolCallEntry);
    SessionToolCall call;
    if (!m || !record::required_text((*m)[0], call.id) || !record::required_text((*m)[1], call.name) ||
        !record::required_text((*m)[2], call.arguments)) {
        return std::nullopt;
    }
    return call;
}

std::optional<ChatEntry> read_chat_entry(const Json& v) {
    auto m = record::members(v, kChatEntry);
    ChatEntry e;
    if (!m || !record::required_text((*m)[0], e.type)) return std::nullopt;
    e.content = (*m)[1];
    // A missing `tool_calls` gives no calls, but one that is present must be a list.
    if (const Json* calls = (*m)[2]) {
        if (!calls->is_array()) return std::nullopt;  // null included
        for (const auto& c : *calls) {
            auto call = read_tool_call(c);
            // One malformed call rejects the whole entry, along with its text and the calls
            // already read.
            if (!call) return std::nullopt;
            e.tool_calls.push_back(std::move(*call));
        }
    }
    if (!record::optional_text((*m)[3], e.tool_call_id)) return std::nullopt;
    return e;
}

const std::initializer_list<std::string_view> kChatFields = {"type", "content", "tool_calls", "tool_call_id",
                                                             "id",   "name",    "arguments"};

}  // namespace

Result<ParsedSession> GrokParser::parse(const SessionInput& input) const {
    if (input.form != SessionInput::Form::Directory) {
        return Error(fmt::format(fmt::runtime(kMsgGrokExpectsDirectory), input.path.string()));
    }
    const auto chat_path = input.path / "chat_history.jsonl";
    const auto events_path = input.path / "events.jsonl";
    // Without the chat log there is no session, so this is an error; a missing event log only
    // leaves the steps empty.
    if (!file::has_metadata(chat_path)) {
        return Error(fmt::format(fmt::runtime(kMsgChatHistoryNotFound), input.path.string()));
    }

    ParsedSession out;
    // The chat log is read once; calls, results and texts come from the same
    // lines in the same order as two separate passes would give them.
    std::vector<std::string> texts;
    QV_CHECK(lines::for_each_record(chat_path, kChatFields, [&](const Json& v) {
        auto e = read_chat_entry(v);
        if (!e) return;
        if (e->type == "assistant") {
            for (auto& c : e->tool_calls) out.tool_calls.push_back(std::move(c));
            // Content that is not a string adds no text, but the calls of the same entry are
            // already kept.
            if (e->content != nullptr && e->content->is_string()) {
                lines::keep_assistant_text(texts, e->content->get_ref<const std::string&>());
            }
        } else if ((e->type == "tool" || e->type == "tool_result") && e->tool_call_id) {
            // A result without a call id is dropped, and a repeated id keeps the last result.
            out.tool_results.insert_or_assign(*e->tool_call_id, record::any_value(e->content));
        }
    }));

    if (file::has_metadata(events_path)) {
        QV_CHECK(lines::for_each_record(events_path, {"type", "tool_name", "outcome", "ts"}, [&](const Json& v) {
            auto m = record::members(v, kEventEntry);
            std::string type;
            std::optional<std::string> tool, outcome, ts;
            // As with chat lines, one wrong member drops the event, even when it is only the time.
            if (!m || !record::required_text((*m)[0], type) || !record::optional_text((*m)[1], tool) ||
                !record::optional_text((*m)[2], outcome) || !record::optional_text((*m)[3], ts)) {
                return;
            }
            // A step needs both a tool name and an outcome, while the time may be absent. The
            // outcome is stored as the log words it.
            if (type == "tool_completed" && tool && outcome) {
                out.tool_steps.push_back(SessionToolStep{std::move(*tool), std::move(*outcome), std::move(ts)});
            }
        }));
    }
    out.assistant_texts = std::move(texts);
    return out;
}

}  // namespace qv::session

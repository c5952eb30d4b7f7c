/*
 * Turns a conversation log into assistant texts, tool calls, tool results and steps. Each line is
 * first reduced to its type and message content, and the type then picks the reader for assistant
 * or user content. Both readers fill the same session and share one table of call names: assistant
 * entries add to it and user entries look names up. A call must therefore come before its result
 * in the file for the step to find its name.
 */
#include "corelib/session/claude.h"

#include <array>

#include "corelib/session/log_lines.h"
#include "corelib/session/record.h"
#include "corelib/session/steps.h"

namespace qv::session {

namespace {

using json::Json;

constexpr std::array<std::string_view, 2> kEntry = {"type", "message"};
constexpr std::array<std::string_view, 1> kMessage = {"content"};
constexpr std::array<std::string_view, 6> kErrorWords = {"error",     "failed", "traceback",
                                                         "exception", "panic",  "denied"};

// One line: the entry type and its message content (null when the message has
// none); `has_message` false when the entry has no message.
struct Entry {
    std::string type;
    bool has_message = false;
    // Points at the parsed value instead of owning a copy, so an entry is used only within the
    // callback that received the line.
    const Json* content = nullptr;
};

std::optional<Entry> read_entry(const Json& v) {
    auto m = record::members(v, kEntry);
    Entry e;
    if (!m || !record::required_text((*m)[0], e.type)) return std::nullopt;
    const Json* msg = (*m)[1];
    // An entry without a message is still valid; `has_message` stays false and the caller skips
    // it.
    if (msg == nullptr || msg->is_null()) return e;
    auto mm = record::members(*msg, kMessage);
    if (!mm) return std::nullopt;
    e.has_message = true;
    e.content = (*mm)[0];
    return e;
}

void read_assistant(const Json& content, ParsedSession& out, steps::CallNames& names) {
    if (content.is_string()) {
        lines::keep_assistant_text(out.assistant_texts, content.get_ref<const std::string&>());
        return;
    }
    if (!content.is_array()) return;
    for (const auto& block : content) {
        const std::string* type = record::text_at(block, "type");
        if (type == nullptr) continue;
        if (*type == "text") {
            if (const std::string* t = record::text_at(block, "text"))
                lines::keep_assistant_text(out.assistant_texts, *t);
        } else if (*type == "tool_use") {
            auto input = block.find("input");
            // The input is stored as JSON text; a call without one gets an empty string.
            out.tool_calls.push_back(SessionToolCall{record::text_or_empty(block, "id"),
                                                     record::text_or_empty(block, "name"),
                                                     input == block.end() ? std::string() : json::dump(*input)});
            names.add(out.tool_calls.back());
        }
    }
}

void read_user(const Json& content, ParsedSession& out, const steps::CallNames& names) {
    // Results come only as blocks of a list, so a user message that is a plain string adds
    // nothing.
    if (!content.is_array()) return;
    for (const auto& block : content) {
        const std::string* type = record::text_at(block, "type");
        if (type == nullptr || *type != "tool_result") continue;
        std::string id = record::text_or_empty(block, "tool_use_id");
        auto c = block.find("content");
        // A missing content is read as null. Its text, "null", holds none of the error words, so
        // the step counts as a success.
        const Json& value = c == block.end() ? record::any_value(nullptr) : *c;
        // The text is a temporary that is gone after this statement, so the outcome must be a view
        // of a fixed word, not of the text.
        const std::string_view outcome = claude::result_outcome(claude::result_text(value));
        std::string name = names.name_of(id);
        // A repeated id replaces the stored result, yet each block still adds its own step. The
        // name is looked up first because `id` is moved from here.
        out.tool_results.insert_or_assign(std::move(id), value);
        out.tool_steps.push_back(SessionToolStep{std::move(name), std::string(outcome), std::nullopt});
    }
}

}  // namespace

namespace claude {

std::string result_text(const Json& content) { return steps::value_text(content); }

std::string_view result_outcome(std::string_view text) { return steps::outcome_by_words(text, kErrorWords); }

}  // namespace claude

Result<ParsedSession> ClaudeParser::parse(const SessionInput& input) const {
    QV_CHECK(lines::check_file_input(input, kMsgClaudeExpectsFile));
    ParsedSession out;
    steps::CallNames names;
    QV_CHECK(lines::for_each_record(input.path, {"type", "message", "content"}, [&](const Json& v) {
        auto e = read_entry(v);
        if (!e || !e->has_message) return;
        const Json& content = record::any_value(e->content);
        if (e->type == "assistant") {
            read_assistant(content, out, names);
        } else if (e->type == "user") {
            read_user(content, out, names);
        }
    }));
    return out;
}

}  // namespace qv::session

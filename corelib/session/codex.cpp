/*
 * Turns a log of response items into assistant texts, function calls, results and steps. Each line
 * is converted whole, and the payload's type then decides what it adds to the session. Function
 * calls enter their names in a table that later outputs consult, so a call has to precede its
 * output for the step to find its name. The outcome of a step is worked out from the wording of
 * the output.
 */
#include "corelib/session/codex.h"

#include <array>

#include "corelib/session/log_lines.h"
#include "corelib/session/record.h"
#include "corelib/session/steps.h"

namespace qv::session {

namespace {

using json::Json;

constexpr std::array<std::string_view, 3> kEntry = {"type", "payload", "timestamp"};
// `read_entry` picks members by their position in this list, so the names here and the indexes
// there must change together.
constexpr std::array<std::string_view, 7> kPayload = {"type",    "role",   "name",   "arguments",
                                                      "call_id", "output", "content"};
constexpr std::array<std::string_view, 3> kLowerErrorWords = {"error", "traceback", "panic"};

// One "response_item" line converted whole.
struct Entry {
    std::string type;
    bool has_payload = false;
    std::optional<std::string> timestamp;
    // Payload members; absent and null are both none.
    std::optional<std::string> item_type, role, name, arguments, call_id, output;
    const Json* content = nullptr;
};

// A member that fails its text conversion discards the whole line, even one the item would not
// use, such as `arguments` on a message. A missing or null payload is no failure and leaves
// `has_payload` false.
std::optional<Entry> read_entry(const Json& v) {
    auto m = record::members(v, kEntry);
    Entry e;
    if (!m || !record::required_text((*m)[0], e.type) || !record::optional_text((*m)[2], e.timestamp)) {
        return std::nullopt;
    }
    const Json* payload = (*m)[1];
    if (payload == nullptr || payload->is_null()) return e;
    auto p = record::members(*payload, kPayload);
    if (!p || !record::optional_text((*p)[0], e.item_type) || !record::optional_text((*p)[1], e.role) ||
        !record::optional_text((*p)[2], e.name) || !record::optional_text((*p)[3], e.arguments) ||
        !record::optional_text((*p)[4], e.call_id) || !record::optional_text((*p)[5], e.output)) {
        return std::nullopt;
    }
    e.has_payload = true;
    e.content = (*p)[6];
    return e;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

namespace codex {

std::string_view output_outcome(std::string_view output) {
    // Tested before the word scan, so a command that ends with code 0 and prints "0 errors" still
    // counts as a success.
    if (contains(output, "Process exited with code 0")) return "success";
    if (contains(output, "exited with non-zero")) return "error";
    // "exited with code 1" is an error here. "Command exited with code 0" passes the first rule by
    // for want of "Process" and is held back here by "code 0", so the words decide.
    if (contains(output, "exited with code") && !contains(output, "code 0")) return "error";
    return steps::outcome_by_words(output, kLowerErrorWords);
}

}  // namespace codex

Result<ParsedSession> CodexParser::parse(const SessionInput& input) const {
    QV_CHECK(lines::check_file_input(input, kMsgCodexExpectsFile));
    ParsedSession out;
    steps::CallNames names;
    QV_CHECK(lines::for_each_record(
        input.path, {"type", "payload", "timestamp", "role", "name", "arguments", "call_id", "output", "content"},
        [&](const Json& v) {
            auto e = read_entry(v);
            if (!e || e->type != "response_item" || !e->has_payload) return;
            const std::string item = e->item_type.value_or("");
            if (item == "message") {
                // An absent role also differs from "assistant", so such a message is skipped.
                if (e->role != "assistant") return;
                const Json& content = record::any_value(e->content);
                if (content.is_string()) {
                    lines::keep_assistant_text(out.assistant_texts, content.get_ref<const std::string&>());
                } else if (content.is_array()) {
                    // Any part with a `text` string is kept, whatever its own type says.
                    for (const auto& part : content)
                        if (const std::string* t = record::text_at(part, "text"))
                            lines::keep_assistant_text(out.assistant_texts, *t);
                }
            } else if (item == "function_call") {
                // Missing members become empty strings, so an incomplete call is still recorded.
                out.tool_calls.push_back(
                    SessionToolCall{e->call_id.value_or(""), e->name.value_or(""), e->arguments.value_or("")});
                names.add(out.tool_calls.back());
            } else if (item == "function_call_output") {
                // Outputs without a call id share the empty key: a later one replaces the stored
                // result, but each adds a step.
                std::string id = e->call_id.value_or("");
                std::string output = e->output.value_or("");
                std::string name = names.name_of(id);
                // The outcome has to be read before the next statement moves `output` away.
                std::string outcome(codex::output_outcome(output));
                out.tool_results.insert_or_assign(std::move(id), Json(std::move(output)));
                // The time comes from the line itself, not from its payload.
                out.tool_steps.push_back(SessionToolStep{std::move(name), std::move(outcome), e->timestamp});
            }
        }));
    return out;
}

}  // namespace qv::session

// What each session reader takes from its own format: calls, results, steps
// and their outcome words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/session/claude.h"
#include "corelib/session/codex.h"
#include "corelib/session/grok.h"
#include "corelib/session/kimi.h"
#include "tests/cpp/session_fixture.h"
#include "tests/cpp/support/error_text.h"

namespace qv::session {
namespace {

using nlohmann::json;
using testing_session::parse_log;
using testing_session::TempDir;
using testing_session::write_file;

// Feeds small handwritten logs to the Kimi, Codex, Claude and Grok readers and checks which calls,
// results, steps and assistant texts come out. Each test mixes valid records with malformed, early
// or unmatched ones, so the expected lists also show what a reader skips. The order of the records
// matters, since a result is matched against the calls read before it. The outcome rules of Kimi
// and Codex are also tested directly, and they differ between formats, so a word that means an
// error in one may pass in another. Steps are compared as "name:outcome", where an empty name
// means that no call was found.
std::vector<std::string> step_names(const ParsedSession& s) {
    std::vector<std::string> out;
    for (const auto& st : s.tool_steps) out.push_back(st.tool_name + ":" + st.outcome);
    return out;
}

// Builds a log with one record to a line; line breaks inside a string are escaped by dump and do
// not split the record.
std::string lines(std::initializer_list<json> records) {
    std::string out;
    for (const auto& r : records) out += r.dump() + "\n";
    return out;
}

// Kimi results here carry no call id, so the reader pairs them by position with a queue of the
// calls from the latest message that had any.
TEST(KimiReader, ResultsPairWithTheLatestCallsByOrder) {
    auto assistant = [](json parts) {
        return json{{"type", "message"}, {"message", {{"role", "assistant"}, {"content", parts}}}};
    };
    auto call = [](const char* id, const char* name) {
        return json{{"type", "toolCall"}, {"id", id}, {"name", name}, {"arguments", {{"b", 1}, {"a", "x"}}}};
    };
    auto result = [](json content, json ts = nullptr) {
        json e = {{"type", "message"}, {"message", {{"role", "toolResult"}, {"content", content}}}};
        if (!ts.is_null()) e["timestamp"] = ts;
        return e;
    };
    // The queue goes from empty to [A, B], and "first" takes A. The text-only message leaves [B],
    // then the message with C replaces the queue, so B never gets a result. The two-part result
    // takes C, and "third" finds the queue empty and adds no step.
    const std::string log = lines({
        result("before any call"),
        assistant({call("A", "read"), call("B", "write")}),
        result("first", "t1"),
        assistant({{{"type", "text"}, {"text", "short"}}}),  // no calls: the queue stays
        assistant({call("C", "bash")}),
        result(json::array({{{"type", "text"}, {"text", "line one"}},
                            {{"type", "image"}},
                            {{"type", "text"}, {"text", "Permission DENIED"}}})),
        result("bash: foo: command not found", 12),  // numeric timestamp: the line is skipped
        result("third"),
    });
    auto s = parse_log(AgentKind::Kimi, log);
    ASSERT_EQ(s.tool_calls.size(), 3u);
    // The keys come out sorted because the JSON library keeps objects in key order; the log had
    // "b" first.
    EXPECT_EQ(s.tool_calls[0].arguments, R"({"a":"x","b":1})");
    EXPECT_EQ(step_names(s), (std::vector<std::string>{"read:success", "bash:error"}));
    EXPECT_EQ(s.tool_steps[0].timestamp, std::optional<std::string>("t1"));
    EXPECT_EQ(s.tool_steps[1].timestamp, std::nullopt);
    EXPECT_EQ(s.tool_results.at("A"), json("first"));
    // Text parts are joined with a line break and the image between them is passed over. The
    // denial in the second part is what makes the bash step an error.
    EXPECT_EQ(s.tool_results.at("C"), json("line one\nPermission DENIED"));
    EXPECT_EQ(s.tool_results.count("B"), 0u);
    // Results that found no call are not stored under an empty id either.
    EXPECT_EQ(s.tool_results.size(), 2u);
}

TEST(KimiReader, OutcomeWords) {
    // Matching ignores case. "panicked" is not among the error words, and empty text counts as
    // success.
    const std::pair<const char*, const char*> cases[] = {
        {"bash: x: command not found", "error"},
        {"thread panicked at main", "success"},
        {"ACCESS DENIED", "error"},
        {"Traceback (most recent call last)", "error"},
        {"all good", "success"},
        {"", "success"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(kimi::result_outcome(text), want) << text;
    // Parts that are not text, or not even objects, are skipped without an error.
    EXPECT_EQ(kimi::join_text_parts(json::array({{{"type", "image"}}, 3})), "");
}

TEST(CodexReader, OutputsAndTheirOutcomes) {
    // An exit code of 0 wins over error words that follow it, as in the first case. Without an
    // exit code the words decide, so even "0 errors" is an error. The case with 12 shows that
    // codes of more than one digit count as failures too.
    const std::pair<const char*, const char*> cases[] = {
        {"Process exited with code 0\nerror: none", "success"},
        {"0 errors", "error"},
        {"exited with code 1", "error"},
        {"exited with code 12", "error"},
        {"exited with code 0, no problems", "success"},
        {"exited with non-zero status", "error"},
        {"TRACEBACK", "error"},
        {"", "success"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(codex::output_outcome(text), want) << text;

    auto item = [](json payload, json ts = nullptr) {
        json e = {{"type", "response_item"}, {"payload", payload}};
        if (!ts.is_null()) e["timestamp"] = ts;
        return e;
    };
    // Codex pairs by call_id, using the calls read so far. The first output for c1 precedes its
    // call and gets no name; the second comes after two calls with that id and takes the later
    // one, "apply". The output for zz has neither a call nor an output text, yet still makes a
    // step.
    const std::string log = lines({
        item({{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "early"}}),
        item({{"type", "function_call"}, {"name", "shell"}, {"arguments", "{\"cmd\":\"ls\"}"}, {"call_id", "c1"}}),
        item({{"type", "function_call"}, {"name", "apply"}, {"call_id", "c1"}}),
        item({{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "Process exited with code 0\nerror"}},
             "T"),
        item({{"type", "function_call_output"}, {"call_id", "c1"}, {"output", {{"x", 1}}}}),  // skipped
        item({{"type", "function_call_output"}, {"call_id", "zz"}}),
        item({{"type", "message"}, {"role", "user"}, {"content", std::string(150, 'u')}}),
        item({{"type", "message"},
              {"role", "assistant"},
              {"content", json::array({{{"type", "x"}, {"text", std::string(150, 'a')}}, {{"text", 5}}})}}),
        json{{"type", "event_msg"}, {"payload", {{"type", "function_call"}, {"call_id", "c9"}}}},
        item(nullptr),
    });
    auto s = parse_log(AgentKind::Codex, log);
    EXPECT_EQ(step_names(s), (std::vector<std::string>{":success", "apply:success", ":success"}));
    EXPECT_EQ(s.tool_steps[1].timestamp, std::optional<std::string>("T"));
    // The function_call inside an event_msg record is not counted, because the outer type must be
    // response_item.
    ASSERT_EQ(s.tool_calls.size(), 2u);
    EXPECT_EQ(s.tool_calls[0].arguments, "{\"cmd\":\"ls\"}");
    EXPECT_EQ(s.tool_calls[1].arguments, "");
    // A later result replaces an earlier one under the same id. The object output was skipped
    // whole, so it neither replaces this text nor adds a step.
    EXPECT_EQ(s.tool_results.at("c1"), json("Process exited with code 0\nerror"));
    EXPECT_EQ(s.tool_results.at("zz"), json(""));
    // The part is accepted although its type is "x", since its text is a string; the part with the
    // number 5 is left out. The equally long user message is not taken.
    EXPECT_EQ(s.assistant_texts, std::vector<std::string>{std::string(150, 'a')});
}

TEST(ClaudeReader, CallsResultsAndOutcomes) {
    // The inner role says "user" on purpose: the reader must go by the entry's outer type.
    auto assistant = [](json content) {
        return json{{"type", "assistant"}, {"message", {{"role", "user"}, {"content", content}}}};
    };
    auto user = [](json content) { return json{{"type", "user"}, {"message", {{"content", content}}}}; };
    auto result = [](const char* id, json content) {
        json b = {{"type", "tool_result"}, {"tool_use_id", id}};
        // A discarded value stands for "leave the content key out", because null has to remain
        // usable as real content.
        if (!content.is_discarded()) b["content"] = content;
        return b;
    };
    // The numeric id 7 is read as an empty id, and the result without an id then pairs with that
    // call, Read. Both results for t2 go to Write, the later call with that id.
    const std::string log = lines({
        user(json::array({result("t0", "early")})),
        assistant(json::array({
            {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"b", 2}, {"a", 1}}}},
            {{"type", "tool_use"}, {"id", 7}, {"name", "Read"}},
            {{"type", "tool_use"}, {"id", "t2"}, {"name", "Edit"}, {"input", nullptr}},
            {{"type", "tool_use"}, {"id", "t2"}, {"name", "Write"}},
            {{"type", "text"}, {"text", std::string(100, 'x')}},
            {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ignored in an assistant entry"}},
        })),
        user(json::array({
            result("t1", "Permission DENIED"),
            result("t1", "bash: foo: command not found"),
            result("t2", json::array({"fine", "then Error"})),
            result("t2", json::array({{{"type", "text"}, {"text", "Error"}}})),
            {{"type", "tool_result"}},
            result("t3", json(json::value_t::discarded)),
        })),
        user("plain text adds nothing"),
    });
    auto s = parse_log(AgentKind::ClaudeCode, log);
    ASSERT_EQ(s.tool_calls.size(), 4u);
    EXPECT_EQ(s.tool_calls[0].arguments, R"({"a":1,"b":2})");
    EXPECT_EQ(s.tool_calls[1].id, "");
    EXPECT_EQ(s.tool_calls[1].arguments, "");
    // An input of null is kept as the text "null", whereas a missing input gives empty arguments,
    // as for the call before it.
    EXPECT_EQ(s.tool_calls[2].arguments, "null");
    // One step for each result in the user entries, in log order; the result inside the assistant
    // entry adds none. "command not found" is a success here, unlike in the Kimi reader. The
    // second t2 result is a success because its "Error" sits in an object, and only plain strings
    // of a list are read.
    EXPECT_EQ(step_names(s), (std::vector<std::string>{":success", "Bash:error", "Bash:success", "Write:error",
                                                       "Write:success", "Read:success", ":success"}));
    EXPECT_EQ(s.tool_results.at("t1"), json("bash: foo: command not found"));
    // A result without content is still recorded, as null, so its id can be found.
    EXPECT_EQ(s.tool_results.at("t3"), json(nullptr));
    EXPECT_EQ(s.tool_results.at(""), json(nullptr));
    EXPECT_EQ(s.assistant_texts, std::vector<std::string>{std::string(100, 'x')});
    EXPECT_EQ(claude::result_text(json::array({"a", 1, {{"k", "v"}}, "b"})), "a b");
    EXPECT_EQ(claude::result_text(nullptr), "null");
}

TEST(GrokReader, ChatLogAndEventLog) {
    TempDir dir;
    const std::string calls =
        R"([{"id":"g1","name":"read_file","arguments":"{\"path\":\"a\"}"},{"id":"g2","name":"write","arguments":"{}"}])";
    // Among the lines are near misses: a null call list, a call whose arguments are an object
    // instead of a string, assistant content given as a list, a tool line without an id and a type
    // with the wrong case. None of them may add a call, result or text.
    write_file(dir.path / "chat_history.jsonl",
               R"({"type":"assistant","content":")" + std::string(150, 'a') + R"(","tool_calls":)" + calls + "}\n" +
                   R"({"type":"assistant","content":"x","tool_calls":null})" + "\n" +
                   R"({"type":"assistant","tool_calls":[{"id":"g3","name":"n","arguments":{"x":1}}]})" + "\n" +
                   R"({"type":"assistant","content":[{"type":"text","text":")" + std::string(150, 'b') + R"("}]})" +
                   "\n" + R"({"type":"tool","tool_call_id":"g1","content":"one"})" + "\n" +
                   R"({"type":"tool_result","tool_call_id":"g1","content":{"two":2}})" + "\n" +
                   R"({"type":"tool","tool_call_id":"g9"})" + "\n" + R"({"type":"tool","content":"no id"})" + "\n" +
                   R"({"type":"Tool","tool_call_id":"g2","content":"wrong case"})" + "\n");
    auto only_chat = parser_for(AgentKind::Grok).parse(SessionInput::directory(dir.path));
    ASSERT_TRUE(only_chat.ok()) << only_chat.error().to_string();
    // Tool results in the chat log make no steps; those come from the event log, and its absence
    // is not an error.
    EXPECT_TRUE(only_chat->tool_steps.empty());
    ASSERT_EQ(only_chat->tool_calls.size(), 2u);
    EXPECT_EQ(only_chat->tool_calls[0].arguments, "{\"path\":\"a\"}");
    // Both "tool" and "tool_result" lines are results, and the later one replaces "one" for g1.
    EXPECT_EQ(only_chat->tool_results.at("g1"), json({{"two", 2}}));
    EXPECT_EQ(only_chat->tool_results.at("g9"), json(nullptr));
    EXPECT_EQ(only_chat->tool_results.size(), 2u);
    EXPECT_EQ(only_chat->assistant_texts, std::vector<std::string>{std::string(150, 'a')});

    // An event needs a name and an outcome. A timestamp may be missing, but one of the wrong type
    // drops the whole event, as in the fourth line.
    write_file(dir.path / "events.jsonl",
               std::string(
                   R"({"type":"tool_completed","tool_name":"write","outcome":"failure","ts":"2025-03-01T10:00:00Z"})") +
                   "\n" + R"({"type":"tool_completed","tool_name":"read_file","outcome":"success"})" + "\n" +
                   R"({"type":"tool_completed","tool_name":"x"})" + "\n" +
                   R"({"type":"tool_completed","tool_name":"x","outcome":"ok","ts":5})" + "\n" +
                   R"({"type":"tool_started","tool_name":"x","outcome":"ok"})" + "\n");
    auto s = parser_for(AgentKind::Grok).parse(SessionInput::directory(dir.path));
    ASSERT_TRUE(s.ok());
    // The outcome word is passed on as logged: "failure" is not turned into "error".
    EXPECT_EQ(step_names(*s), (std::vector<std::string>{"write:failure", "read_file:success"}));
    EXPECT_EQ(s->tool_steps[0].timestamp, std::optional<std::string>("2025-03-01T10:00:00Z"));
    EXPECT_EQ(s->tool_steps[1].timestamp, std::nullopt);

    // An event log that exists but cannot be read fails the whole parse.
    write_file(dir.path / "events.jsonl", "\xFF\n");
    // The byte FF cannot occur in valid UTF-8. The chat log is still good, so the failure comes
    // from the event log alone.
    EXPECT_FALSE(parser_for(AgentKind::Grok).parse(SessionInput::directory(dir.path)).ok());
}

}  // namespace
}  // namespace qv::session

/*
 * Requests go straight into MemoryServer::handle_request, with no transport, to pin protocol
 * answers, error texts, argument decoding, logs and metrics. Most tests build a server over echo
 * operations, which return the arguments they received as text, so a decoded call can be compared
 * as one string. Tests that need only the outcome go through ask(), while those that inspect the
 * peer or the exact serialized bytes call the server directly. Log captures are opened before the
 * request they observe, and the metrics registry is shared by the whole process, so the metric
 * test gives its servers distinct labels.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/server/memory_server.h"
#include "corelib/observability/metrics.h"
#include "tests/cpp/echo_operations_util.h"
#include "tests/cpp/support/log_capture.h"

namespace {

using namespace qv;
using server::MemoryServer;
using server::RequestContext;
using Json = json::Json;

// The text "null" gives a JSON null, which is how the tables express a request with null params.
Json P(const char* text) { return Json::parse(text); }

// Flattens the server's result-or-error reply so that table rows can check either outcome through
// one body.
struct Answer {
    bool ok;
    Json body;  // result, or {"code","message"}
};

// Each call gets a new context and peer, so nothing recorded on the peer by one request reaches
// the next. An error takes precedence; without one, the result is dereferenced unchecked.
Answer ask(const MemoryServer& s, std::string_view method, const Json& params) {
    RequestContext ctx{1, std::make_shared<server::PeerInfo>()};
    auto r = s.handle_request(method, params, ctx);
    if (r.error) return {false, Json{{"code", r.error->code}, {"message", r.error->message}}};
    // The result is serialized and parsed again, so tests compare what the JSON text carries
    // rather than the server's in-memory value.
    return {true, Json::parse(json::dump(*r.result))};
}

// The memory pointer is null because the echo operations stand in for the real ones; a test that
// swaps in an operation using the memory would have to supply one.
MemoryServer echo_server(std::string_view label = server::kTransportStdio) {
    return MemoryServer(nullptr, label, mcp_test::echo_operations());
}

// Usable only on a successful tool call: an error body has "code" and "message" but no "content".
std::string text_of(const Answer& a) { return a.body["content"][0]["text"].get<std::string>(); }

TEST(McpServer, InitializeNegotiatesRevision) {
    struct Case {
        const char* params;
        const char* answered;
        bool warned;
    };
    // A revision is echoed only on an exact match with a supported one. Anything else gets
    // 2025-11-25 plus a warning: a date one day later, a trailing space, a number instead of a
    // string, or no member at all. The answer is thus not the nearest or the newest revision, as
    // 2026-07-28 is supported too.
    const Case cases[] = {
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05", false},
        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26", false},
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18", false},
        {R"({"protocolVersion":"2025-11-25"})", "2025-11-25", false},
        {R"({"protocolVersion":"2026-07-28"})", "2026-07-28", false},
        {R"({"protocolVersion":"2025-11-26"})", "2025-11-25", true},
        {R"({"protocolVersion":"2025-11-25 "})", "2025-11-25", true},
        {R"({"protocolVersion":""})", "2025-11-25", true},
        {R"({"protocolVersion":20241105})", "2025-11-25", true},
        {R"({})", "2025-11-25", true},
    };
    auto s = echo_server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        // Opened anew for each row so that the count below covers this request alone.
        qv::testing::LogCapture logs("warn");
        RequestContext ctx{1, std::make_shared<server::PeerInfo>()};
        auto r = s.handle_request("initialize", P(c.params), ctx);
        ASSERT_TRUE(r.result);
        // Exactly these members, in this order; no "instructions".
        EXPECT_EQ(json::dump(*r.result),
                  std::string(R"({"protocolVersion":")") + c.answered +
                      R"(","capabilities":{"tools":{}},"serverInfo":{"name":"quorvel-mcp","version":"0.10.0"}})");
        EXPECT_EQ(logs.events("client requested unsupported protocol version; falling back to server default").size(),
                  c.warned ? 1u : 0u);
        // The peer keeps the client's params as they were sent, even when the requested version
        // was replaced in the answer.
        ASSERT_TRUE(ctx.peer->client);
        EXPECT_EQ(*ctx.peer->client, P(c.params));
    }
}

// Resolved from this source file's own path, so the golden directory must still be there when the
// test runs.
std::filesystem::path golden(const char* name) {
    return std::filesystem::path(__FILE__).parent_path() / "golden" / name;
}

TEST(McpServer, ToolsListMatchesGolden) {
    auto s = echo_server();
    // Binary mode keeps line endings untouched, since the comparison is byte for byte.
    std::ifstream in(golden("tools_list.json"), std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file";
    std::stringstream want;
    want << in.rdbuf();
    // Null params, empty params and a cursor must give the same complete list: the cursor is
    // accepted but does not page.
    for (const char* params : {"null", R"({})", R"({"cursor":"abc"})"}) {
        // Listing tools is expected to work without a peer, hence the null pointer.
        RequestContext ctx{1, nullptr};
        auto r = s.handle_request("tools/list", P(params), ctx);
        ASSERT_TRUE(r.result);
        // The golden file ends with a newline that the serialized result lacks. Comparing text
        // also pins the order of members, so reordering a schema means updating the golden file.
        EXPECT_EQ(json::dump(*r.result) + "\n", want.str()) << params;
    }
}

TEST(McpServer, RequestsAndErrors) {
    struct Case {
        const char* method;
        const char* params;
        // For a nonzero code, `expect` is the plain error message instead of JSON.
        int code;  // 0: a result equal to `expect`
        const char* expect;
    };
    // The rows also fix which check comes first. An unknown tool with a "task" member gets -32603
    // about tasks, not "tool not found", so the task branch is taken before the name lookup can
    // refuse the call; a known tool with a task gets -32602. For an unsupported method the message
    // is just the method name.
    const Case cases[] = {
        {"ping", "null", 0, "{}"},
        {"resources/list", "{}", 0, R"({"resources":[]})"},
        {"resources/templates/list", "{}", 0, R"({"resourceTemplates":[]})"},
        {"prompts/list", "{}", 0, R"({"prompts":[]})"},
        {"completion/complete", "{}", 0, R"({"completion":{"values":[]}})"},
        {"prompts/get", "{}", -32601, "prompts/get"},
        {"logging/setLevel", "{}", -32601, "logging/setLevel"},
        {"tasks/list", "{}", -32601, "tasks/list"},
        {"foo/bar", "{}", -32601, "foo/bar"},
        {"tools/call", R"({"name":"Search_memory","arguments":{"query":"q"}})", -32602, "tool not found"},
        {"tools/call", R"({"name":"search_memory","arguments":{"query":"q"},"task":{"ttl":1}})", -32602,
         "Tool does not support task-based invocation"},
        {"tools/call", R"({"name":"nope","task":{}})", -32603, "Task processing not implemented"},
        {"tools/call", R"({"arguments":{}})", -32602, "missing field `name`"},
        {"tools/call", R"({"name":"trace_cause","arguments":"x"})", -32602,
         "invalid type: string \"x\", expected a map"},
    };
    auto s = echo_server();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        qv::testing::LogCapture logs;
        auto a = ask(s, c.method, P(c.params));
        if (c.code == 0) {
            ASSERT_TRUE(a.ok) << a.body.dump();
            EXPECT_EQ(a.body, P(c.expect));
        } else {
            ASSERT_FALSE(a.ok) << a.body.dump();
            EXPECT_EQ(a.body["code"], c.code);
            EXPECT_EQ(a.body["message"], c.expect);
        }
        EXPECT_TRUE(logs.events("tool call").empty());  // refused calls leave no trace
    }
    qv::testing::LogCapture logs;
    // The reply is ignored because the table already checks it. What matters here is that the
    // enqueueing line is logged once although the request ends in an error.
    ask(s, "tools/call", P(R"({"name":"nope","task":{}})"));
    EXPECT_EQ(logs.events("Enqueueing task for tool call: nope").size(), 1u);
}

TEST(McpServer, ArgumentDecodingErrors) {
    struct Case {
        const char* tool;
        const char* args;
        // nullptr marks a row whose arguments must be accepted.
        const char* reason;
    };
    // The wording depends on how the number was parsed. 18446744073709551616 is one past the
    // unsigned 64-bit range, so it becomes a double and is reported as a floating point of the
    // wrong type. 9223372036854775808 still fits an unsigned integer but not an i64, so it is an
    // invalid value instead. A whole number written as 5.0 stays a floating point and is refused
    // for usize.
    const Case cases[] = {
        {"search_memory", "{}", "missing field `query`"},
        {"search_memory", R"({"Query":"q"})", "missing field `query`"},
        {"search_memory", R"({"query":null})", "invalid type: null, expected a string"},
        {"search_memory", R"({"query":5})", "invalid type: integer `5`, expected a string"},
        {"search_memory", R"({"query":"q","explain":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {"search_memory", R"({"query":"q","limit":2.5})", "invalid type: floating point `2.5`, expected usize"},
        {"search_memory", R"({"query":"q","limit":5.0})", "invalid type: floating point `5.0`, expected usize"},
        {"search_memory", R"({"query":"q","limit":-1})", "invalid value: integer `-1`, expected usize"},
        {"search_memory", R"({"query":"q","limit":"5"})", "invalid type: string \"5\", expected usize"},
        {"search_memory", R"({"query":"q","limit":true})", "invalid type: boolean `true`, expected usize"},
        {"search_memory", R"({"query":"q","limit":[1]})", "invalid type: sequence, expected usize"},
        {"search_memory", R"({"query":"q","limit":{}})", "invalid type: map, expected usize"},
        {"search_memory", R"({"query":"q","limit":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected usize"},
        {"search_memory", R"({"query":"q","scope":"a\"b\n"})", nullptr},  // accepted: any text
        // Members are read in byte order of their names; a bad member is
        // reported ahead of a missing required field.
        {"search_memory", R"({"limit":-1,"explain":"x"})", "invalid type: string \"x\", expected a boolean"},
        {"search_memory", R"({"task_tag":1})", "invalid type: integer `1`, expected a string"},
        {"record_decision", "{}", "missing field `decision`"},
        {"record_decision", R"({"decision":"d","outcome":"o","relation":"r"})", "missing field `task_tag`"},
        {"record_decision", R"({"decision":"d","outcome":"o","relation":"r","task_tag":"t","influenced_by":"x"})",
         "invalid type: string \"x\", expected a sequence"},
        {"record_decision", R"({"decision":"d","outcome":"o","relation":"r","task_tag":"t","influenced_by":[1,null]})",
         "invalid type: null, expected i64"},
        {"record_fact", R"({"key":"k","value":"v","confidence":true})", "invalid type: boolean `true`, expected f64"},
        {"record_fact", R"({"key":"k","value":"v","confidence":"0.5"})", "invalid type: string \"0.5\", expected f64"},
        {"invalidate_decision", R"({"edge_id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"invalidate_decision", R"({"edge_id":null})", "invalid type: null, expected i64"},
        {"invalidate_pattern", R"({"edge_id":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {"invalidate_pattern", "{}", "missing field `edge_id`"},
        {"resolve_updates", R"({"apply":1})", "invalid type: integer `1`, expected a boolean"},
        {"counterfactual_query", R"({"decision":"d"})", "missing field `alternative`"},
        {"remember", R"({"messages":"m","date":1e-7})", "invalid type: floating point `1e-7`, expected a string"},
        {"reconstruct_lesson", R"({"query":"q","calibrate":0.0001})",
         "invalid type: floating point `0.0001`, expected usize"},
    };
    auto s = echo_server();
    // One capture spans the whole table, unlike in the previous test, because the final count is
    // taken over all rows together.
    qv::testing::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args);
        Json params = {{"name", c.tool}, {"arguments", P(c.args)}};
        auto a = ask(s, "tools/call", params);
        if (c.reason == nullptr) {
            EXPECT_TRUE(a.ok) << a.body.dump();
            // Skips the error checks, which would fail on a successful answer.
            continue;
        }
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.body["code"], -32602);
        // Decoding failures share this prefix, so the table holds only the part that varies.
        EXPECT_EQ(a.body["message"], std::string("failed to deserialize parameters: ") + c.reason);
    }
    EXPECT_EQ(logs.events("tool call").size(), 1u);  // only the accepted call
}

TEST(McpServer, ArgumentsReachOperationsUnchanged) {
    struct Case {
        const char* tool;
        const char* args;  // nullptr: no "arguments" member
        // In the echoed text a dash is an argument left unset, strings are in single quotes and
        // numbers are bare.
        const char* received;
    };
    // Null and missing optional arguments come out alike, but zero is a real value:
    // counterfactual_query turns a missing or null limit into 5 and keeps 0 as 0. In the same way
    // resolve_updates reads a null apply as false. Members a tool does not know are ignored
    // whatever their type, so prediction_report accepts a text limit. Odd values such as a
    // confidence of 7.5 or an empty task tag pass through, since decoding checks types and not
    // meaning.
    const Case cases[] = {
        {"record_decision",
         R"({"decision":"d","outcome":"o","relation":"whatever","task_tag":"","influenced_by":[],"context":null})",
         "record_decision('d','o','whatever','',-,-,[])"},
        {"record_decision",
         R"({"decision":"d","outcome":"o","relation":"r","task_tag":"t","confidence_source":"rule","influenced_by":[-3,9223372036854775807]})",
         "record_decision('d','o','r','t','rule',-,[-3,9223372036854775807])"},
        {"remember", R"({"messages":"a: b"})", "remember('a: b',-)"},
        {"search_causal", nullptr, "search_causal(-,-,-,-,-,-)"},
        {"search_causal", "null", "search_causal(-,-,-,-,-,-)"},
        {"search_causal", R"({"limit":0,"max_tokens":18446744073709551615,"explain":false,"detail_level":"zz"})",
         "search_causal(-,-,0,'zz',18446744073709551615,false)"},
        {"record_fact", R"({"key":"k","value":"v","confidence":1,"scope":"galaxy"})",
         "record_fact('k','v','galaxy',1,-)"},
        {"record_fact", R"({"key":"k","value":"v","confidence":7.5,"replace_same_key":true})",
         "record_fact('k','v',-,7.5,true)"},
        {"search_facts", R"({"query":"  ","limit":null})", "search_facts('  ',-,-)"},
        {"search_memory", R"({"query":"q","Query":"ignored","other_tool_field":[1],"explain":true})",
         "search_memory('q',-,-,-,-,-,true)"},
        {"trace_cause", R"({"outcome_description":""})", "trace_cause('')"},
        {"trace_cause_chain", R"({"outcome_description":"x","min_confidence":-2})", "trace_cause_chain('x',-,-2,-)"},
        {"invalidate_decision", R"({"edge_id":-7,"reason":"r"})", "invalidate_decision(-7,'r')"},
        {"invalidate_pattern", R"({"edge_id":0})", "invalidate_pattern(0,-)"},
        {"resolve_updates", "{}", "resolve_updates(-,false)"},
        {"resolve_updates", R"({"apply":null,"limit":3})", "resolve_updates(3,false)"},
        {"resolve_updates", R"({"apply":true})", "resolve_updates(-,true)"},
        {"search_patterns", R"({"task_tag":"t"})", "search_patterns(-,'t',-)"},
        {"causal_directory", R"({"limit":2})", "causal_directory(2)"},
        {"intervention_query", R"({"action":"a","max_depth":9})", "intervention_query('a',-,9,-)"},
        {"counterfactual_query", R"({"decision":"a","alternative":"b"})", "counterfactual_query('a','b',-,5)"},
        {"counterfactual_query", R"({"decision":"a","alternative":"b","limit":null})",
         "counterfactual_query('a','b',-,5)"},
        {"counterfactual_query", R"({"decision":"a","alternative":"b","limit":0})",
         "counterfactual_query('a','b',-,0)"},
        {"prediction_report", R"({"anything":[1,2],"limit":"x"})", "prediction_report()"},
        {"reconstruct_lesson", R"({"query":"q","calibrate":2})", "reconstruct_lesson('q',-,2)"},
    };
    auto s = echo_server();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + (c.args ? c.args : "(none)"));
        Json params = {{"name", c.tool}};
        // Left out for a nullptr row, so that a missing "arguments" member is tested apart from an
        // explicit null, which the next row sends.
        if (c.args) params["arguments"] = P(c.args);
        auto a = ask(s, "tools/call", params);
        ASSERT_TRUE(a.ok) << a.body.dump();
        // The whole body is compared, so a further content item or member in the result would fail
        // the row.
        EXPECT_EQ(a.body, Json({{"content", {{{"type", "text"}, {"text", c.received}}}}, {"isError", false}}));
    }
}

// The call status follows the first three bytes of the text alone.
TEST(McpServer, StatusInEventAndMetric) {
    // The texts probe the edges of the prefix rule. A leading space moves the sign away from the
    // start and gives "ok"; the sign alone, exactly three bytes, is enough for "error"; and the
    // bytes E2 9D 8D share two bytes with the error sign's E2 9D 8C but differ in the third, so
    // they give "ok".
    struct Case {
        const char* label;
        const char* text;
        const char* status;
    };
    // Each case has its own server label, so its series stands alone in the
    // process-wide registry.
    const Case cases[] = {
        {"status-t1", "❌ boom", "error"},
        {"status-t2", "❌", "error"},
        {"status-t3", " ❌ later", "ok"},
        {"status-t4", "fine ❌", "ok"},
        {"status-t5", "⚠ warning", "ok"},
        {"status-t6", "", "ok"},
        {"status-t7", "\xE2\x9D\x8D other sign", "ok"},
    };
    // Fresh labels on every run of the test (repeats share the registry).
    static int run = 0;
    ++run;
    for (const auto& c : cases) {
        const std::string label = std::string(c.label) + "-" + std::to_string(run);
        SCOPED_TRACE(label);
        auto ops = mcp_test::echo_operations();
        std::string text = c.text;
        // Replaces the echo for trace_cause with a function returning the row's text. It captures
        // its own copy of the string, so it does not depend on the loop's variable.
        ops->of<memory::ops::TraceCauseParams>() = [text](const memory::ops::MemoryPtr&,
                                                          const memory::ops::TraceCauseParams&) { return text; };
        MemoryServer s(nullptr, label, ops);
        qv::testing::LogCapture logs;
        auto a = ask(s, "tools/call", P(R"({"name":"trace_cause","arguments":{"outcome_description":"x"}})"));
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(text_of(a), c.text);
        // A text that counts as an error in logs and metrics is still a normal tool result for the
        // client: isError stays false.
        EXPECT_EQ(a.body["isError"], false);

        auto ev = logs.events("tool call");
        // An ASSERT, because the field checks below index the first event.
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0]["level"], "INFO");
        EXPECT_EQ(ev[0]["target"], "quorvel_cli::server");
        const auto& f = ev[0]["fields"];
        EXPECT_EQ(f["tool"], "trace_cause");
        EXPECT_EQ(f["status"], c.status);
        EXPECT_TRUE(f["latency_ms"].is_number_unsigned());
        EXPECT_EQ(f["server"], label);

        std::string metrics = observability::registry().render_metrics();
        // The full line is matched with its value and newline, so " 1" cannot also match a count
        // such as 10.
        std::string series = std::string("quorvel_requests_total{server=\"") + label +
                             "\",tool=\"trace_cause\",status=\"" + c.status + "\"} 1\n";
        EXPECT_NE(metrics.find(series), std::string::npos) << metrics;
        // The duration series carries no status label, so it counts calls of the tool whatever
        // their outcome.
        std::string count =
            std::string("quorvel_request_duration_seconds_count{server=\"") + label + "\",tool=\"trace_cause\"} 1\n";
        EXPECT_NE(metrics.find(count), std::string::npos);

        // A call refused in decoding leaves no trace; a second good call counts twice.
        EXPECT_FALSE(ask(s, "tools/call", P(R"({"name":"trace_cause","arguments":{}})")).ok);
        // Comparing the complete rendering shows that the refused call moved no series, not just
        // the two checked above. It also means nothing else in the process may record metrics
        // between the two renderings.
        EXPECT_EQ(observability::registry().render_metrics(), metrics);
        EXPECT_EQ(logs.events("tool call").size(), 1u);
        ASSERT_TRUE(ask(s, "tools/call", P(R"({"name":"trace_cause","arguments":{"outcome_description":"y"}})")).ok);
        metrics = observability::registry().render_metrics();
        // Dropping the last two characters removes "1\n", and "2\n" takes its place: a line ending
        // in "} 1" is looked up as "} 2" with the same labels.
        EXPECT_NE(metrics.find(series.substr(0, series.size() - 2) + "2\n"), std::string::npos) << metrics;
        EXPECT_NE(metrics.find(count.substr(0, count.size() - 2) + "2\n"), std::string::npos);
    }
}

// Tool names match exactly, neither by prefix nor after trimming. The rest checks sharing by
// address: catalogues obtained on one thread point to the same schema object, while another thread
// gets its own object with equal content.
TEST(McpServer, FindToolIsExactAndCatalogueSharesSchemasPerThread) {
    auto s = echo_server();
    EXPECT_TRUE(s.find_tool("search_memory"));
    EXPECT_FALSE(s.find_tool("search_memor"));
    EXPECT_FALSE(s.find_tool("search_memory "));
    auto a = server::tool_router();
    auto b = server::tool_router();
    // The count and the two end names must be updated along with the golden file when a tool is
    // added or removed.
    ASSERT_EQ(a->tools().size(), 17u);
    EXPECT_EQ(a->tools().front().name, "causal_directory");
    EXPECT_EQ(a->tools().back().name, "trace_cause_chain");
    EXPECT_EQ(a->find("record_fact")->input_schema.get(), b->find("record_fact")->input_schema.get());
    std::shared_ptr<const server::Catalogue> other;
    // The join comes before `other` is read, so the two threads do not touch it at once. The
    // shared pointer keeps that catalogue alive after its thread has ended, which the comparisons
    // below rely on.
    std::thread([&] { other = server::tool_router(); }).join();
    // Addresses are compared here and contents on the next line; both catalogues are still alive,
    // so different addresses really mean different objects.
    EXPECT_NE(other->find("record_fact")->input_schema.get(), a->find("record_fact")->input_schema.get());
    EXPECT_EQ(*other->find("record_fact")->input_schema, *a->find("record_fact")->input_schema);
}

}  // namespace

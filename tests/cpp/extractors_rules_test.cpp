/*
 * Feeds hand-built sessions to extract_from_session_rules and checks which tool calls turn into
 * cause-and-effect edges, with what wording, label, confidence, tag and time. A case opens a
 * store, builds a session (often through one_call), runs the extractor, then compares the returned
 * counters and the rows that edges() reads back with SQL. The clock is pinned before each
 * extraction, because an edge without a usable step time takes the current time. Table-driven
 * cases open a new store per row, so rows from one case can't show up in the next.
 */
#include "corelib/extractors/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/util/clock.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/support/log_capture.h"

namespace qv::extractors {
namespace {

using nlohmann::json;
using session::ParsedSession;
using session::SessionToolCall;
using session::SessionToolStep;
using testing_causal::FixedNow;
using testing_rows::open_mem;

// Lies well after MARCH_1_TEN, so an edge time tells at once whether it came from a step or fell
// back to the clock.
constexpr int64_t NOW = 1800000000;
constexpr int64_t MARCH_1_TEN = 1740823200;  // 2025-03-01 10:00:00 UTC

// One causal_edges row with its two chunk ids replaced by the chunk texts; label holds
// discovered_by and tag holds task_tag. edges() fills it by position, so the member order must
// follow the SELECT list.
struct Edge {
    std::string decision, outcome, label, tag;
    double confidence = 0;
    int64_t event_time = 0;
};

// Sorting by edge id lets the tests treat e[0] as the edge of the first call kept. The joins are
// inner ones: an edge whose chunk is missing would drop out of the list and make the size checks
// fail.
std::vector<Edge> edges(const store::CausalStore& s) {
    auto pc = s.conn();
    auto st = (*pc)->prepare(
        "SELECT cf.text, ct.text, ce.discovered_by, ce.task_tag, ce.confidence, ce.event_time FROM causal_edges ce "
        "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id ORDER BY ce.id");
    std::vector<Edge> out;
    while (*st->step()) {
        out.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3),
                       st->column_double(4), st->column_int64(5)});
    }
    return out;
}

// A session of one call with its result and, optionally, a step.
ParsedSession one_call(const std::string& tool, const std::string& args, json result,
                       std::optional<SessionToolStep> step = std::nullopt) {
    ParsedSession s;
    s.tool_calls.push_back({"c1", tool, args});
    // A discarded JSON value means "no result at all" and leaves the map without an entry. A JSON
    // null is not discarded and would be stored as a result.
    if (!result.is_discarded()) s.tool_results["c1"] = std::move(result);
    if (step) s.tool_steps.push_back(*step);
    return s;
}

TEST(RuleExtractor, WorkedExamples) {
    FixedNow now(NOW);
    auto s = open_mem();
    ParsedSession session;
    session.tool_calls = {{"w", "Write", R"({"file_path": "src/main.rs", "content": "fn main() {}"})"},
                          {"b", "Bash", R"({"command": "run tests"})"}};
    session.tool_results = {{"w", "File created successfully at: src/main.rs"},
                            {"b", "running 3 tests\ntest foo ... FAILED\nerror: test failed"}};
    // The second time carries an offset: 10:00 at +01:00 is 09:00 UTC, which is why the Bash edge
    // is expected at MARCH_1_TEN - 3600.
    session.tool_steps = {{"Write", "success", "2025-03-01T10:00:00Z"}, {"Bash", "error", "2025-03-01T10:00:00+01:00"}};

    auto stats = extract_from_session_rules(s, session);
    EXPECT_EQ(stats.tool_calls, 2u);
    EXPECT_EQ(stats.decisions, 2u);
    EXPECT_EQ(stats.edges_inserted, 2u);
    EXPECT_EQ(stats.skipped, 0u);
    EXPECT_EQ(stats.high_confidence, 1u);
    EXPECT_EQ(stats.inferred, 1u);
    auto e = edges(s);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].decision, "Write(src/main.rs)");
    EXPECT_EQ(e[0].outcome, "File created successfully at: src/main.rs");
    EXPECT_EQ(e[0].label, "llm_inferred");
    EXPECT_DOUBLE_EQ(e[0].confidence, 0.55);
    EXPECT_EQ(e[0].tag, "code-edit");
    EXPECT_EQ(e[0].event_time, MARCH_1_TEN);
    EXPECT_EQ(e[1].decision, "Bash(run tests)");
    EXPECT_EQ(e[1].label, "rule");
    EXPECT_DOUBLE_EQ(e[1].confidence, 0.8);
    EXPECT_EQ(e[1].tag, "testing");
    EXPECT_EQ(e[1].event_time, MARCH_1_TEN - 3600);
}

TEST(RuleExtractor, WhichCallsBecomeDecisions) {
    FixedNow now(NOW);
    // Here the error line starts at offset 201, behind 200 other bytes and a newline, and the Bash
    // call is expected to be skipped. In "ok\r\nERROR: broken" it starts at offset 4 and counts,
    // in capitals too.
    const std::string late_error = std::string(200, 'x') + "\nerror: boom";
    struct Case {
        std::string tool;
        json result;
        bool decision;
    };
    // Case matters for the tool name: "bash" with an error line is set aside, while "Bash" with
    // one is kept. "thread_dump" has the letters "read" inside it and is expected to behave like
    // read_file, becoming a decision when its result shows a failure.
    const Case cases[] = {
        {"read_file", "error: no such file", true},
        {"thread_dump", "fatal: bad", true},
        {"read_write", "written ok", false},  // failure-only first, and no error line
        {"MultiEdit", "done", true},
        {"Task", "error: x", false},
        {"bash", "error: x", false},
        {"Bash", late_error, false},
        {"Bash", "ok\r\nERROR: broken", true},
        {"Bash", json(json::value_t::discarded), false},
        {"Write", json(json::value_t::discarded), false},
    };
    for (const auto& c : cases) {
        auto s = open_mem();
        auto stats = extract_from_session_rules(s, one_call(c.tool, "{}", c.result));
        EXPECT_EQ(stats.decisions, c.decision ? 1u : 0u) << c.tool << " " << c.result.dump();
        // A Write without a result is neither a decision nor skipped, so both counters stay 0; a
        // Bash call without a result does count as skipped.
        const bool write_without_result = c.tool == "Write";
        EXPECT_EQ(stats.skipped, c.decision || write_without_result ? 0u : 1u) << c.tool;
    }
}

TEST(RuleExtractor, DescriptionsAndResultTexts) {
    FixedNow now(NOW);
    const std::string sixty(60, 'z');
    // nlohmann::json keeps object keys sorted, so in the first row "mode" comes before "path" and
    // supplies the text. "target_file" beats "prompt" although it sorts later, so some keys take
    // precedence over that order. Values that aren't strings appear as compact JSON, and 60
    // characters are cut to 50 plus "...".
    const std::pair<std::string, std::string> cases[] = {
        {R"({"path": "a.txt", "mode": "w"})", "Edit(w)"},
        {R"({"command": ["ls", "-la"]})", R"(Edit(["ls","-la"]))"},
        {R"("hello")", R"(Edit("hello"))"},
        {"not json", "Edit(not json)"},
        {"{}", "Edit({})"},
        {R"({"prompt": "p", "target_file": "t"})", "Edit(t)"},
        {"{\"file_path\": \"" + sixty + "\"}", "Edit(" + std::string(50, 'z') + "...)"},
    };
    for (const auto& [args, want] : cases) {
        auto s = open_mem();
        (void)extract_from_session_rules(s, one_call("Edit", args, "done"));
        auto e = edges(s);
        ASSERT_EQ(e.size(), 1u) << args;
        EXPECT_EQ(e[0].decision, want);
    }
    // Arrays give their string items joined by a space and drop the rest, so an array of numbers
    // gives an empty text. Other values that aren't strings come out as JSON.
    EXPECT_EQ(value_text(json::array({"a", 1, "b"})), "a b");
    EXPECT_EQ(value_text(json::array({1})), "");
    EXPECT_EQ(value_text(json{{"k", 1}}), R"({"k":1})");
    EXPECT_EQ(value_text(nullptr), "null");
}

TEST(RuleExtractor, ConfidenceLabelsAndReferences) {
    FixedNow now(NOW);
    struct Case {
        std::string result;
        std::optional<std::string> outcome;  // the step's, none without a step
        std::string label;
        double confidence;
    };
    // Either the step's outcome or the text can mark a failure: "timeout" beside "all fine" gives
    // rule at 0.65, and "error in cfg.yaml" gives rule at 0.8 even beside "success". Naming the
    // file also lifts a partial outcome from temporal 0.3 to llm_inferred 0.5.
    const Case cases[] = {
        {"all fine", "partial", "temporal", 0.3},
        {"wrote cfg.yaml", "partial", "llm_inferred", 0.5},  // the piece "cfg.yaml" occurs
        {"all fine", "success", "temporal", 0.4},
        {"all fine", "timeout", "rule", 0.65},
        {"0 errors", std::nullopt, "rule", 0.65},
        {"error in cfg.yaml", "success", "rule", 0.8},
        {"has been written", std::nullopt, "llm_inferred", 0.5},  // confirmation word of "write"
    };
    for (const auto& c : cases) {
        auto s = open_mem();
        std::optional<SessionToolStep> step;
        if (c.outcome) step = SessionToolStep{"write_file", *c.outcome, std::nullopt};
        (void)extract_from_session_rules(s, one_call("write_file", R"({"target_file": "cfg.yaml"})", c.result, step));
        auto e = edges(s);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].label, c.label) << c.result;
        EXPECT_DOUBLE_EQ(e[0].confidence, c.confidence) << c.result;
        // No step in this table carries a time, so the pinned clock supplies it.
        EXPECT_EQ(e[0].event_time, NOW);
    }
    EXPECT_TRUE(result_mentions_decision("Write(src/main.rs)", "created at SRC/MAIN.RS"));
    EXPECT_FALSE(result_mentions_decision("Bash(run ls)", "run ls"));  // pieces under 4 bytes
    // Nothing of the decision's own text occurs in this result, so the match has to come from
    // words tied to the tool.
    EXPECT_TRUE(result_mentions_decision("run_terminal_command(x)", "stdout: 1"));
}

TEST(RuleExtractor, StepsPairInOrderAndTimesFallBack) {
    FixedNow now(NOW);
    auto s = open_mem();
    ParsedSession session;
    session.tool_calls = {{"1", "Edit", R"({"file_path": "a.py"})"},
                          {"2", "Bash", R"({"command": "x"})"},  // set aside: consumes no step
                          {"3", "Edit", R"({"file_path": "b.py"})"},
                          {"4", "Edit", R"({"file_path": "c.py"})"}};
    session.tool_results = {{"1", "ok"}, {"2", "ok"}, {"3", "ok"}, {"4", "ok"}};
    // Steps are matched by tool as well as order: call 1 takes the first Edit step, call 3 the
    // second, and call 4 finds none. Had call 3 taken the unused Bash step, its time would be
    // MARCH_1_TEN + 3600 instead of NOW.
    session.tool_steps = {{"Edit", "success", "2025-03-01T10:00:00Z"},
                          {"Bash", "success", "2025-03-01T11:00:00Z"},
                          {"Edit", "success", "2025-03-01"}};
    auto stats = extract_from_session_rules(s, session);
    EXPECT_EQ(stats.skipped, 1u);
    EXPECT_EQ(session.tool_steps.size(), 3u);  // the caller's session is left as it was
    auto e = edges(s);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].event_time, MARCH_1_TEN);
    EXPECT_EQ(e[1].event_time, NOW);  // a bare date is too short to read
    EXPECT_EQ(e[2].event_time, NOW);  // no step left
    EXPECT_EQ(e[2].label, "temporal");
}

TEST(RuleExtractor, TaskTags) {
    FixedNow now(NOW);
    // The tag follows the command's words whatever their case, as "TEST all" shows, and falls back
    // to "general". The error result passed below is what makes each exec call a decision, so that
    // there is an edge to read.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"command": "cargo build"})", "build"}, {R"({"command": "git push"})", "vcs"},
        {R"({"command": "docker run"})", "deploy"}, {R"({"command": "grep -r x"})", "search"},
        {R"({"command": "ls"})", "general"},        {R"({"command": "TEST all"})", "testing"},
    };
    for (const auto& [args, tag] : cases) {
        auto s = open_mem();
        (void)extract_from_session_rules(s, one_call("exec", args, "error: failed"));
        auto e = edges(s);
        ASSERT_EQ(e.size(), 1u) << args;
        EXPECT_EQ(e[0].tag, tag) << args;
    }
}

TEST(RuleExtractor, FailedWriteIsLoggedAndCountedAsAnAttempt) {
    FixedNow now(NOW);
    auto s = open_mem();
    // The trigger refuses inserts into causal_edges alone. The extractor must still return its
    // counters, with the decision counted and the edge not, and pass SQLite's message on to the
    // log.
    testing_rows::exec(s,
                       "CREATE TRIGGER refuse BEFORE INSERT ON causal_edges BEGIN SELECT RAISE(ABORT, 'refused'); END");
    qv::testing::LogCapture log("warn");
    auto stats = extract_from_session_rules(s, one_call("Write", "{}", "done"));
    EXPECT_EQ(stats.decisions, 1u);
    EXPECT_EQ(stats.edges_inserted, 0u);
    auto events = log.events("Failed to insert edge: refused");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["target"], "quorvel_core::extractor");
    EXPECT_EQ(events[0]["level"], "WARN");
}

}  // namespace
}  // namespace qv::extractors

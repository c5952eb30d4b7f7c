/*
 * Runs extract_decisions against a fake chat server and an in-memory store. A message that is long
 * enough costs one extraction request; each decision in the reply is then judged by a further
 * request, and the judged confidence decides whether an edge is stored. The fake plays its
 * scripted replies in order, so a script must list an extraction reply before the judgments that
 * follow from it. Results are checked through the returned counters, the logged requests, the
 * stored rows and the captured log.
 */
#include "corelib/extractors/reasoning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/extractors/reasoning_prompt.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/support/error_text.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/log_capture.h"
#include "tests/cpp/support/scoped_env.h"

namespace qv::extractors {
namespace {

using nlohmann::json;
using qv::testing::FakeServer;
using qv::testing::IsolatedSettings;
using testing_rows::open_mem;
using testing_rows::scalar;
using testing_rows::text_of;

// The default of 120 bytes is long enough for a message to be sent to the model; the scan test
// uses 99 bytes for one that is skipped.
std::string message(char c, size_t bytes = 120) { return std::string(bytes, c); }

// Builds the reply format the extractor accepts. A single decision still becomes an array of one,
// which matters because a bare object is rejected.
json decisions(std::initializer_list<json> items) { return json(items); }

class ReasoningExtractor : public ::testing::Test {
protected:
    session::ParsedSession texts(std::vector<std::string> t) {
        session::ParsedSession s;
        s.assistant_texts = std::move(t);
        return s;
    }
    // The extraction requests the fake received (judging requests left out).
    std::vector<json> extraction_bodies() {
        std::vector<json> out;
        for (const auto& r : fake_.requests()) {
            json body = json::parse(std::string(r["body"]));
            // Both kinds of request land in the same log; the system prompt in the first message
            // tells them apart.
            if (body["messages"][0]["content"] == REASONING_EXTRACTION_PROMPT) out.push_back(body);
        }
        return out;
    }

    IsolatedSettings iso_;
    // The "[]" is the reply when nothing is scripted: to an extraction request it means that no
    // decisions were found.
    FakeServer fake_{8, "[]"};
    llm::LlmSettings settings_{fake_.base_url() + "//", "key-1", "m"};
    store::CausalStore store_ = open_mem();
};

TEST_F(ReasoningExtractor, ScansAtMostMaxMessagesAndCutsLongOnes) {
    std::vector<std::string> all;
    for (int i = 0; i < 45; ++i) all.push_back(message('a'));
    // One character over the limit of 2000, so it is cut and marked with "...". The next message
    // is over in bytes alone and must arrive unchanged.
    all[0] = std::string(2001, 'x');
    all[1] = std::string(1999, 'y') + "\xC3\xA9";  // 2000 characters, 2001 bytes
    all[2] = message('s', 99);
    auto stats = extract_decisions(store_, texts(all), settings_, 30);
    EXPECT_EQ(stats.messages_scanned, 30u);
    // Thirty of the 45 messages are scanned, but the one with 99 bytes is too short and costs no
    // call, which leaves 29.
    EXPECT_EQ(stats.llm_calls, 29u);
    EXPECT_EQ(stats.llm_errors, 0u);
    EXPECT_EQ(stats.messages_with_decisions, 0u);

    auto bodies = extraction_bodies();
    ASSERT_EQ(bodies.size(), 29u);
    EXPECT_EQ(bodies[0]["messages"][1]["content"], std::string(2000, 'x') + "...");
    EXPECT_EQ(bodies[1]["messages"][1]["content"], all[1]);
    auto req = fake_.requests()[0];
    EXPECT_EQ(req["path"], "/chat/completions");  // trailing slashes of the base dropped
    EXPECT_EQ(req["headers"]["authorization"], "Bearer key-1");
    const std::string raw = req["body"];
    // The raw bytes are checked because the key order, with "content" ahead of "role", would be
    // lost by parsing.
    EXPECT_EQ(raw.rfind(R"({"model":"m","messages":[{"content":)", 0), 0u) << raw.substr(0, 60);
    EXPECT_NE(raw.find(R"(,"role":"system"},{"content":")"), std::string::npos);
    const std::string tail = R"(,"role":"user"}],"max_tokens":500,"temperature":0.0})";
    EXPECT_EQ(raw.substr(raw.size() - tail.size()), tail);
}

TEST_F(ReasoningExtractor, JudgedConfidencesDecideWhatIsWritten) {
    // The first reply lists four decisions and the next four judge them in that order: 0.29 for
    // "use sqlite", 0.3 for "drop redis", an unreadable one for "pin deps" and 0.9 for "cache".
    // The unknown "extra" field does no harm.
    fake_.script(json::array({
        {{"content", decisions({{{"decision", "use sqlite"}, {"reasoning", "one file"}},
                                {{"decision", "drop redis"}, {"reasoning", "too heavy"}},
                                {{"decision", "pin deps"}, {"reasoning", "repeatable"}},
                                {{"decision", "cache"}, {"reasoning", "fast"}, {"extra", 1}}})
                         .dump()}},
        {{"content", R"({"confidence": 0.29})"}},
        {{"content", R"({"confidence": 0.3, "reasoning": "borderline"})"}},
        {{"content", "not a judgment"}},
        {{"content", R"({"confidence": 0.9})"}},
    }));
    auto stats = extract_decisions(store_, texts({message('a')}), settings_, 30);
    EXPECT_EQ(stats.messages_with_decisions, 1u);
    EXPECT_EQ(stats.decisions_extracted, 4u);
    // All four count as extracted, but 0.29 lies below the threshold of 0.3 and is not stored. The
    // threshold itself is still accepted, as the "drop redis" row shows.
    EXPECT_EQ(stats.edges_inserted, 3u);
    EXPECT_EQ(scalar(store_, "SELECT COUNT(*) FROM causal_edges"), 3);
    EXPECT_EQ(text_of(store_,
                      "SELECT ce.confidence FROM causal_edges ce JOIN chunks c ON c.id = ce.from_id "
                      "WHERE c.text = 'drop redis'"),
              "0.3");
    // Joins five columns into one string: confidence 0.5, the fallback for an unreadable judgment,
    // then the tag, discoverer, relation and reasoning text. The edge runs from the decision's
    // chunk to the chunk of its reasoning.
    EXPECT_EQ(text_of(store_,
                      "SELECT ce.confidence || ce.task_tag || ce.discovered_by || ce.relation || ct.text "
                      "FROM causal_edges ce JOIN chunks c ON c.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id "
                      "WHERE c.text = 'pin deps'"),
              "0.5reasoningllm_inferredcausedrepeatable");
    // A rejected decision must not leave its text behind as a chunk either.
    EXPECT_EQ(scalar(store_, "SELECT COUNT(*) FROM chunks WHERE text = 'use sqlite'"), 0);
}

TEST_F(ReasoningExtractor, RepliesThatAreErrorsOrEmpty) {
    struct Case {
        json entry;
        uint64_t errors;
        uint64_t edges;
    };
    const json good = decisions({{{"decision", "d1"}, {"reasoning", "r1"}}});
    // A code fence is removed only when it opens the reply, so one leading space turns a good
    // reply into an error. One bad element discards the whole reply, including its good ones.
    // Missing or null content counts as "no decisions", not as an error.
    const Case cases[] = {
        {{{"content", "[]"}}, 0, 0},
        {{{"content", "```json\n" + good.dump() + "\n```"}}, 0, 1},
        {{{"content", " ```json\n" + good.dump() + "\n```"}}, 1, 0},
        {{{"content", decisions({{{"decision", "a"}, {"reasoning", "b"}}, {{"decision", "c"}}}).dump()}}, 1, 0},
        {{{"content", R"([{"decision": "a", "decision": "b", "reasoning": "c"}])"}}, 1, 0},
        {{{"content", R"({"decision": "a", "reasoning": "b"})"}}, 1, 0},
        // An element must be an object: an array of the two texts is not one.
        {{{"content", R"([["a dec", "a why"]])"}}, 1, 0},
        {{{"content", R"([{"decision": "a", "reasoning": "b"}, ["c", "d"]])"}}, 1, 0},
        {{{"body", {{"choices", json::array()}}}}, 0, 0},
        {{{"body", {{"choices", {{{"message", {{"content", nullptr}}}}}}}}}, 0, 0},
        {{{"body", "not json"}}, 1, 0},
        {{{"status", 500}}, 1, 0},
    };
    for (const auto& c : cases) {
        // A fresh store for each row keeps edges of an earlier row out of the count.
        auto s = open_mem();
        fake_.script(c.entry);
        auto stats = extract_decisions(s, texts({message('a')}), settings_, 30);
        // Stays at 1 even for the fenced row, where a judgment follows: llm_calls counts
        // extraction requests only. That judgment gets the default "[]", which is unreadable as
        // one, so the edge is stored with the fallback confidence.
        EXPECT_EQ(stats.llm_calls, 1u) << c.entry.dump();
        EXPECT_EQ(stats.llm_errors, c.errors) << c.entry.dump();
        EXPECT_EQ(stats.edges_inserted, c.edges) << c.entry.dump();
        fake_.reset();
    }
}

TEST_F(ReasoningExtractor, FailuresAreLoggedNotReturned) {
    qv::testing::LogCapture log("warn");
    // The trigger aborts any insert into causal_edges, which forces a storage failure after a
    // successful extraction and judgment.
    testing_rows::exec(store_,
                       "CREATE TRIGGER refuse BEFORE INSERT ON causal_edges BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The 503 answers the first message; the other two replies serve the second one, showing that
    // a failed message does not end the run.
    fake_.script(json::array({{{"status", 503}},
                              {{"content", decisions({{{"decision", "d"}, {"reasoning", "r"}}}).dump()}},
                              {{"content", R"({"confidence": 0.8})"}}}));
    auto stats = extract_decisions(store_, texts({message('a'), message('b')}), settings_, 30);
    EXPECT_EQ(stats.llm_errors, 1u);
    // The decision counts as extracted before it is stored, so the refused insert lowers
    // edges_inserted alone.
    EXPECT_EQ(stats.decisions_extracted, 1u);
    EXPECT_EQ(stats.edges_inserted, 0u);
    for (const char* message :
         {"LLM extraction failed: LLM API status 503 Service Unavailable", "Insert failed: refused"}) {
        auto events = log.events(message);
        ASSERT_EQ(events.size(), 1u) << message;
        EXPECT_EQ(events[0]["target"], "quorvel_core::reasoning_extractor");
    }
}

}  // namespace
}  // namespace qv::extractors

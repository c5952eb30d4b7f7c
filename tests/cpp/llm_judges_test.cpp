#include "corelib/llm/judges.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "corelib/llm/prompts.h"
#include "tests/cpp/support/error_text.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

namespace qv::llm {
namespace {

using nlohmann::json;
using qv::testing::FakeServer;
using qv::testing::IsolatedSettings;

using qv::testing::error_text;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

class LlmJudges : public ::testing::Test {
protected:
    // The body of the request the fake received last, parsed.
    json last_request() {
        auto log = fake_.requests();
        EXPECT_FALSE(log.empty());
        return json::parse(std::string(log.back()["body"]));
    }
    std::string last_body() { return fake_.requests().back()["body"]; }

    FakeServer fake_;
    IsolatedSettings iso_;
    LlmSettings settings_{fake_.base_url(), "k", "m"};
};

// A reply's parse error names the reader's problem, then the whole answer.
void expect_parse_error(const std::string& got, const std::string& head, const std::string& raw) {
    EXPECT_EQ(got.rfind(head + ": ", 0), 0u) << got;
    const std::string tail = "\nRaw: " + raw;
    ASSERT_GE(got.size(), tail.size()) << got;
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got;
}

TEST_F(LlmJudges, PolarityAnswers) {
    struct Case {
        std::string answer;
        std::optional<std::string> want;
        std::string want_error;  // exact, or "parse" for the reader's error
    };
    const Case cases[] = {
        {R"({"polarity": "negative", "why": [1, {"x": null}]})", "negative", ""},
        {R"({"polarity": "mixed", "note": 1, "note": {"a": 1, "a": 2}})", "mixed", ""},
        {R"(["mixed"])", "mixed", ""},
        {"```json\n{\"polarity\": \"positive\"}\n```", "positive", ""},
        {" {\"polarity\":\"neutral\"}\n", "neutral", ""},
        {R"({"polarity": "Positive"})", std::nullopt, "LLM returned unknown polarity: Positive"},
        {R"({"polarity": " neutral"})", std::nullopt, "LLM returned unknown polarity:  neutral"},
        {R"(Sure: {"polarity": "neutral"})", std::nullopt, "parse"},
        {R"({"polarity": "neutral"} ok)", std::nullopt, "parse"},
        {R"({"polarity": null})", std::nullopt, "parse"},
        {R"({"polarity": "neutral", "polarity": "negative"})", std::nullopt, "parse"},
        {R"({})", std::nullopt, "parse"},
        {R"([])", std::nullopt, "parse"},
        {R"(["mixed", "negative"])", std::nullopt, "parse"},
        {R"("neutral")", std::nullopt, "parse"},
        {"", std::nullopt, "parse"},
    };
    for (const auto& c : cases) {
        fake_.script({{"content", c.answer}});
        auto r = judge_polarity(settings_, "d", "o");
        if (c.want) {
            EXPECT_EQ(error_text(r), "<ok>") << c.answer;
            if (r.ok()) {
                EXPECT_EQ(*r, *c.want) << c.answer;
            }
        } else if (c.want_error == "parse") {
            ASSERT_FALSE(r.ok()) << c.answer;
            // The exchange trims the answer before it is read.
            expect_parse_error(r.error().to_string(), "Failed to parse LLM polarity", c.answer);
        } else {
            EXPECT_EQ(error_text(r), c.want_error);
        }
    }
    fake_.script({{"status", 500}});
    EXPECT_EQ(error_text(judge_polarity(settings_, "d", "o")), "LLM API returned status 500 Internal Server Error");
}

TEST_F(LlmJudges, UserTextsAreCutByCharacters) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string want_system, want_user;
        std::string want_tail;  // ,"max_tokens":…,"temperature":…}
    };
    const std::string long_decision = repeat("d", 700);
    const std::string ascii600 = repeat("x", 600), wide500 = repeat("\xc3\xa9", 500), text1000 = repeat("t", 1000);
    const Case cases[] = {
        {"polarity", [&] { (void)judge_polarity(settings_, long_decision, ascii600); }, kPolarityJudgePrompt,
         "Decision: " + long_decision + "\nOutcome: " + repeat("x", 500) + "\n\nJudge the outcome polarity.",
         ",\"max_tokens\":100,\"temperature\":0.0}"},
        {"polarity, two-byte outcome sent whole", [&] { (void)judge_polarity(settings_, "d", wide500); },
         kPolarityJudgePrompt, "Decision: d\nOutcome: " + wide500 + "\n\nJudge the outcome polarity.",
         ",\"max_tokens\":100,\"temperature\":0.0}"},
        {"lesson judge", [&] { (void)judge_lesson(settings_, long_decision, repeat("y", 501)); }, kLessonJudgePrompt,
         "Decision: " + long_decision + "\nOutcome: " + repeat("y", 500) + "\n\nJudge the causal confidence.",
         ",\"max_tokens\":100,\"temperature\":0.0}"},
        {"update resolver", [&] { (void)judge_supersession(settings_, text1000, "oo", repeat("\xc3\xa9", 301), "no"); },
         kUpdateResolverPrompt,
         "OLD lesson:\n  decision: " + repeat("t", 300) + "\n  outcome: oo\n\nNEW evidence:\n  decision: " +
             repeat("\xc3\xa9", 300) + "\n  outcome: no\n\nDoes the new evidence supersede the old lesson?",
         ",\"max_tokens\":120,\"temperature\":0.0}"},
        {"narrative", [&] { (void)reconstruct_lesson_narrative(settings_, "topic", "e1\ne2", 0.7f); },
         kLessonNarrativePrompt, "Topic: topic\n\nCausal edges:\ne1\ne2", ",\"max_tokens\":400,\"temperature\":0.7}"},
        {"narrative, no edges", [&] { (void)reconstruct_lesson_narrative(settings_, "t", "", 0.0f); },
         kLessonNarrativePrompt, "Topic: t\n\nCausal edges:\n", ",\"max_tokens\":400,\"temperature\":0.0}"},
    };
    for (const auto& c : cases) {
        c.call();
        auto body = last_request();
        EXPECT_EQ(body["messages"][0]["content"], c.want_system) << c.name;
        EXPECT_EQ(body["messages"][1]["content"], c.want_user) << c.name;
        const std::string raw = last_body();
        EXPECT_EQ(raw.substr(raw.rfind(",\"max_tokens\"")), c.want_tail) << c.name;
    }
}

TEST_F(LlmJudges, SupersessionAnswers) {
    struct Case {
        std::string answer;
        std::optional<SupersessionVerdict> want;
    };
    const Case cases[] = {
        {R"({"supersedes": true, "reasoning": " same approach, new result "})",
         SupersessionVerdict{true, " same approach, new result "}},
        {R"({"supersedes": false})", SupersessionVerdict{false, ""}},
        {R"([true, "retried"])", SupersessionVerdict{true, "retried"}},
        {R"([false])", SupersessionVerdict{false, ""}},
        {"```json\n{\"supersedes\": false, \"reasoning\": \"r\", \"extra\": {}}\n```", SupersessionVerdict{false, "r"}},
        {R"({"supersedes": "true"})", std::nullopt},
        {R"({"reasoning": "only"})", std::nullopt},
        {R"({"supersedes": true, "reasoning": 3})", std::nullopt},
        {R"({"supersedes": true, "supersedes": false})", std::nullopt},
        {R"({"supersedes": true, "reasoning": "a", "reasoning": "b"})", std::nullopt},
        {R"({"supersedes": true, "x": 1, "x": 2})", SupersessionVerdict{true, ""}},
        {R"({"supersedes": true} Because they match.)", std::nullopt},
        {R"([true, "r", "extra"])", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const auto& c : cases) {
        fake_.script({{"content", c.answer}});
        auto r = judge_supersession(settings_, "od", "oo", "nd", "no");
        if (c.want) {
            ASSERT_TRUE(r.ok()) << c.answer << ": " << error_text(r);
            EXPECT_EQ(r->supersedes, c.want->supersedes) << c.answer;
            EXPECT_EQ(r->reasoning, c.want->reasoning) << c.answer;
        } else {
            ASSERT_FALSE(r.ok()) << c.answer;
            expect_parse_error(r.error().to_string(), "Failed to parse supersession verdict", c.answer);
        }
    }
}

TEST_F(LlmJudges, LessonJudgmentsAreClampedToUnitRange) {
    struct Case {
        std::string answer;
        std::optional<CausalJudgment> want;
    };
    const Case cases[] = {
        {R"({"confidence": 0.85})", CausalJudgment{0.85, ""}},
        {R"({"confidence": 1, "reasoning": "surprising"})", CausalJudgment{1.0, "surprising"}},
        {R"({"confidence": 1.7})", CausalJudgment{1.0, ""}},
        {R"({"confidence": -0.2})", CausalJudgment{0.0, ""}},
        {R"({"confidence": 1e300})", CausalJudgment{1.0, ""}},
        {R"({"confidence": 1e400})", std::nullopt},
        {R"([0.3, "moderate"])", CausalJudgment{0.3, "moderate"}},
        {"```json\n{\"confidence\": 0.1}\n```", CausalJudgment{0.1, ""}},
        {R"({"confidence": "0.9"})", std::nullopt},
        {R"({"reasoning": "only"})", std::nullopt},
        {R"({"confidence": null})", std::nullopt},
        {R"({"confidence": 0.5, "confidence": 0.6})", std::nullopt},
        {R"(The pair is trivial.)", std::nullopt},
    };
    for (const auto& c : cases) {
        fake_.script({{"content", c.answer}});
        auto r = judge_lesson(settings_, "d", "o");
        if (c.want) {
            ASSERT_TRUE(r.ok()) << c.answer << ": " << error_text(r);
            EXPECT_DOUBLE_EQ(r->confidence, c.want->confidence) << c.answer;
            EXPECT_EQ(r->reasoning, c.want->reasoning) << c.answer;
        } else {
            ASSERT_FALSE(r.ok()) << c.answer;
            expect_parse_error(r.error().to_string(), "Failed to parse LLM judgment", c.answer);
        }
    }
}

TEST_F(LlmJudges, NarrativeIsReturnedAsAnswered) {
    const std::string long_answer = repeat("n", 2000);
    fake_.script(
        json::array({{{"content", "```\nThe lesson.\n```"}}, {{"content", long_answer}}, {{"content", "  "}}}));
    EXPECT_EQ(reconstruct_lesson_narrative(settings_, "t", "e", 0.0f).value_or(""), "The lesson.");
    EXPECT_EQ(reconstruct_lesson_narrative(settings_, "t", "e", 0.0f).value_or(""), long_answer);
    EXPECT_EQ(reconstruct_lesson_narrative(settings_, "t", "e", 0.0f).value_or("x"), "");
}

TEST(LlmPrompts, FixedPromptsHaveTheirDocumentedLengths) {
    const std::tuple<const char*, const char*, size_t> cases[] = {
        {"polarity judge", kPolarityJudgePrompt, 747},
        {"lesson judge", kLessonJudgePrompt, 1086},
    };
    for (const auto& [name, prompt, bytes] : cases) {
        EXPECT_EQ(std::strlen(prompt), bytes) << name;
        EXPECT_NE(std::string(prompt).back(), '\n') << name;
    }
}

}  // namespace
}  // namespace qv::llm

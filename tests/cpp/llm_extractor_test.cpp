#include "corelib/llm/extractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "corelib/llm/extractor_prompt.h"
#include "tests/cpp/retry_clock_fixture.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

namespace qv::llm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv::testing::FakeServer;
using qv::testing::IsolatedSettings;
using qv::testing_retry::VirtualRetryClock;

TEST(LlmExtractor, SettingsResolution) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        std::optional<LlmSettings> want;
    };
    const Case cases[] = {
        {"nothing", {}, std::nullopt},
        {"provider key only: its own endpoint, its default model",
         {{"DEEPSEEK_API_KEY", "dk"}, {"QUORVEL_LLM_MODEL", "other-model"}},
         LlmSettings{kDeepseekApiBase, "dk", "deepseek-chat"}},
        {"empty provider key is no key", {{"DEEPSEEK_API_KEY", ""}}, std::nullopt},
        {"configured endpoint without a key is not replaced",
         {{"QUORVEL_LLM_API", "http://h"}, {"DEEPSEEK_API_KEY", "dk"}},
         std::nullopt},
        {"configured endpoint and key",
         {{"QUORVEL_LLM_API", "http://h"}, {"QUORVEL_LLM_KEY", "k"}, {"DEEPSEEK_API_KEY", "dk"}},
         LlmSettings{"http://h", "k", "deepseek-chat"}},
    };
    for (const auto& c : cases) {
        IsolatedSettings iso;
        for (const auto& [k, v] : c.env) iso.set(k, v);
        auto got = resolve_llm_settings();
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->api, c.want->api) << c.name;
        EXPECT_EQ(got->key, c.want->key) << c.name;
        EXPECT_EQ(got->model, c.want->model) << c.name;
    }
}

TEST(LlmExtractor, UserText) {
    struct Case {
        std::string date;
        std::vector<ChatMessage> turns;
        std::string want;
    };
    const Case cases[] = {
        {"2025-01-02", {{"user", "  hi  "}}, "Session date: 2025-01-02\n\nConversation:\nuser: hi\n"},
        {"2025-01-02", {}, "Session date: 2025-01-02\n\nConversation:\n"},
        {"", {{" A ", "x"}, {"b", " \t"}}, "Session date: \n\nConversation:\n A : x\nb: \n"},
        {" late ",
         {{"user", "line one\nline two"}},
         "Session date:  late \n\nConversation:\nuser: line one\nline two\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(extractor_user_text(c.date, c.turns), c.want);
}

TEST(LlmExtractor, Timeout) {
    const std::pair<std::optional<std::string>, int64_t> cases[] = {
        {std::nullopt, 120}, {"60", 120}, {"120", 120}, {"300", 300}, {"18446744073709551615", 2147483647}};
    for (const auto& [value, want] : cases) {
        IsolatedSettings iso;
        iso.set("QUORVEL_HTTP_TIMEOUT_SECS", value);
        EXPECT_EQ(extractor_timeout().count(), want) << value.value_or("unset");
    }
}

TEST(LlmExtractor, BackoffSchedule) {
    // Elapsed time at each failure -> the wait asked for (0 = give up).
    struct Case {
        const char* name;
        std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> steps;
    };
    const Case cases[] = {
        {"failures at once: attempts at 0, 2 and 6 s", {{0ms, 2000ms}, {2000ms, 4000ms}, {6000ms, 0ms}}},
        {"slow first failure, quick second", {{5000ms, 2000ms}, {7000ms, 0ms}}},
        {"wait ending exactly at the budget", {{8000ms, 2000ms}}},
        {"wait ending past the budget", {{8001ms, 0ms}}},
        {"timed-out first attempt", {{120000ms, 0ms}}},
        {"waits double", {{0ms, 2000ms}, {0ms, 4000ms}, {0ms, 8000ms}, {0ms, 0ms}}},
    };
    for (const auto& c : cases) {
        ExtractorBackoff backoff;
        for (const auto& [elapsed, want] : c.steps) {
            auto got = backoff.next_wait(elapsed);
            EXPECT_EQ(got.value_or(0ms), want) << c.name << " at " << elapsed.count();
        }
    }
}

class LlmExtractorCall : public ::testing::Test {
protected:
    std::vector<json> bodies() {
        std::vector<json> out;
        for (const auto& r : fake_.requests()) out.push_back(json::parse(std::string(r["body"])));
        return out;
    }

    FakeServer fake_;
    IsolatedSettings iso_;
    VirtualRetryClock clock_;
    LlmSettings settings_{fake_.base_url(), "k", "m"};
};

TEST_F(LlmExtractorCall, RequestAndReply) {
    fake_.script({{"content", R"([{"kind": "preference", "text": "Prefers tea", "date": "DATE"}])"}});
    auto got = extract_memories(settings_, "2025-01-02", {{"user", " I prefer tea "}, {"assistant", "Noted."}});
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].kind, MemoryKind::Preference);
    EXPECT_EQ((*got)[0].date, "2025-01-02");

    auto sent = bodies();
    ASSERT_EQ(sent.size(), 1u);
    const json want = {
        {"model", "m"},
        {"messages",
         {{{"role", "system"}, {"content", kMemoryExtractorPrompt}},
          {{"role", "user"},
           {"content", "Session date: 2025-01-02\n\nConversation:\nuser: I prefer tea\nassistant: Noted.\n"}}}},
        {"max_tokens", 8000},
        {"temperature", 0.0}};
    EXPECT_EQ(sent[0], want);
    EXPECT_EQ(fake_.requests()[0]["headers"]["authorization"], "Bearer k");

    const std::string prompt = kMemoryExtractorPrompt;
    EXPECT_EQ(prompt.size(), 11018u);
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 156);
    EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(LlmExtractorCall, Retries) {
    const json fail = {{"path", "chat"}, {"status", 500}};
    struct Case {
        const char* name;
        json script;
        size_t requests;
        std::vector<std::chrono::nanoseconds> sleeps;
        std::string error;  // empty: success
        size_t items;
    };
    const Case cases[] = {
        {"three failures", {fail, fail, fail}, 3, {2s, 4s}, "LLM API returned status 500 Internal Server Error", 0},
        {"failure then items", {fail, {{"content", R"([{"text": "A"}, {"text": "B"}])"}}}, 2, {2s}, "", 2},
        {"unreadable reply is not retried", {{{"content", "I could not find anything."}}}, 1, {}, "", 0},
        {"empty list", {{{"content", "[]"}}}, 1, {}, "", 0},
        {"no choices is retried like any failure",
         {{{"body", R"({"choices": []})"}}, {{"body", R"({"choices": []})"}}, {{"body", R"({"choices": []})"}}},
         3,
         {2s, 4s},
         "No choices in LLM response",
         0},
    };
    for (const auto& c : cases) {
        fake_.reset();
        VirtualRetryClock clock;
        fake_.script(c.script);
        auto got = extract_memories(settings_, "", {{"user", "hi"}});
        EXPECT_EQ(fake_.requests().size(), c.requests) << c.name;
        EXPECT_EQ(clock.sleeps(), c.sleeps) << c.name;
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().to_string();
            EXPECT_EQ(got->size(), c.items) << c.name;
        } else {
            ASSERT_FALSE(got.ok()) << c.name;
            EXPECT_EQ(got.error().to_string(), c.error) << c.name;
        }
    }
}

TEST_F(LlmExtractorCall, RefusedConnectionsAreRetried) {
    LlmSettings dead{"http://127.0.0.1:9", "k", "m"};
    auto got = extract_memories(dead, "", {{"user", "hi"}});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 4s}));
}

}  // namespace
}  // namespace qv::llm

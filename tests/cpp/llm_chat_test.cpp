#include "corelib/llm/chat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tests/cpp/support/error_text.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

namespace qv::llm {
namespace {

using nlohmann::json;
using qv::testing::FakeServer;
using qv::testing::IsolatedSettings;

using qv::testing::error_text;

TEST(LlmChat, SendsOnePostWithTheDocumentedBody) {
    FakeServer fake;
    IsolatedSettings iso;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string base_suffix;
        std::string key;
        std::string system, user;
        uint32_t max_tokens;
        float temperature;
        std::string want_path, want_body;
    };
    const Case cases[] = {
        {"", "sk-1", "S", "U", 100, 0.0f, "/chat/completions",
         R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],"max_tokens":100,"temperature":0.0})"},
        {"/v1/", "", "", "a\"b\\c\nd\x01\x7f\xc3\xa9", 8000, 0.2f, "/v1/chat/completions",
         "{\"model\":\"m\",\"messages\":[{\"role\":\"system\",\"content\":\"\"},{\"role\":\"user\",\"content\":"
         "\"a\\\"b\\\\c\\nd\\u0001\x7f\xc3\xa9\"}],\"max_tokens\":8000,\"temperature\":0.2}"},
        {"///", "sk-1", "S", "U", 1, 0.7f, "/chat/completions",
         R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],"max_tokens":1,"temperature":0.7})"},
        {"", "sk-1", "S", "U", 0, -0.0f, "/chat/completions",
         R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],"max_tokens":0,"temperature":-0.0})"},
        {"", "sk-1", "S", "U", 5, 1.0f, "/chat/completions",
         R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],"max_tokens":5,"temperature":1.0})"},
        {"", "sk-1", "S", "U", 5, nan, "/chat/completions",
         R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],"max_tokens":5,"temperature":null})"},
    };
    for (const auto& c : cases) {
        fake.reset();
        const LlmSettings s{fake.base_url() + c.base_suffix, c.key, "m"};
        auto r = chat_with_timeout(s, c.system, c.user, c.max_tokens, c.temperature);
        ASSERT_TRUE(r.ok()) << error_text(r);
        EXPECT_EQ(*r, "ok");
        auto log = fake.requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0]["method"], "POST");
        EXPECT_EQ(log[0]["path"], c.want_path);
        EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer " + c.key);
        EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
        EXPECT_EQ(log[0]["body"], c.want_body);
    }
}

TEST(LlmChat, RepliesAreCleanedOrRefused) {
    FakeServer fake;
    IsolatedSettings iso;
    const LlmSettings s{fake.base_url(), "k", "m"};
    auto body = [](const std::string& text) { return json{{"body", text}}; };
    auto content = [](const std::string& text) { return json{{"content", text}}; };
    struct Case {
        json entry;
        std::optional<std::string> want;
        std::string want_error;  // exact; a prefix for decoding errors
    };
    const Case cases[] = {
        {content("```json\n{\"polarity\": \"neutral\"}\n```"), "{\"polarity\": \"neutral\"}", ""},
        {content("  ```\n[1]\n```  "), "[1]", ""},
        {content("```json```json\nx\n``````"), "x", ""},
        {content("```JSON\n{}\n```"), "JSON\n{}", ""},
        {content("text then ```"), "text then ```", ""},
        {content("```"), "", ""},
        {content(" \n\t\u3000"), "", ""},
        {body(
             R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"first"},"finish_reason":"stop"},{"message":{"role":"assistant","content":"second"}}],"usage":{"total_tokens":3}})"
             "\r\n\n"),
         "first", ""},
        {body(
             R"({"id":"a","id":"b","choices":[{"message":{"role":"assistant","content":"x"},"logprobs":{"n":1,"n":2}}]})"),
         "x", ""},
        {body(R"({"choices":[{"message":{"role":"assistant","role":"user","content":"x"}}]})"), std::nullopt,
         "error decoding response body: duplicate field `role`"},
        {body(R"({"choices":[]})"), std::nullopt, "No choices in LLM response"},
        {body(R"({})"), std::nullopt, "error decoding response body: missing field `choices`"},
        {body(R"({"choices":null})"), std::nullopt,
         "error decoding response body: invalid type: null, expected a sequence"},
        {body(R"({"choices":[{"message":{"role":"assistant","content":null}}]})"), std::nullopt,
         "error decoding response body: invalid type: null, expected a string"},
        {body(R"({"choices":[{"message":{"role":"assistant","content":"a","content":"b"}}]})"), std::nullopt,
         "error decoding response body: duplicate field `content`"},
        {body(R"({"choices":[]} trailing)"), std::nullopt, "error decoding response body: "},
        {body(""), std::nullopt, "error decoding response body: "},
        {json{{"status", 401}, {"body", R"({"error":"bad key"})"}}, std::nullopt,
         "LLM API returned status 401 Unauthorized"},
        {json{{"status", 429}}, std::nullopt, "LLM API returned status 429 Too Many Requests"},
        {json{{"status", 599}}, std::nullopt, "LLM API returned status 599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        fake.script(c.entry);
        auto r = chat_with_timeout(s, "S", "U", 10, 0.0f);
        if (c.want) {
            ASSERT_TRUE(r.ok()) << c.entry.dump() << ": " << error_text(r);
            EXPECT_EQ(*r, *c.want) << c.entry.dump();
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.entry.dump();
        const std::string got = r.error().to_string();
        // Decoding errors end in the reader's own words; the rest are exact.
        if (c.want_error.rfind("error decoding response body", 0) == 0) {
            EXPECT_EQ(got.rfind(c.want_error, 0), 0u) << got;
        } else {
            EXPECT_EQ(got, c.want_error);
        }
    }
}

TEST(LlmChat, FailuresBeforeSendingAndTimeouts) {
    FakeServer fake;
    IsolatedSettings iso;
    const std::string port = fake.base_url().substr(fake.base_url().rfind(':') + 1);
    // A host:port without scheme and a key pasted with its newline: nothing sent.
    EXPECT_EQ(error_text(chat_with_timeout(LlmSettings{"localhost:" + port, "k", "m"}, "S", "U", 1, 0.0f)),
              "builder error for url (localhost:" + port + "/chat/completions): URL scheme is not allowed");
    EXPECT_EQ(error_text(chat_with_timeout(LlmSettings{fake.base_url(), "sk-1\n", "m"}, "S", "U", 1, 0.0f)),
              "builder error: failed to parse header value");
    EXPECT_EQ(fake.requests().size(), 0u);

    // The timeout is read at every call; a slow endpoint ends in a sending error.
    iso.set("QUORVEL_HTTP_TIMEOUT_SECS", "1");
    fake.script({{"delay", 2}});
    const LlmSettings s{fake.base_url() + "/", "k", "m"};
    EXPECT_EQ(error_text(chat_blocking(s, "S", "U", 1, 0.0f)),
              "error sending request for url (" + fake.base_url() + "/chat/completions): operation timed out");
    iso.set("QUORVEL_HTTP_TIMEOUT_SECS", "5");
    fake.script({{"delay", 2}, {"content", "```json\n{}\n```"}});
    EXPECT_EQ(error_text(chat_blocking(s, "S", "U", 1, 0.0f)), "<ok>");

    // Credentials in the base URL never reach an error text.
    auto refused = chat_with_timeout(LlmSettings{"http://user:secret@127.0.0.1:1", "sk-key", "m"}, "S", "U", 1, 0.0f);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "error sending request for url (http://127.0.0.1:1/chat/completions)");
    EXPECT_EQ(refused.error().to_string().find("secret"), std::string::npos);
    EXPECT_EQ(refused.error().to_string().find("sk-key"), std::string::npos);
}

}  // namespace
}  // namespace qv::llm

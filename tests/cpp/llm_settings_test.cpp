/*
 * Two table-driven tests pin how the LLM client settings and the HTTP timeout are resolved from
 * environment variables and a settings file. Each row builds an IsolatedSettings from the file's
 * JSON, lays any environment values on top, then calls the reader and compares the result. The
 * guard has to exist before the reader runs, because the readers take no arguments and find their
 * input in that surrounding state.
 */
#include "corelib/llm/settings.h"
#include "tests/cpp/support/scoped_env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::llm {
namespace {

using nlohmann::json;
using qv::testing::IsolatedSettings;

TEST(LlmSettings, LoadTable) {
    struct Case {
        const char* name;
        // An empty value here is not the same as leaving the variable out: the row still sets it,
        // which is how the fallback from an empty environment key to the file is exercised.
        std::vector<std::pair<std::string, std::string>> env;
        json file;
        // nullopt means load() must yield no settings at all, as when a base url has no usable
        // key.
        std::optional<LlmSettings> want;
    };
    const std::string deepseek = kDeepseekApiBase;
    // A missing model and an empty one differ: "env only" names no model and gets "deepseek-chat",
    // while a file model of "" comes back as "".
    const Case cases[] = {
        {"nothing", {}, nullptr, std::nullopt},
        {"no base url, keys set", {{"QUORVEL_LLM_KEY", "k"}, {"DEEPSEEK_API_KEY", "dk"}}, nullptr, std::nullopt},
        {"base url, no key", {{"QUORVEL_LLM_API", "http://h"}}, nullptr, std::nullopt},
        {"env only",
         {{"QUORVEL_LLM_API", "http://h"}, {"QUORVEL_LLM_KEY", "k"}},
         nullptr,
         LlmSettings{"http://h", "k", "deepseek-chat"}},
        {"empty env key falls to the file",
         {{"QUORVEL_LLM_API", "http://h"}, {"QUORVEL_LLM_KEY", ""}},
         {{"QUORVEL_LLM_KEY", "filekey"}, {"QUORVEL_LLM_MODEL", ""}},
         LlmSettings{"http://h", "filekey", ""}},
        {"empty key in the file is no key", {{"QUORVEL_LLM_API", "http://h"}}, {{"QUORVEL_LLM_KEY", ""}}, std::nullopt},
        {"provider key is not sent to another host",
         {{"QUORVEL_LLM_API", "http://h"}, {"DEEPSEEK_API_KEY", "dk"}},
         nullptr,
         std::nullopt},
        {"provider key look-alike host",
         {{"QUORVEL_LLM_API", "https://api.deepseek.com.evil.example/v1"}, {"DEEPSEEK_API_KEY", "dk"}},
         nullptr,
         std::nullopt},
        {"provider key over plain http",
         {{"QUORVEL_LLM_API", "http://api.deepseek.com/v1"}, {"DEEPSEEK_API_KEY", "dk"}},
         nullptr,
         std::nullopt},
        {"provider key with its own endpoint",
         {{"QUORVEL_LLM_API", deepseek}, {"DEEPSEEK_API_KEY", "dk"}, {"QUORVEL_LLM_MODEL", "deepseek-reasoner"}},
         nullptr,
         LlmSettings{deepseek, "dk", "deepseek-reasoner"}},
        {"empty provider key", {{"QUORVEL_LLM_API", deepseek}, {"DEEPSEEK_API_KEY", ""}}, nullptr, std::nullopt},
        {"provider key never read from the file",
         {{"QUORVEL_LLM_API", deepseek}},
         {{"DEEPSEEK_API_KEY", "dk"}},
         std::nullopt},
        {"all from the file",
         {},
         {{"QUORVEL_LLM_API", "http://f/"}, {"QUORVEL_LLM_KEY", "fk"}, {"QUORVEL_LLM_MODEL", "m"}, {"other", "x"}},
         LlmSettings{"http://f/", "fk", "m"}},
    };
    for (const auto& c : cases) {
        IsolatedSettings iso(c.file);
        for (const auto& [k, v] : c.env) iso.set(k, v);
        auto got = LlmSettings::load();
        // This must be an ASSERT: the comparisons below dereference both optionals, so a mismatch
        // in presence has to end the test first.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->api, c.want->api) << c.name;
        EXPECT_EQ(got->key, c.want->key) << c.name;
        EXPECT_EQ(got->model, c.want->model) << c.name;
    }
}

TEST(LlmSettings, TimeoutParsing) {
    // Rejected text gives the default of 8, as does zero. The upper edge is the uint64_t maximum:
    // 18446744073709551615 is kept, and one more falls back to 8 instead of wrapping to 0.
    const std::pair<std::optional<std::string>, uint64_t> cases[] = {
        {std::nullopt, 8}, {"30", 30},  {"+30", 30},
        {"0030", 30},      {"1", 1},    {"18446744073709551615", 18446744073709551615ull},
        {"0", 8},          {"-5", 8},   {"1.5", 8},
        {"30s", 8},        {" 30", 8},  {"30 ", 8},
        {"+", 8},          {"++30", 8}, {"18446744073709551616", 8},
    };
    for (const auto& [value, want] : cases) {
        IsolatedSettings iso(value ? json{{"QUORVEL_HTTP_TIMEOUT_SECS", *value}} : json(nullptr));
        EXPECT_EQ(http_timeout_secs(), want) << value.value_or("<unset>");
    }
    // The environment wins over the file and is read at every call.
    IsolatedSettings iso(json{{"QUORVEL_HTTP_TIMEOUT_SECS", "40"}});
    EXPECT_EQ(http_timeout_secs(), 40u);
    // Set on the same guard after a first read gave 40, so a value cached by that read would show
    // up here as a failure.
    iso.set("QUORVEL_HTTP_TIMEOUT_SECS", "60");
    EXPECT_EQ(http_timeout_secs(), 60u);
}

}  // namespace
}  // namespace qv::llm

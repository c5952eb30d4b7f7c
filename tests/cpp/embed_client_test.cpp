/*
 * Tests the embedding client at two levels against a local fake HTTP server that logs requests and
 * plays scripted replies. The EmbedClient tests mostly build an Embedder from explicit settings
 * and call embed_text_client, which shows the request format, reply parsing and error texts. The
 * EmbedProcess tests go through embed_text and embed_query, which share one process-wide embedder
 * and its cache. Because that shared state outlives a test, settings must be changed first and
 * testing::reinit() called afterwards. Counting the requests that reach the fake is how cache hits
 * and misses are told apart.
 */
#include "corelib/embed/embed.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/support/error_text.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

namespace qv::embed {
namespace {

using nlohmann::json;
using qv::testing::FakeServer;
using qv::testing::IsolatedSettings;

using qv::testing::error_text;

// Hands the settings over directly, so tests using it do not depend on the environment or a
// settings file.
Embedder embedder_for(const std::string& api, const std::string& key = "ek", const std::string& model = kDefaultModel) {
    return build_http_client(EmbedSettings{api, key, model});
}

// Names the vector type so that a braced list can fill an optional. floats({}) is a present but
// empty vector, which differs from std::nullopt.
std::vector<float> floats(std::initializer_list<float> v) { return v; }

TEST(EmbedClient, SettingsFallBackToTheChatEndpoint) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        json file;
        std::optional<EmbedSettings> want;
    };
    const Case cases[] = {
        {"nothing", {}, nullptr, std::nullopt},
        {"llm only",
         {{"QUORVEL_LLM_API", "http://llm"}, {"QUORVEL_LLM_KEY", "lk"}},
         nullptr,
         EmbedSettings{"http://llm", "lk", "text-embedding-3-small"}},
        {"embed key wins",
         {{"QUORVEL_LLM_API", "http://llm"}, {"QUORVEL_LLM_KEY", "lk"}, {"QUORVEL_EMBED_KEY", "ek"}},
         nullptr,
         EmbedSettings{"http://llm", "ek", "text-embedding-3-small"}},
        {"embed api without any key", {{"QUORVEL_EMBED_API", "http://emb"}}, nullptr, std::nullopt},
        {"provider key never used",
         {{"QUORVEL_EMBED_API", "http://emb"}, {"DEEPSEEK_API_KEY", "dk"}},
         nullptr,
         std::nullopt},
        {"all from the file",
         {},
         {{"QUORVEL_EMBED_API", "http://emb/"}, {"QUORVEL_EMBED_KEY", "ek"}, {"QUORVEL_EMBED_MODEL", "m2"}},
         EmbedSettings{"http://emb/", "ek", "m2"}},
        {"empty key in the file counts as unset",
         {{"QUORVEL_LLM_KEY", "lk"}},
         {{"QUORVEL_EMBED_API", "http://emb"}, {"QUORVEL_EMBED_KEY", ""}},
         EmbedSettings{"http://emb", "lk", "text-embedding-3-small"}},
        {"only empty keys: none", {}, {{"QUORVEL_EMBED_API", "http://emb"}, {"QUORVEL_EMBED_KEY", ""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Built inside the loop, so a row's file and variables are gone before the next row is
        // read.
        IsolatedSettings iso(c.file);
        for (const auto& [k, v] : c.env) iso.set(k, v);
        auto got = settings();
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        // Both sides are empty at this point, so there is nothing to dereference.
        if (!got) continue;
        EXPECT_EQ(got->api, c.want->api) << c.name;
        EXPECT_EQ(got->key, c.want->key) << c.name;
        EXPECT_EQ(got->model, c.want->model) << c.name;
    }
}

TEST(EmbedClient, SendsOnePostWithTheDocumentedBody) {
    FakeServer fake;
    struct Case {
        std::string base_suffix;
        std::string text;
        std::string want_body;
    };
    // Trailing slashes of the base are dropped, so "/v1//" leads to "/v1/embeddings". The last
    // text covers escaping: quote, backslash, newline, tab and \x01 are escaped, while \x7f and
    // the UTF-8 bytes of é go out as they are.
    const Case cases[] = {
        {"", "abc", R"({"model":"text-embedding-3-small","input":"abc"})"},
        {"/", "abc", R"({"model":"text-embedding-3-small","input":"abc"})"},
        {"/v1//", "q\"\\\n\t\x01\x7f\xc3\xa9",
         "{\"model\":\"text-embedding-3-small\",\"input\":\"q\\\"\\\\\\n\\t\\u0001\x7f\xc3\xa9\"}"},
    };
    for (const auto& c : cases) {
        // Clears the log, so the count of one below belongs to this row alone.
        fake.reset();
        auto r = embed_text_client(embedder_for(fake.base_url() + c.base_suffix), c.text);
        ASSERT_TRUE(r.ok()) << error_text(r);
        auto log = fake.requests();
        ASSERT_EQ(log.size(), 1u);
        // rfind with position 0 is a starts-with test.
        const std::string want_path = c.base_suffix.rfind("/v1", 0) == 0 ? "/v1/embeddings" : "/embeddings";
        EXPECT_EQ(log[0]["method"], "POST");
        EXPECT_EQ(log[0]["path"], want_path);
        EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer ek");
        EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
        // Compared as raw text, not as parsed JSON, so key order and escaping count too.
        EXPECT_EQ(log[0]["body"], c.want_body);
    }
}

TEST(EmbedClient, ReadsRepliesStrictly) {
    FakeServer fake;
    struct Case {
        json entry;
        std::optional<std::vector<float>> want;
        std::string want_error;  // prefix when `want` is absent
    };
    auto body = [](const char* text) { return json{{"body", text}}; };
    // The first element of `data` supplies the vector and later ones are ignored, as are unknown
    // fields. An empty embedding is a valid result, but an empty `data` list is an error. The
    // status is checked before the body: the 401 row fails although its body holds a good vector.
    // Code 599 has no standard reason phrase, hence the placeholder in its message.
    const Case cases[] = {
        {body(R"({"data":[{"embedding":[1,2]},{"embedding":[3]}]})"), floats({1, 2}), ""},
        {body(R"({"object":"list","data":[{"index":0,"embedding":[0.1],"x":null}],"usage":{}})"), floats({0.1f}), ""},
        {body(R"({"data":[{"embedding":[]}]})"), floats({}), ""},
        {body(R"({"data":[]})"), std::nullopt, "No embedding in API response"},
        {body(R"({})"), std::nullopt, "error decoding response body: missing field `data`"},
        {body(R"({"data":[{"embedding":["1"]}]})"), std::nullopt, "error decoding response body: invalid type"},
        {body("not json"), std::nullopt, "error decoding response body: "},
        {body(R"({"data":[],"data":[{"embedding":[1]}]})"), std::nullopt,
         "error decoding response body: duplicate field `data`"},
        {{{"status", 401}, {"body", R"({"data":[{"embedding":[1]}]})"}},
         std::nullopt,
         "Embedding API returned status 401 Unauthorized"},
        {{{"status", 500}}, std::nullopt, "Embedding API returned status 500 Internal Server Error"},
        {{{"status", 599}}, std::nullopt, "Embedding API returned status 599 <unknown status code>"},
    };
    const Embedder e = embedder_for(fake.base_url());
    for (const auto& c : cases) {
        fake.script(c.entry);
        auto r = embed_text_client(e, "t");
        if (c.want) {
            ASSERT_TRUE(r.ok()) << c.entry.dump() << ": " << error_text(r);
            EXPECT_EQ(*r, *c.want) << c.entry.dump();
        } else {
            ASSERT_FALSE(r.ok()) << c.entry.dump();
            // A prefix match, since the tail of a decoding error is left open by the table.
            EXPECT_EQ(r.error().to_string().rfind(c.want_error, 0), 0u) << r.error().to_string();
        }
    }
}

TEST(EmbedClient, RefusesUnusableUrlsAndKeysWithoutSending) {
    FakeServer fake;
    const std::string hostport = "localhost:" + fake.base_url().substr(fake.base_url().rfind(':') + 1);
    EXPECT_EQ(error_text(embed_text_client(embedder_for(hostport), "t")),
              "builder error for url (" + hostport + "/embeddings): URL scheme is not allowed");
    // A line break cannot be part of an HTTP header value, so the key is refused while the request
    // is being built.
    EXPECT_EQ(error_text(embed_text_client(embedder_for(fake.base_url(), "ek\n"), "t")),
              "builder error: failed to parse header value");
    EXPECT_EQ(fake.requests().size(), 0u);
}

// The process-wide embedder reads its settings once; tests re-read them.
class EmbedProcess : public ::testing::Test {
protected:
    // The settings must be in place before reinit(), since the embedder reads them once and then
    // keeps them.
    void SetUp() override {
        iso_.emplace();
        iso_->set("QUORVEL_EMBED_API", fake_.base_url() + "/");
        iso_->set("QUORVEL_EMBED_KEY", "ek");
        testing::reinit();
    }
    void TearDown() override {
        // The overrides go first and reinit() second; the other way round, the shared embedder
        // would pick up the address of a fake that is about to be destroyed.
        iso_.reset();
        testing::reinit();
    }
    size_t sent() { return fake_.requests().size(); }

    // The 4 matches the vector length that the first test of this fixture expects.
    FakeServer fake_{4};
    // Optional, so that a test or TearDown can replace or drop the settings while the fake is
    // still running.
    std::optional<IsolatedSettings> iso_;
};

TEST_F(EmbedProcess, SameTextTwiceSendsOneRequestAndFailuresAreNotCached) {
    auto a = embed_text("alpha");
    auto b = embed_text("alpha");
    ASSERT_TRUE(a.ok() && a->has_value()) << error_text(a);
    ASSERT_TRUE(b.ok() && b->has_value());
    EXPECT_EQ(**a, **b);
    EXPECT_EQ(a->value().size(), 4u);
    EXPECT_EQ(sent(), 1u);

    fake_.script({{"status", 500}});
    EXPECT_EQ(error_text(embed_text("beta")), "Embedding API returned status 500 Internal Server Error");
    auto retry = embed_text("beta");
    ASSERT_TRUE(retry.ok()) << error_text(retry);
    // One request for "alpha", one for the failed "beta" and one for its retry. Had the failure
    // been cached, the count would have stayed at 2.
    EXPECT_EQ(sent(), 3u);

    // Query embedding sends the text unchanged whatever the prefix switch says.
    for (const char* mode : {"off", " FALSE ", "1", ""}) {
        qv::testing::ScopedEnv env{{"QUORVEL_QUERY_PREFIX", std::string(mode)}};
        // The mode is part of the text, which makes each query new to the cache. With a repeated
        // text no request would go out, and back() would show an older one.
        auto q = embed_query(std::string("query ") + mode);
        ASSERT_TRUE(q.ok()) << error_text(q);
        EXPECT_EQ(json::parse(std::string(fake_.requests().back()["body"]))["input"], std::string("query ") + mode);
    }
}

TEST_F(EmbedProcess, LeastRecentlyUsedTextLeavesTheCacheFirst) {
    auto embed_n = [&](const std::string& prefix, int n) {
        // ASSERT_TRUE returns from this lambda only, so a failure here is recorded but the calling
        // test carries on.
        for (int i = 0; i < n; ++i) ASSERT_TRUE(embed_text(prefix + std::to_string(i)).ok());
    };
    ASSERT_TRUE(embed_text("keep").ok());
    // "keep" plus 255 others makes 256 entries, which fills the cache without evicting anything.
    embed_n("a", 255);
    ASSERT_TRUE(embed_text("keep").ok());  // hit: now most recently used
    embed_n("b", 1);                       // evicts a0, not "keep"
    const size_t before = sent();
    ASSERT_TRUE(embed_text("keep").ok());
    EXPECT_EQ(sent(), before);
    EXPECT_EQ(testing::cache_size(), kCacheCapacity);

    // "keep" was just used again, so it is the newest entry. It takes 256 new texts to displace it
    // along with everything older.
    embed_n("c", 256);  // pushes "keep" out
    const size_t after = sent();
    ASSERT_TRUE(embed_text("keep").ok());
    EXPECT_EQ(sent(), after + 1);
}

// Bytes the allocator has handed out on the main arena and by mmap.
size_t heap_in_use() {
    // Both counters are needed: large blocks may be served by mmap, and uordblks does not include
    // those.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A cached text costs its vector, not its length: a run of distinct long
// queries holds none of them once embedded, and a hit still needs the very
// same text.
TEST_F(EmbedProcess, LongTextsAreCachedWithoutTheirBytes) {
    const std::string big(1 << 20, 'q');
    ASSERT_TRUE(embed_text(big + "0").ok());  // whatever the client keeps between requests
    const size_t before = heap_in_use();
    for (int i = 1; i <= 16; ++i) ASSERT_TRUE(embed_text(big + std::to_string(i)).ok());
    // The sizes are unsigned, so the min keeps the difference at 0 if the heap has shrunk; a plain
    // subtraction would wrap to a huge number.
    const size_t held = heap_in_use() - std::min(before, heap_in_use());
    EXPECT_LT(held, size_t{4} << 20);                                         // 16 texts of 1 MiB each
    const auto count = [&] { return fake_.stats()["count"].get<size_t>(); };  // the log holds megabytes
    const size_t n = count();
    ASSERT_TRUE(embed_text(big + "3").ok());
    EXPECT_EQ(count(), n);
    // Shares its first MiB with the cached texts and differs in the last byte alone, so it must
    // count as a new text.
    ASSERT_TRUE(embed_text(big + "x").ok());
    EXPECT_EQ(count(), n + 1);
}

TEST_F(EmbedProcess, EightThreadsNeverOverlapRequests) {
    // The delay keeps each request open for a while, so threads sending at the same time would
    // push max_in_flight above 1. Sixteen entries cover 8 threads with 2 texts each, all distinct,
    // so the cache answers none of them.
    json slow = json::array();
    for (int i = 0; i < 16; ++i) slow.push_back({{"path", "embeddings"}, {"delay", 0.03}});
    fake_.script(slow);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2; ++i)
                if (auto r = embed_text("t" + std::to_string(t) + "-" + std::to_string(i)); r.ok() && r->has_value())
                    ++ok;
        });
    // Joining first guarantees that the counter and the server statistics are final when they are
    // read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 16);
    auto stats = fake_.stats();
    EXPECT_EQ(stats["count"], 16);
    EXPECT_EQ(stats["max_in_flight"], 1);
}

TEST_F(EmbedProcess, NothingConfiguredSendsNothing) {
    iso_.emplace();  // settings cleared
    testing::reinit();
    EXPECT_FALSE(embedder_configured());
    for (const char* text : {"x", "y"}) {
        auto r = embed_query(text);
        // Having no settings is not an error: the call succeeds and carries an empty optional.
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r->has_value());
    }
    EXPECT_EQ(sent(), 0u);
}

TEST(EmbedClient, QueryModeSwitch) {
    // The value is trimmed and compared without regard to case, and the whole word must match: "
    // Off " switches the mode off, but "falsey" does not. Unset and empty both leave it on.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true}, {"", true},       {"1", true},      {"yes", true},    {"0", false},
        {"no", false},        {" Off ", false}, {"FALSE", false}, {"falsey", true},
    };
    for (const auto& [value, want] : cases) {
        qv::testing::ScopedEnv env{{"QUORVEL_QUERY_PREFIX", value}};
        EXPECT_EQ(query_mode_enabled(), want) << value.value_or("<unset>");
    }
}

}  // namespace
}  // namespace qv::embed

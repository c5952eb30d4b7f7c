#include "corelib/util/http_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/cpp/support/error_text.h"
#include "tests/cpp/support/fake_server.h"

namespace qv::http {
namespace {

using qv::testing::FakeServer;

std::string error_text(const Result<Response>& r) { return r.ok() ? std::string("<ok>") : r.error().to_string(); }

Request chat_request(const std::string& url, std::optional<std::string> bearer = "k") {
    Request r;
    r.url = url;
    r.bearer = std::move(bearer);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = "{}";
    return r;
}

TEST(HttpClient, StatusTextUsesCanonicalPhrases) {
    const std::pair<long, const char*> cases[] = {
        {200, "200 OK"},
        {203, "203 Non Authoritative Information"},
        {401, "401 Unauthorized"},
        {418, "418 I'm a teapot"},
        {500, "500 Internal Server Error"},
        {511, "511 Network Authentication Required"},
        {306, "306 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& [code, want] : cases) EXPECT_EQ(status_text(code), want) << code;
}

TEST(HttpClient, RedactUrlDropsUserAndPassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:secret@127.0.0.1:9/v1/x", "http://127.0.0.1:9/v1/x"},
        {"https://token@host/p@q?a=b@c", "https://host/p@q?a=b@c"},
        {"user:secret@host/chat/completions", "host/chat/completions"},
        {"http://host:80/plain", "http://host:80/plain"},
        {"localhost:8080/chat/completions", "localhost:8080/chat/completions"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(redact_url(in), want) << in;
}

TEST(HttpClient, RefusesBadUrlsAndHeaderValuesBeforeSending) {
    FakeServer fake;
    const std::string port = fake.base_url().substr(fake.base_url().rfind(':') + 1);
    struct Case {
        std::string url;
        std::optional<std::string> bearer;
        std::string want;
    };
    const Case cases[] = {
        {"localhost:" + port + "/chat/completions", "k",
         "builder error for url (localhost:" + port + "/chat/completions): URL scheme is not allowed"},
        {"127.0.0.1:" + port + "/x", "k", "builder error: relative URL without a base"},
        {"ftp://user:secret@127.0.0.1:" + port + "/x", "k",
         "builder error for url (ftp://127.0.0.1:" + port + "/x): URL scheme is not allowed"},
        {"http:///x", "k", "builder error for url (http:///x): empty host"},
        {fake.base_url() + "/chat/completions", std::string("sk-1\n"), "builder error: failed to parse header value"},
        {fake.base_url() + "/chat/completions", std::string("sk\r\nX-Evil: 1"),
         "builder error: failed to parse header value"},
        {fake.base_url() + "/chat/completions", std::string("sk\x7f"), "builder error: failed to parse header value"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(post(chat_request(c.url, c.bearer))), c.want) << c.url;
    EXPECT_EQ(fake.requests().size(), 0u);

    // A tab is allowed in a header value.
    auto ok = post(chat_request(fake.base_url() + "/chat/completions", std::string("a\tb")));
    ASSERT_TRUE(ok.ok()) << error_text(ok);
    EXPECT_EQ(fake.requests()[0]["headers"]["authorization"], "Bearer a\tb");
}

TEST(HttpClient, FailedStatusIsAResponseWithoutBody) {
    FakeServer fake;
    fake.script({{"status", 503}, {"body", "{\"error\":\"busy\"}"}});
    auto r = post(chat_request(fake.base_url() + "/chat/completions"));
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "");
}

TEST(HttpClient, BodyAboveTheCapIsAnError) {
    FakeServer fake;
    const std::string big(5000, 'x');
    fake.script(nlohmann::json::array({{{"body", big}}, {{"body", big}}}));
    ClientOptions small;
    small.max_body = 1000;
    EXPECT_EQ(error_text(post(chat_request(fake.base_url() + "/chat/completions"), small)),
              "request or response body error: response body larger than 1000 bytes");
    small.max_body = 5000;
    auto r = post(chat_request(fake.base_url() + "/chat/completions"), small);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->body, big);
}

TEST(HttpClient, AuthorizationStaysWithTheOriginalHost) {
    FakeServer origin, other;
    const std::string other_port = other.base_url().substr(other.base_url().rfind(':') + 1);
    // Same host, new path: the key follows. Another host name: it does not.
    origin.script(nlohmann::json::array({
        {{"status", 307}, {"headers", {{"Location", origin.base_url() + "/v2/chat/completions"}}}},
        {{"status", 307}, {"headers", {{"Location", "http://localhost:" + other_port + "/v1/chat/completions"}}}},
    }));
    auto same = post(chat_request(origin.base_url() + "/v1/chat/completions", "sk-secret"));
    ASSERT_TRUE(same.ok()) << error_text(same);
    auto log = origin.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["path"], "/v2/chat/completions");
    EXPECT_EQ(log[1]["headers"]["authorization"], "Bearer sk-secret");
    EXPECT_EQ(log[1]["body"], "{}");

    auto moved = post(chat_request(origin.base_url() + "/v1/chat/completions", "sk-secret"));
    ASSERT_TRUE(moved.ok()) << error_text(moved);
    auto other_log = other.requests();
    ASSERT_EQ(other_log.size(), 1u);
    EXPECT_FALSE(other_log[0]["headers"].contains("authorization")) << other_log[0].dump();
}

TEST(HttpClient, TransportFailuresNameTheUrlWithoutCredentials) {
    FakeServer fake;
    const std::string url = fake.base_url() + "/chat/completions";
    nlohmann::json loop = nlohmann::json::array();
    for (int i = 0; i < 12; ++i) loop.push_back({{"status", 307}, {"headers", {{"Location", url}}}});
    fake.script(loop);
    EXPECT_EQ(post(chat_request(url)).error().message, "error following redirect for url (" + url + ")");
    fake.reset();

    ClientOptions one_second;
    one_second.timeout = std::chrono::seconds(1);
    fake.script({{"delay", 2}});
    EXPECT_EQ(error_text(post(chat_request(url), one_second)),
              "error sending request for url (" + url + "): operation timed out");
    fake.script({{"body_delay", 2}});
    EXPECT_EQ(error_text(post(chat_request(url), one_second)), "request or response body error: operation timed out");

    // Port 1 on loopback refuses; the password never shows.
    auto refused = post(chat_request("http://user:secret@127.0.0.1:1/chat/completions"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "error sending request for url (http://127.0.0.1:1/chat/completions)");
    EXPECT_EQ(refused.error().to_string().find("secret"), std::string::npos);
}

TEST(HttpClient, ClientReusesItsHandleAcrossCalls) {
    FakeServer fake;
    Client client;
    for (int i = 0; i < 3; ++i) {
        auto r = client.post(chat_request(fake.base_url() + "/embeddings"));
        ASSERT_TRUE(r.ok()) << error_text(r);
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_EQ(fake.requests().size(), 3u);
}

TEST(HttpClient, OneClientSendsEachCallWithItsOwnMethod) {
    FakeServer standin("sync_standin.py", {});
    standin.script({{"status", 204}, {"repeat", true}});
    Client client;
    const Method methods[] = {Method::Put, Method::Delete, Method::Post, Method::Get, Method::Put, Method::Get};
    for (Method m : methods) {
        auto r = client.send(m, Request{standin.base_url() + "/agents/a1/token", std::nullopt, {}, "b"});
        ASSERT_TRUE(r.ok()) << error_text(r);
    }
    std::vector<std::string> seen;
    for (const auto& r : standin.requests())
        seen.push_back(r["method"].get<std::string>() + ":" + r["body"].get<std::string>());
    EXPECT_EQ(seen, (std::vector<std::string>{"PUT:b", "DELETE:", "POST:b", "GET:", "PUT:b", "GET:"}));
}

TEST(HttpClient, GetAndPutCarryTheirMethodAndFailedBodiesAreCapped) {
    FakeServer standin("sync_standin.py", {});
    Request put;
    put.url = standin.base_url() + "/agents/a1/objects/x";
    put.body = std::string("\0bytes", 6);
    auto stored = send(Method::Put, put);
    ASSERT_TRUE(stored.ok()) << error_text(stored);
    EXPECT_EQ(stored->status, 201);
    auto fetched = send(Method::Get, Request{put.url, std::nullopt, {}, "ignored"});
    ASSERT_TRUE(fetched.ok()) << error_text(fetched);
    EXPECT_EQ(fetched->body, put.body);
    auto logged = standin.requests();
    EXPECT_EQ(logged[0]["method"], "PUT");
    EXPECT_FALSE(logged[0]["headers"].contains("content-type"));
    EXPECT_EQ(logged[1]["method"], "GET");
    EXPECT_EQ(logged[1]["body"], "");

    // A failed reply's body: unread by default, else read up to the cap.
    standin.script({{"status", 500}, {"body", std::string(5000, 'e')}, {"repeat", true}});
    auto unread = send(Method::Get, Request{put.url});
    ASSERT_TRUE(unread.ok()) << error_text(unread);
    EXPECT_EQ(unread->status, 500);
    EXPECT_EQ(unread->body, "");
    ClientOptions capped;
    capped.max_error_body = 100;
    auto cut = send(Method::Get, Request{put.url}, capped);
    ASSERT_TRUE(cut.ok()) << error_text(cut);
    EXPECT_EQ(cut->body, std::string(100, 'e'));
    EXPECT_TRUE(cut->body_cut);
    capped.max_error_body = 5000;
    auto whole = send(Method::Put, put, capped);
    ASSERT_TRUE(whole.ok()) << error_text(whole);
    EXPECT_EQ(whole->body.size(), 5000u);
    EXPECT_FALSE(whole->body_cut);
}

}  // namespace
}  // namespace qv::http

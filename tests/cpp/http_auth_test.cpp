/*
 * Checks the bearer token gate for HTTP requests at three levels. A request with chosen
 * Authorization headers goes through the whole layer, which returns nothing to let it pass or a
 * finished 401 response to refuse it. The token parser and the byte comparison are then tested
 * alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/server/http_auth/bearer.h"

namespace {

using namespace qv;
namespace http = server::http;

constexpr const char* kToken = "Tok-123";

http::Request with_authorization(const std::vector<std::string>& values) {
    http::Request req;
    // Uses insert because it keeps repeated headers as separate fields in the order given, while
    // set would leave only the last one. The cases with two headers depend on this.
    for (const auto& v : values) req.msg.insert(http::bhttp::field::authorization, v);
    return req;
}

struct Case {
    std::vector<std::string> headers;
    bool admitted;
};

TEST(HttpAuth, BearerLayerAcceptsAndRefuses) {
    const std::vector<Case> cases = {
        {{"Bearer Tok-123"}, true},
        {{"bearer Tok-123"}, true},
        {{"BEARER Tok-123"}, true},
        {{"bEaReR Tok-123"}, true},
        {{"Bearer  \t Tok-123 \t "}, true},
        {{"Bearer Tok-123", "Basic x"}, true},  // only the first header counts
        {{}, false},
        {{"Bearer"}, false},
        {{"Bearer "}, false},
        {{"Basic Tok-123"}, false},
        {{"Token Tok-123"}, false},
        {{"Bearer\tTok-123"}, false},  // only a space separates scheme and token
        {{"Bearer tok-123"}, false},   // tokens are compared byte for byte
        {{"Bearer Tok-1234"}, false},
        {{"Bearer Tok-12"}, false},
        {{"Bearer Tok-123\xc3\xa9"}, false},
        {{"Bearer Tok-123 \xc3\xa9"}, false},  // any byte >= 0x80 refuses the whole value
        {{"Basic x", "Bearer Tok-123"}, false},
    };
    // The layer is built once and used for all cases, so a refusal must not affect the requests
    // after it.
    auto layer = http_auth::require_bearer(kToken);
    for (const auto& c : cases) {
        auto req = with_authorization(c.headers);
        auto refusal = layer(req);
        std::string shown = c.headers.empty() ? "(none)" : c.headers.front();
        EXPECT_EQ(!refusal.has_value(), c.admitted) << shown;
        // An admitted request has no response to look at, and reading the empty optional below
        // would be undefined.
        if (!refusal) continue;
        EXPECT_EQ(refusal->result(), http::HttpStatus::unauthorized) << shown;
        // HTTP requires a 401 response to name the accepted scheme in this header.
        EXPECT_EQ(refusal->at(http::bhttp::field::www_authenticate), "Bearer");
        EXPECT_EQ(refusal->at(http::bhttp::field::content_type), "text/plain; charset=utf-8");
        EXPECT_EQ(refusal->body(), "unauthorized: missing or invalid bearer token");
        EXPECT_EQ(refusal->body().size(), 45u);
    }
}

TEST(HttpAuth, BearerTokenIsTrimmedAndMayBeEmpty) {
    struct Read {
        const char* value;
        std::optional<std::string> token;
    };
    // Blanks are cut only at the ends, so "x y" keeps its inner space. The scheme must end right
    // at a space, which rules out "Bearers", and a control byte such as 0x7f voids the value.
    const std::vector<Read> reads = {
        {"Bearer \t", std::nullopt},  // a field value never keeps its outer blanks
        {"Bearer  \t x", "x"},       {"Bearer \t x y \t", "x y"}, {"BEARER a", "a"},
        {"Bearer", std::nullopt},    {"Bearers a", std::nullopt}, {"Bearer a\x7f", std::nullopt},
    };
    for (const auto& r : reads) {
        auto req = with_authorization({r.value});
        auto token = http_auth::bearer_token(req.msg.base());
        // Both sides are turned into an optional string, so a missing token compares as nullopt
        // and not as an empty string.
        EXPECT_EQ(token ? std::optional<std::string>(std::string(*token)) : std::nullopt, r.token) << r.value;
    }
}

TEST(HttpAuth, ConstantTimeEqualityNeedsEqualLengthAndBytes) {
    EXPECT_TRUE(http_auth::constant_time_eq("", ""));
    EXPECT_TRUE(http_auth::constant_time_eq("abc", "abc"));
    EXPECT_FALSE(http_auth::constant_time_eq("abc", "abd"));
    EXPECT_FALSE(http_auth::constant_time_eq("abc", "ab"));
    EXPECT_FALSE(http_auth::constant_time_eq("", "a"));
    // The explicit length 3 keeps the bytes after the NUL. A comparison that stopped there would
    // see "a" twice and call the two equal.
    EXPECT_FALSE(http_auth::constant_time_eq(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace

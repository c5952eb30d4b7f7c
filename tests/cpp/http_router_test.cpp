#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/server/http/router.h"

namespace {

using namespace qv::server::http;
using Kind = Match::Kind;

Route route(std::string pattern, std::vector<Method> methods, std::string name) {
    Route r;
    r.pattern = std::move(pattern);
    r.methods = std::move(methods);
    r.handler = [name](Request&) -> Outcome { return text_response(HttpStatus::ok, name); };
    return r;
}

Router table() {
    Router r;
    r.add(route("/mcp", {Method::post}, "mcp"));
    r.add(route("/metrics", {Method::get}, "metrics"));
    r.add(route("/agents/{agent}/objects/{hash}", {Method::get}, "get-object"));
    r.add(route("/agents/{agent}/objects/{hash}", {Method::put}, "put-object"));
    r.add(route("/any", {}, "any"));
    return r;
}

std::string handler_name(const Match& m) {
    Request req;
    auto out = m.route->handler(req);
    return std::get<Response>(out).body();
}

TEST(HttpRouter, MatchesExactPathsParametersAndMethods) {
    struct Case {
        Method method;
        const char* path;
        Kind kind;
        const char* handler;  // Found only
        std::vector<std::pair<std::string, std::string>> params;
        const char* allow;  // MethodNotAllowed only
    };
    const std::vector<Case> cases = {
        {Method::post, "/mcp", Kind::Found, "mcp", {}, ""},
        {Method::get, "/mcp", Kind::MethodNotAllowed, nullptr, {}, "POST"},
        {Method::delete_, "/mcp", Kind::MethodNotAllowed, nullptr, {}, "POST"},
        {Method::head, "/metrics", Kind::Found, "metrics", {}, ""},
        {Method::get, "/metrics/", Kind::NotFound, nullptr, {}, ""},
        {Method::get, "/Metrics", Kind::NotFound, nullptr, {}, ""},
        {Method::get, "/nope", Kind::NotFound, nullptr, {}, ""},
        {Method::get, "/", Kind::NotFound, nullptr, {}, ""},
        {Method::get,
         "/agents/a%31/objects/ab%2Fc",
         Kind::Found,
         "get-object",
         {{"agent", "a1"}, {"hash", "ab/c"}},
         ""},
        {Method::put, "/agents/a/objects/h", Kind::Found, "put-object", {{"agent", "a"}, {"hash", "h"}}, ""},
        {Method::delete_, "/agents/a/objects/h", Kind::MethodNotAllowed, nullptr, {}, "GET, HEAD, PUT"},
        {Method::get, "/agents//objects/h", Kind::NotFound, nullptr, {}, ""},
        {Method::get, "/agents/%FF/objects/h", Kind::BadParam, nullptr, {}, ""},
        {Method::get, "/agents/a%zz/objects/h", Kind::Found, "get-object", {{"agent", "a%zz"}, {"hash", "h"}}, ""},
        {Method::patch, "/any", Kind::Found, "any", {}, ""},
    };
    Router r = table();
    for (const auto& c : cases) {
        Match m = r.match(c.method, c.path);
        SCOPED_TRACE(c.path);
        ASSERT_EQ(m.kind, c.kind);
        if (c.kind == Kind::Found) {
            EXPECT_EQ(handler_name(m), c.handler);
            EXPECT_EQ(m.params, c.params);
        }
        if (c.kind == Kind::MethodNotAllowed) {
            EXPECT_EQ(m.allow, c.allow);
        }
    }
}

TEST(HttpRouter, LayerGuardsOnlyTheRoutesAddedBefore) {
    Router guarded;
    guarded.add(route("/metrics", {Method::get}, "metrics"));
    guarded.layer([](const Request&) { return std::optional<Response>(empty_response(HttpStatus::unauthorized)); });
    Router open;
    open.add(route("/healthz", {Method::get}, "healthz"));
    guarded.merge(std::move(open));
    EXPECT_EQ(guarded.match(Method::get, "/metrics").route->layers.size(), 1u);
    EXPECT_TRUE(guarded.match(Method::get, "/healthz").route->layers.empty());
}

}  // namespace

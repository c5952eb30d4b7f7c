// The request and response values that routes, layers and handlers of the
// HTTP server see. HTTP/1.1 on Boost.Beast; bodies are whole strings.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/beast/http.hpp>

namespace qv::server::http {

namespace bhttp = boost::beast::http;

using Response = bhttp::response<bhttp::string_body>;
using Method = bhttp::verb;
using HttpStatus = bhttp::status;

class RequestCharge;

// One request as a route sees it. Layers run before the body is read, so
// `msg.body()` is empty for them; handlers get it whole.
struct Request {
    // The server's charge for this request's memory, held until its answer
    // is written (null outside a server). First, so it goes last: what the
    // request held is freed before the charge is given back.
    std::shared_ptr<RequestCharge> charge;
    bhttp::request<bhttp::string_body> msg;
    // Path parameters of the matched route, percent-decoded once, in the
    // order of the pattern's segments.
    std::vector<std::pair<std::string, std::string>> params;
    // Who the request speaks for, as an authenticating layer found it (a
    // tenant id), for the route's handler; empty when no layer set it.
    std::string principal;

    // The target without its query ("/mcp" of "/mcp?x=1").
    std::string_view path() const;
    // The text after the first "?", or empty.
    std::string_view query() const;
    // A path parameter by name, or null.
    const std::string* param(std::string_view name) const;
    // The first value of a header, or nullopt when absent.
    std::optional<std::string_view> header(std::string_view name) const;
    // Charges `bytes` that the handler keeps for this request (a decoded
    // body, its copies) until the answer is written; false when the
    // server's budget cannot hold them: answer busy_response() then. True
    // outside a server.
    bool hold(size_t bytes);
};

// Which workers run a handler's deferred work. Each lane has workers of its
// own, so that however much work of one lane is under way, or held, the
// work of the others never waits for a worker behind it.
enum class Lane {
    kShort,  // everything else (searches, listings)
    kLong,   // work on a long input (a pasted log as a query)
    kWrite,  // work that may wait for a write lock (behind a stopped holder, for its whole bound)
};

struct Deferred;
// A handler answers at once on the I/O thread (cheap work only), or defers.
using Outcome = std::variant<Response, Deferred>;

// Work a handler hands to a lane's workers: it may block (SQL, tool calls).
// It answers, or hands on to another lane (a long message decoded in the
// long lane that turns out to be a write); the response is written once it
// is made.
struct Deferred {
    std::function<Outcome()> work;
    Lane lane = Lane::kShort;
};
using Handler = std::function<Outcome(Request&)>;

// A guard runs on the I/O thread after the route matched and before any
// body byte is read; it looks at the header only and must not block. It
// refuses with a response, or lets the request pass with nullopt (after
// setting `principal`, when it authenticates the caller).
using Layer = std::function<std::optional<Response>(Request&)>;

// A response with `status`, the content type "text/plain; charset=utf-8"
// and `body` as its whole body.
Response text_response(HttpStatus status, std::string body);
// A response with `status`, the content type "application/json" and `body`
// (JSON text) as its whole body.
Response json_response(HttpStatus status, std::string body);
// A response with `status`, `content_type` and `body` as its whole body.
Response typed_response(HttpStatus status, std::string_view content_type, std::string body);
// A response with `status`, no body and no content type.
Response empty_response(HttpStatus status);
// 503 with "Retry-After: 1" and a plain-text body: the memory budget for
// requests cannot hold this one now.
Response busy_response();

}  // namespace qv::server::http

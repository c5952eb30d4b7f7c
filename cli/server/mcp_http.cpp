#include "cli/server/mcp_http.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "cli/server/call_lanes.h"
#include "cli/server/jsonrpc.h"
#include "corelib/util/json.h"
#include "corelib/util/text.h"

namespace qv::server {

namespace bhttp = http::bhttp;
using http::HttpStatus;

namespace {

bool media_type_is(std::string_view value, std::string_view type) {
    std::string v = text::ascii_lower(value.substr(0, value.find(';')));
    std::string_view t = v;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t == type;
}

// True when an Accept value admits an application/json answer.
bool accepts_json(std::string_view accept) {
    size_t start = 0;
    while (start <= accept.size()) {
        size_t comma = accept.find(',', start);
        std::string_view item =
            accept.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (media_type_is(item, "application/json") || media_type_is(item, "application/*") ||
            media_type_is(item, "*/*"))
            return true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return false;
}

// A JSON-RPC reply line as one JSON body (without the stream form's "\n").
http::Response rpc_body(HttpStatus status, std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return http::json_response(status, std::move(line));
}

http::Response rpc_response(HttpStatus status, const jsonrpc::Json& id, const jsonrpc::Reply& reply) {
    return rpc_body(status, jsonrpc::encode_reply(id, reply));
}

// The reply to a decoded message: its id echoed exactly as sent.
http::Response rpc_response(HttpStatus status, const jsonrpc::Message& request, const jsonrpc::Reply& reply) {
    return rpc_body(status, jsonrpc::encode_reply(request, reply));
}

// What decoding a message builds per byte of its text, at most, for text
// that is mostly strings: the parsed value, the lexer's buffer, the params'
// copy. Other shapes are measured once decoded.
constexpr size_t kDecodePerByte = 3;
// What a tool call's work holds per byte of its message, beside the decoded
// message: copies of its arguments' text and their token lists, each
// distinct word then costing the search a few words more (a search_memory of
// a 3.8 MiB query peaks at about 17 times its size with 650,000 distinct
// words, 30 with the most tokens a byte can make: one-letter words or
// camel-case parts).
constexpr size_t kToolWorkPerByte = 32;

bool known_revision(std::string_view v) {
    return std::find(std::begin(kKnownRevisions), std::end(kKnownRevisions), v) != std::end(kKnownRevisions);
}

}  // namespace

http::Outcome hold_request_to_answer(http::Outcome out, http::Request req) {
    if (auto* deferred = std::get_if<http::Deferred>(&out))
        deferred->work = [req = std::move(req), work = std::move(deferred->work)] { return work(); };
    return out;
}

McpHttpService::McpHttpService(AllowedHosts hosts) : hosts_(std::move(hosts)) {}

std::optional<http::Response> McpHttpService::check_header(const http::Request& req) const {
    if (auto refusal = hosts_.check(req)) return refusal;
    if (req.msg.method() != bhttp::verb::post) return std::nullopt;  // the router answers 405
    auto type = req.header("content-type");
    if (!type || !media_type_is(*type, "application/json"))
        return rpc_response(HttpStatus::unsupported_media_type, nullptr,
                            jsonrpc::Reply::fail(jsonrpc::kInvalidRequest,
                                                 "Unsupported Media Type: Content-Type must be application/json"));
    if (auto accept = req.header("accept"); accept && !accepts_json(*accept))
        return rpc_response(
            HttpStatus::not_acceptable, nullptr,
            jsonrpc::Reply::fail(jsonrpc::kInvalidRequest, "Not Acceptable: Client must accept application/json"));
    if (auto version = req.header("mcp-protocol-version"); version && !known_revision(*version))
        return rpc_response(
            HttpStatus::bad_request, nullptr,
            jsonrpc::Reply::fail(jsonrpc::kInvalidRequest,
                                 "Bad Request: Unsupported protocol version: " + std::string(*version)));
    return std::nullopt;
}

http::Outcome McpHttpService::handle(http::Request& req, const ServerFactory& factory) const {
    // Held until the answer is written: what decoding builds beside the text
    // (charged before it starts, then as measured), and for a tool call the
    // tool's work on its arguments.
    const size_t text = req.msg.body().size();
    const size_t before = kDecodePerByte * text;
    if (!req.hold(before)) return http::busy_response();
    jsonrpc::Message m = jsonrpc::decode(req.msg.body());
    const size_t decoded = json::heap_bytes(m.raw) + json::heap_bytes(m.params);
    size_t more = decoded > before ? decoded - before : 0;
    if (m.kind == jsonrpc::Kind::Request && m.method == "tools/call") more += kToolWorkPerByte * text;
    if (!req.hold(more)) return http::busy_response();
    switch (m.kind) {
        case jsonrpc::Kind::Invalid:
            return rpc_response(HttpStatus::bad_request, m, jsonrpc::Reply{std::nullopt, m.error});
        case jsonrpc::Kind::Notification:
        case jsonrpc::Kind::Response: return http::empty_response(HttpStatus::accepted);
        case jsonrpc::Kind::Request: break;
    }
    if (m.method == "tools/list") {
        // The most frequent request of all, and the same answer every time.
        return rpc_body(HttpStatus::ok, jsonrpc::encode_result_text(m, MemoryServer::list_tools_text()));
    }
    bool pooled = m.method == "tools/call";
    const http::Lane lane = !pooled                   ? http::Lane::kShort
                            : is_write_call(m.params) ? http::Lane::kWrite
                            : is_long_call(text)      ? http::Lane::kLong
                                                      : http::Lane::kShort;
    auto answer = [factory, m = std::move(m)]() {
        jsonrpc::Reply reply;
        {
            // One server value, and so one Memory, per request: released
            // here, so its pending pairs are written before the answer goes
            // (or left to the store's side writer when another writer holds
            // the lock: the answer never waits for it).
            MemoryServer server = factory();
            RequestContext ctx{m.id, nullptr, m.received};
            reply = server.handle_request(m.method, m.params, ctx);
        }
        return rpc_response(HttpStatus::ok, m, reply);
    };
    if (pooled) return http::Deferred{std::move(answer), lane};
    return answer();
}

http::Route McpHttpService::route(ServerFactory factory) const {
    auto self = std::make_shared<const McpHttpService>(*this);
    http::Route r;
    r.pattern = "/mcp";
    r.methods = {bhttp::verb::post};
    r.body_limit = kMcpBodyLimit;
    r.layers.push_back([self](const http::Request& req) { return self->check_header(req); });
    r.handler = [self, factory = std::move(factory)](http::Request& req) -> http::Outcome {
        if (!is_long_call(req.msg.body().size())) return self->handle(req, factory);
        // A long message is decoded in the long lane as well: decoding 4 MiB
        // takes tens of milliseconds, which on an I/O thread would hold the
        // other connections it serves. A call decoded there goes on in its
        // lane (a write in the write lane, any other on the same worker); the
        // work holds the request, and so its charge, until the answer is made.
        return http::Deferred{[self, factory, req = std::move(req)]() mutable {
                                  http::Outcome out = self->handle(req, factory);
                                  return hold_request_to_answer(std::move(out), std::move(req));
                              },
                              http::Lane::kLong};
    };
    return r;
}

}  // namespace qv::server

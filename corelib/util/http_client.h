// The one outbound HTTP client (libcurl easy API, blocking).
//
// Every request: a total time limit, proxies from the environment (curl's
// defaults), TLS with the system's trust store, http/https only, at most 10
// redirects. The bearer key goes only to the host of the request URL: it is
// dropped when a redirect leads to another host. Reply bodies are capped.
//
// Error texts never show a URL's user:password part. Transport errors read
// like "error sending request for url (URL): <cause>"; a refused URL or header
// value like "builder error: <cause>" before anything is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/util/result.h"

namespace qv::http {

// Default cap on a reply body.
inline constexpr size_t kDefaultMaxBody = 16u * 1024u * 1024u;

enum class Method { Get, Post, Put, Delete };
inline constexpr long kMaxRedirects = 10;
// The error of a reply that arrived but whose body could not be read whole.
inline constexpr std::string_view kBodyError = "request or response body error";

struct Request {
    std::string url;
    // Sent as "Authorization: Bearer {bearer}" to the request URL's host only;
    // no Authorization header when absent.
    std::optional<std::string> bearer;
    // Further headers (name, value); values with control characters are refused.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // POST or PUT body; a PUT sends no content type unless given in `headers`
};

struct Response {
    long status = 0;
    // For a status outside 200-299: at most ClientOptions::max_error_body
    // bytes of the body (empty when not read, or when reading it broke off).
    std::string body;
    // A failed reply's body went on past max_error_body (body holds its start).
    bool body_cut = false;
    bool success() const { return status >= 200 && status <= 299; }
};

struct ClientOptions {
    // Whole exchange, connect to last body byte; none = no limit.
    std::optional<std::chrono::milliseconds> timeout;
    size_t max_body = kDefaultMaxBody;
    // Bytes kept of a failed reply's body; 0 stops at its head, unread.
    size_t max_error_body = 0;
};

// A client keeps one curl handle (and so its connection cache) for reuse.
// Calls on one client are serialised by its own lock; distinct clients share
// nothing. Safe to use from any thread.
class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ClientOptions& options() const { return options_; }

    // One POST. A status outside 200-299 is a Response, not an Error.
    // Errors: "builder error…" (nothing sent), "error sending request for url
    // (…)", "error following redirect for url (…)", "request or response body
    // error" (incl. a body above max_body), each with the transport's cause.
    Result<Response> post(const Request& request) { return send(Method::Post, request); }
    // One request with `method` (a GET or DELETE sends no body); otherwise as post().
    Result<Response> send(Method method, const Request& request);

private:
    ClientOptions options_;
    std::mutex mu_;
    void* handle_ = nullptr;          // CURL*, created on first use
    uint64_t handle_generation_ = 0;  // fork::generation() when handle_ was made
};

// One POST on a fresh client.
Result<Response> post(const Request& request, const ClientOptions& options = {});
// One request on a fresh client (no connection reused).
Result<Response> send(Method method, const Request& request, const ClientOptions& options = {});

// Canonical reason phrase of a status code; empty when the code has none.
std::string_view reason_phrase(long status);

// "401 Unauthorized"; "599 <unknown status code>" for a code without phrase.
std::string status_text(long status);

// The URL with any user:password@ part removed (for error texts and logs).
std::string redact_url(std::string_view url);

// True when `value` may be sent as a header value (no control character
// other than tab, no DEL).
bool valid_header_value(std::string_view value);

// The error every JSON decoding failure of a reply body is wrapped in.
Error decode_error(std::string cause);

}  // namespace qv::http

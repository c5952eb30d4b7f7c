/*
 * Sends HTTP requests through libcurl and turns each outcome into a Response or an Error whose
 * causes list carries the detail. A request is checked first (URL, header names and values), then
 * a lazily made curl handle, guarded by a mutex and kept between calls, is configured afresh and
 * performed. While curl runs, the header and body callbacks record in one Transfer what kind of
 * reply arrived and why they stopped it. Once it returns, those flags are read before curl's own
 * result code. The free functions at the end do the same with a client made for one call.
 */
#include "corelib/util/http_client.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "corelib/util/curl_library.h"
#include "corelib/util/fork_gate.h"

namespace qv::http {
namespace {

// Plain range tests, so the answer does not change with the process locale as isalpha's can.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Changes only the bytes A to Z; all others, including those of multi-byte characters, pass
// through as they are.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The error for a request that was never sent. When a URL is given it is shown without its user
// info, so a password in it does not reach a message or log.
Error builder_error(std::string cause, std::optional<std::string_view> url = std::nullopt) {
    Error e(url ? fmt::format("builder error for url ({})", redact_url(*url)) : std::string("builder error"));
    e.causes.push_back(std::move(cause));
    return e;
}

// Refuses what no request should be built from: no scheme, a scheme other than
// http/https, no host, or text curl's URL parser rejects.
Status check_url(std::string_view url) {
    // The scheme must start with a letter and run up to a colon. "/v1/x" fails on its first
    // character and "example.com/x" at the slash, both as relative; "localhost:8080/x" reads as
    // scheme "localhost" and is refused below as not allowed.
    size_t i = 0;
    if (url.empty() || !is_ascii_alpha(url[0])) return builder_error("relative URL without a base");
    while (i < url.size() &&
           (is_ascii_alpha(url[i]) || is_ascii_digit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
        ++i;
    if (i >= url.size() || url[i] != ':') return builder_error("relative URL without a base");
    const std::string scheme = ascii_lower(url.substr(0, i));
    if (scheme != "http" && scheme != "https") return builder_error("URL scheme is not allowed", url);
    std::string_view rest = url.substr(i + 1);
    if (rest.substr(0, 2) != "//") return builder_error("empty host", url);
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' ends the user info, since a password may hold one itself: "user@host:80" leaves
    // "host:80", and the host is then "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        // A bracketed IPv6 address holds colons, so it is cut at its bracket: "[::1]:8080" gives
        // "[::1]". Without a closing bracket, find returns npos, npos + 1 wraps to 0, and the host
        // comes out empty and is refused.
        host = host.substr(0, host.find(']') + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty()) return builder_error("empty host", url);

    const curl_library::Api* curl = curl_library::api();
    if (!curl) return builder_error(curl_library::load_error());
    CURLU* u = curl->url();
    if (!u) return builder_error("out of memory");
    // curl wants a NUL-terminated string, which a string_view does not promise.
    const std::string owned(url);
    CURLUcode rc = curl->url_set(u, CURLUPART_URL, owned.c_str(), 0);
    // Freed before the result is looked at, so success and failure both release it.
    curl->url_cleanup(u);
    if (rc != CURLUE_OK) return builder_error(curl->url_strerror(rc));
    return Status::Ok();
}

// State of one request, on the stack of send and handed to both callbacks as their user pointer;
// it must outlive easy_perform.
struct Transfer {
    CURL* handle = nullptr;
    // Limit for a reply that is not a failure; passing it turns the whole request into an error.
    size_t cap = kDefaultMaxBody;
    // Limit for a failed reply's body; passing it only cuts the body short, and the status is
    // still returned.
    size_t error_cap = 0;
    std::string body;
    bool head_done = false;     // head of the final (non-redirect) reply seen
    bool error_status = false;  // the final reply's status is outside 2xx
    bool status_abort = false;  // stopped on purpose: status outside 2xx
    bool over_cap = false;
};

// Statuses curl may follow by itself. 300 and 304 are not among them, so on_header takes those as
// final failed replies.
bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// curl calls this once for each header line; only the blank line that ends a head matters, because
// the status is judged there. Returning anything but the length given makes curl abort the
// transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    const bool blank = (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n');
    if (!blank) return len;
    long code = 0;
    curl_library::api()->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    // Interim 1xx heads and redirects are passed over, since another head may follow: in a 302
    // then 200 exchange only the 200 sets head_done.
    if (code < 200 || is_redirect(code)) return len;
    t->head_done = true;
    if (code > 299) {
        t->error_status = true;
        // Without an error cap the body of a failed reply is never read.
        if (t->error_cap == 0) {
            t->status_abort = true;
            return 0;
        }
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (t->error_status) {
        // Room left under the error cap; the min keeps the unsigned subtraction from wrapping.
        // With a cap of 10, 8 bytes held and 5 arriving, room is 2: two bytes are kept and the
        // transfer stops. A body of exactly 10 bytes passes whole.
        const size_t room = t->error_cap - std::min(t->error_cap, t->body.size());
        t->body.append(data, std::min(room, len));
        if (len <= room) return len;
        t->over_cap = true;
        t->status_abort = true;
        return 0;
    }
    // Tested before appending, so the body never grows past the cap; a body of exactly cap bytes
    // is accepted.
    if (t->body.size() + len > t->cap) {
        t->over_cap = true;
        return 0;
    }
    t->body.append(data, len);
    return len;
}

// A timeout gets one fixed text, whatever curl wrote; otherwise the error buffer, which is more
// specific, wins over the generic text for the code.
std::string transport_cause(CURLcode rc, const char* errbuf) {
    if (rc == CURLE_OPERATION_TIMEDOUT) return "operation timed out";
    if (errbuf && errbuf[0] != '\0') return errbuf;
    return curl_library::api()->easy_strerror(rc);
}

}  // namespace

// Returns an empty view for a status outside the table, which status_text uses to tell that no
// phrase is known.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// For example "404 Not Found", or "599 <unknown status code>" for a number without a phrase.
std::string status_text(long status) {
    const auto phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::string redact_url(std::string_view url) {
    size_t start = 0;
    if (auto sep = url.find("://"); sep != std::string_view::npos) start = sep + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    const auto authority = url.substr(start, end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start));
    out += url.substr(start + at + 1);
    return out;
}

// Refuses control characters except tab. CR and LF would let a value start a header line of its
// own, and a NUL would cut it short at c_str(). The unsigned cast keeps bytes from 0x80 up from
// counting as negative, so they are allowed.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

Error decode_error(std::string cause) {
    Error e("error decoding response body");
    e.causes.push_back(std::move(cause));
    return e;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Client::~Client() {
    // A handle exists only once the library was loaded. One made before a
    // fork is left alone (see send).
    if (handle_ && !fork::inherited(handle_generation_)) curl_library::api()->easy_cleanup(static_cast<CURL*>(handle_));
}

// The request is checked before the lock is taken. The lock is then held for the whole transfer,
// so concurrent calls on one client run one after another; the single handle could not serve two
// at once.
Result<Response> Client::send(Method method, const Request& request) {
    QV_CHECK(check_url(request.url));
    if (request.bearer && !valid_header_value(*request.bearer)) return builder_error("failed to parse header value");
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos || !valid_header_value(name))
            return builder_error("invalid HTTP header name");
        if (!valid_header_value(value)) return builder_error("failed to parse header value");
    }

    const curl_library::Api* curl = curl_library::api();
    if (!curl) return builder_error(curl_library::load_error());
    std::lock_guard lock(mu_);
    // A handle made before a fork keeps connections the parent still uses:
    // a request of this process on one of them would mix with the parent's
    // (a TLS session too), and closing them would end the parent's. It is
    // dropped unused; this process opens its own.
    if (handle_ && fork::inherited(handle_generation_)) handle_ = nullptr;
    if (!handle_) {
        handle_ = curl->easy_init();
        // Noted with the handle so that a later call, or the destructor, can tell whether a fork
        // came between.
        handle_generation_ = fork::generation();
    }
    CURL* h = static_cast<CURL*>(handle_);
    if (!h) return builder_error("could not create a curl handle");
    curl->easy_reset(h);  // keeps the connection cache

    curl_slist* headers = nullptr;
    auto add_header = [&](const std::string& line) {
        // slist_append returns null on failure and leaves the old list intact; storing that null
        // would lose the list and leak it.
        if (curl_slist* next = curl->slist_append(headers, line.c_str())) headers = next;
    };
    // curl drops a custom Authorization header when a redirect leaves the
    // original host (CURLOPT_UNRESTRICTED_AUTH stays off).
    if (request.bearer) add_header("Authorization: Bearer " + *request.bearer);
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        add_header(name + ": " + value);
        has_content_type = has_content_type || ascii_lower(name) == "content-type";
    }
    // A name with nothing after the colon tells curl to leave out a header it would add itself.
    // Here that avoids the "Expect: 100-continue" pause before larger bodies.
    add_header("Expect:");
    // curl labels a body as a form unless told otherwise; a PUT sends bytes.
    if (method == Method::Put && !has_content_type) add_header("Content-Type:");

    Transfer t;
    t.handle = h;
    t.cap = options_.max_body;
    t.error_cap = options_.max_error_body;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl->easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using signals for timeouts, which is unsuitable in a process with several
    // threads.
    curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // check_url sees only the first URL, so the scheme limit has to be set for redirect targets
    // too.
    curl->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl->easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl->easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    if (method == Method::Get || method == Method::Delete) {
        // DELETE is set up as a GET with its verb replaced below, so request.body is not sent for
        // either.
        curl->easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl->easy_setopt(h, CURLOPT_POST, 1L);
        // curl does not copy these bytes; the request must stay alive until easy_perform returns.
        // The explicit size lets a body contain NUL bytes.
        curl->easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // The handle is reused: a method word left from an earlier call is cleared.
    const char* verb = method == Method::Put ? "PUT" : method == Method::Delete ? "DELETE" : nullptr;
    curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb);
    curl->easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl->easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl->easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl->easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (options_.timeout) {
        // Zero means no limit to curl, so a timeout of 0 is raised to 1 ms; the upper bound keeps
        // the value within a 32-bit long.
        const auto ms = std::max<long long>(1, options_.timeout->count());
        curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(ms, 0x7fffffffLL)));
    }

    // A callback that stopped the transfer shows up here as a write error, so rc alone cannot tell
    // a deliberate stop from a real failure. The flags in t are therefore tested before rc.
    const CURLcode rc = curl->easy_perform(h);
    long status = 0;
    curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The list and errbuf last only for this call while the handle lives on, so it must forget
    // both before they go.
    curl->easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl->easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl->slist_free_all(headers);

    // Stopped at a failed reply's head, or once its body passed error_cap.
    if (t.status_abort) return Response{status, std::move(t.body), t.over_cap};
    // Only a reply that is not a failure gets here: on_body sets status_abort together with
    // over_cap for a failed one.
    if (t.over_cap) {
        Error e{std::string(kBodyError)};
        e.causes.push_back(fmt::format("response body larger than {} bytes", t.cap));
        return e;
    }
    if (rc == CURLE_OK) return Response{status, std::move(t.body)};
    // A failed reply whose body broke off: its status stands, its body is unknown.
    if (t.error_status) return Response{status, {}, false};
    const std::string cause = transport_cause(rc, errbuf);
    Error e;
    if (rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
        // The request URL passed check_url, so these come from a Location.
        e = Error(fmt::format("error following redirect for url ({})", redact_url(request.url)));
    } else if (t.head_done) {
        // The final head had arrived, so it was the body that broke off; without a head the
        // request itself is reported as failed.
        e = Error(std::string(kBodyError));
    } else {
        e = Error(fmt::format("error sending request for url ({})", redact_url(request.url)));
    }
    e.causes.push_back(cause);
    return e;
}

Result<Response> post(const Request& request, const ClientOptions& options) {
    return send(Method::Post, request, options);
}

// The client and its handle go at the end of the call, so no connection is reused between calls;
// keep a Client for repeated requests.
Result<Response> send(Method method, const Request& request, const ClientOptions& options) {
    Client client(options);
    return client.send(method, request);
}

}  // namespace qv::http

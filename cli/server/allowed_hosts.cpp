/*
 * Decides whether a request may reach a guarded route by comparing the host it names with a list.
 * The constructor normalizes each entry once with parse_authority, and requests go through the
 * same parser, so both sides compare in one form. check takes the authority from the target or the
 * Host header, then tests Origin if there is one; layer wraps it for the router.
 */
#include "cli/server/allowed_hosts.h"

#include <algorithm>
#include <utility>

#include "corelib/util/text.h"

namespace qv::server {

namespace {

constexpr std::string_view kBuiltinHosts[] = {"localhost", "127.0.0.1", "::1", kContainerHostName};

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Authority {
    std::string host;  // lower case, no brackets
    std::string port;  // digits or empty
};

// "name", "name:port", "[v6]", "[v6]:port"; a bare IPv6 literal ("::1")
// is taken whole as the host.
std::optional<Authority> parse_authority(std::string_view a) {
    if (a.empty()) return std::nullopt;
    Authority out;
    if (a.front() == '[') {
        // Brackets separate the colons of an IPv6 address from the one before the port:
        // "[::1]:8080" gives host "::1" and port "8080". A missing or immediately closing bracket
        // is refused, as is anything after it other than a colon and digits.
        size_t close = a.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        out.host = std::string(a.substr(1, close - 1));
        std::string_view rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':' || !all_digits(rest.substr(1))) return std::nullopt;
            out.port = std::string(rest.substr(1));
        }
    } else if (std::count(a.begin(), a.end(), ':') > 1) {
        out.host = std::string(a);
    } else {
        size_t colon = a.find(':');
        out.host = std::string(a.substr(0, colon));
        if (colon != std::string_view::npos) {
            // A colon with no digits after it, as in "name:", is refused too, since all_digits is
            // false for empty text.
            if (!all_digits(a.substr(colon + 1))) return std::nullopt;
            out.port = std::string(a.substr(colon + 1));
        }
        if (out.host.empty()) return std::nullopt;
    }
    out.host = text::ascii_lower(out.host);
    return out;
}

// The authority of a target in absolute form, or nullopt for any other form.
std::optional<std::string_view> target_authority(std::string_view target) {
    if (target.empty() || target.front() == '/') return std::nullopt;
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

AllowedHosts::AllowedHosts(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
        auto a = parse_authority(n);
        // Each entry adds one element to both lists, keeping them aligned by index with names_.
        // One that does not parse is kept whole in lower case.
        hosts_.push_back(a ? a->host : text::ascii_lower(n));
        authorities_.push_back(a && !a->port.empty() ? a->host + ":" + a->port : std::string());
    }
}

AllowedHosts AllowedHosts::with_builtin(std::optional<std::string_view> env_value) {
    std::vector<std::string> names(std::begin(kBuiltinHosts), std::end(kBuiltinHosts));
    if (env_value && text::is_valid_utf8(*env_value)) {
        std::string_view rest = *env_value;
        // "a, ,b:8080" yields "a" and "b:8080". The last piece has no comma after it, so it is
        // added before the loop ends.
        for (;;) {
            size_t comma = rest.find(',');
            std::string piece = text::trim(rest.substr(0, comma));
            if (!piece.empty()) names.push_back(std::move(piece));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return AllowedHosts(std::move(names));
}

bool AllowedHosts::admits_authority(std::string_view authority) const {
    auto a = parse_authority(authority);
    if (!a) return false;
    std::string full = a->port.empty() ? std::string() : a->host + ":" + a->port;
    for (size_t i = 0; i < hosts_.size(); ++i) {
        // An entry with a port demands that port: "box:8080" admits "BOX:8080" but neither "box"
        // nor "box:9090". An entry "box" admits all three.
        if (authorities_[i].empty() ? hosts_[i] == a->host : authorities_[i] == full) return true;
    }
    return false;
}

bool AllowedHosts::admits_origin(std::string_view origin) const {
    size_t scheme = origin.find("://");
    // "null" has no "://" and ends here. The scheme has to be non-empty but is not compared with
    // anything.
    if (scheme == std::string_view::npos || scheme == 0) return false;
    std::string_view authority = origin.substr(scheme + 3);
    authority = authority.substr(0, authority.find('/'));
    return admits_authority(authority);
}

std::optional<http::Response> AllowedHosts::check(const http::Request& req) const {
    std::string_view target(req.msg.target().data(), req.msg.target().size());
    auto authority = target_authority(target);
    if (!authority) authority = req.header("host");
    if (!authority || !admits_authority(*authority))
        return http::text_response(http::HttpStatus::forbidden, std::string(kHostRefusal));
    // A request without an Origin header passes this step.
    if (auto origin = req.header("origin"); origin && !admits_origin(*origin))
        return http::text_response(http::HttpStatus::forbidden, std::string(kOriginRefusal));
    return std::nullopt;
}

http::Layer AllowedHosts::layer() const {
    // Captures a copy, so the layer does not depend on this object's lifetime.
    return [self = *this](http::Request& req) { return self.check(req); };
}

}  // namespace qv::server

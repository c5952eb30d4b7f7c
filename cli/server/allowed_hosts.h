// The Host allow-list of the routes that show memory content (/mcp and the
// recall debugging routes): a page served elsewhere cannot reach a local
// server through DNS rebinding, since its requests name the page's host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/server/http/message.h"

namespace qv::server {

// The name under which containers reach the machine that runs them.
inline constexpr std::string_view kContainerHostName = "host.docker.internal";
inline constexpr std::string_view kHostRefusal = "forbidden: Host header is not allowed";
inline constexpr std::string_view kOriginRefusal = "forbidden: Origin is not allowed";

// The hosts admitted at /mcp and the debug routes. An entry matches a Host or Origin authority
// by its host part (ASCII case ignored, brackets of an IPv6 literal and any
// port dropped) or, for an entry written with a port, by host and port.
class AllowedHosts {
public:
    explicit AllowedHosts(std::vector<std::string> names);
    // "localhost", "127.0.0.1", "::1", kContainerHostName, then the entries
    // of `env_value` (QUORVEL_ALLOWED_HOSTS): split at ",", each trimmed of
    // white space, empty pieces dropped; a value that is not UTF-8 adds none.
    static AllowedHosts with_builtin(std::optional<std::string_view> env_value);

    // `authority` is a Host header value: "name", "name:port", "[v6]:port".
    bool admits_authority(std::string_view authority) const;
    // `origin` is an Origin header value: "scheme://authority"; "null" and
    // anything unparsable are refused.
    bool admits_origin(std::string_view origin) const;

    // 403 (kHostRefusal) unless the request's authority is on the list: the
    // target's, for a target in absolute form ("http://host/path", which
    // outranks the Host header), else the Host header's; 403
    // (kOriginRefusal) for an Origin header not on it; nullopt otherwise.
    std::optional<http::Response> check(const http::Request& req) const;
    // check() as a route layer.
    http::Layer layer() const;

    const std::vector<std::string>& names() const { return names_; }

private:
    std::vector<std::string> names_;        // as given
    std::vector<std::string> hosts_;        // normalized host parts
    std::vector<std::string> authorities_;  // normalized "host:port" of entries with a port ("" otherwise)
};

}  // namespace qv::server

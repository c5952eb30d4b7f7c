// The bearer-token rules of the HTTP server: how a request's token is read,
// how it is compared, the one 401 answer, and the layer that guards a route
// group with one expected token. Every bearer check of the server uses these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/server/http/message.h"

namespace qv::http_auth {

inline constexpr std::string_view kInvalidBearer = "unauthorized: missing or invalid bearer token";

// The token of the first `authorization` header: the value must hold only
// TAB and bytes 0x20..0x7E, split at its first space into the scheme word
// ("bearer" in any ASCII case) and the rest, trimmed of spaces and tabs
// (possibly empty). Nothing for any other form. Borrowed from `headers`.
std::optional<std::string_view> bearer_token(const server::http::bhttp::fields& headers);

// Equal length, then every byte compared (CRYPTO_memcmp): the time depends
// on the length only, never on where the first difference lies.
bool constant_time_eq(std::string_view a, std::string_view b);

// Status 401, `www-authenticate: Bearer`, content type
// "text/plain; charset=utf-8" and `message` as the whole body.
server::http::Response unauthorized(std::string_view message);

// A layer admitting requests whose bearer token equals `expected` (never
// empty); everything else gets unauthorized(refusal). Logs nothing.
server::http::Layer require_bearer(std::string expected, std::string_view refusal = kInvalidBearer);

}  // namespace qv::http_auth

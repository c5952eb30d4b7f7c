/*
 * Parses the authorization header into a borrowed token, compares it with the expected one and
 * builds the 401 answer. The layer from require_bearer chains these for each request: an empty
 * optional lets the request pass, a response refuses it.
 */
#include "cli/server/http_auth/bearer.h"

#include <openssl/crypto.h>

namespace qv::http_auth {

namespace http = server::http;

namespace {

bool visible_ascii_or_tab(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

bool is_bearer_word(std::string_view w) {
    constexpr std::string_view kWord = "bearer";
    if (w.size() != kWord.size()) return false;
    for (size_t i = 0; i < w.size(); ++i) {
        char c = w[i];
        // Folds ASCII letters only, so the match does not depend on the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kWord[i]) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string_view> bearer_token(const http::bhttp::fields& headers) {
    auto it = headers.find(http::bhttp::field::authorization);
    if (it == headers.end()) return std::nullopt;
    std::string_view value(it->value().data(), it->value().size());
    if (!visible_ascii_or_tab(value)) return std::nullopt;
    // "Bearer  abc" splits into "Bearer" and " abc", trimmed to "abc"; "Bearer" alone, or with a
    // tab as its only separator, has no space and yields nothing.
    size_t space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (!is_bearer_word(value.substr(0, space))) return std::nullopt;
    return trim_blanks(value.substr(space + 1));
}

bool constant_time_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // An empty view may hold a null pointer, so equal empties are settled before CRYPTO_memcmp.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

http::Response unauthorized(std::string_view message) {
    http::Response res = http::text_response(http::HttpStatus::unauthorized, std::string(message));
    res.set(http::bhttp::field::www_authenticate, "Bearer");
    return res;
}

http::Layer require_bearer(std::string expected, std::string_view refusal) {
    // The closure owns both strings, since it outlives this call and `refusal` is only a view.
    return [expected = std::move(expected),
            refusal = std::string(refusal)](const http::Request& req) -> std::optional<http::Response> {
        auto token = bearer_token(req.msg.base());
        if (token && constant_time_eq(*token, expected)) return std::nullopt;
        return unauthorized(refusal);
    };
}

}  // namespace qv::http_auth

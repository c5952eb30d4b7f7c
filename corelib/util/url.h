// URL text helpers shared by the HTTP server's path matching and handlers.
#pragma once

#include <string>
#include <string_view>

namespace qv::url {

// Decodes every "%XY" (two hexadecimal digits, either case) into its byte;
// a "%" not followed by two hexadecimal digits stays as it is. "+" stays "+".
// The result is bytes: it may not be valid UTF-8.
std::string percent_decode(std::string_view s);

}  // namespace qv::url

// URL text helpers shared by the HTTP server's path matching and handlers.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qv::url {

// Decodes every "%XY" (two hexadecimal digits, either case) into its byte;
// a "%" not followed by two hexadecimal digits stays as it is. "+" stays "+".
// The result is bytes: it may not be valid UTF-8.
std::string percent_decode(std::string_view s);

// `s` as one path segment: every byte but ASCII letters, digits, "-", ".",
// "_" and "~" becomes "%XY" (upper-case hex), and "." or ".." is escaped
// whole, so the segment can neither add a level to the path nor remove one.
std::string percent_encode_segment(std::string_view s);

// Decodes a query string in the form encoding: pairs split at "&" (empty
// pieces skipped), name and value at the first "=", "+" read as a blank,
// percent escapes decoded, invalid UTF-8 replaced by U+FFFD. A name given
// twice keeps its last value. Never fails.
std::map<std::string, std::string> form_decode(std::string_view query);

}  // namespace qv::url

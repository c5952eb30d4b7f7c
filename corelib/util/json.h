// JSON helpers on nlohmann-json: `ordered_json` where member order is fixed,
// `json` (sorted keys) where keys sort. Every dump replaces invalid UTF-8.
#pragma once

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "corelib/util/result.h"

namespace qv::json {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Compact text (no blanks), invalid UTF-8 replaced.
std::string dump(const Json& j);
std::string dump(const OJson& j);
// Indented by `indent` blanks, invalid UTF-8 replaced.
std::string dump_pretty(const Json& j, int indent = 2);
std::string dump_pretty(const OJson& j, int indent = 2);

// Lenient parse (later duplicate members win). Error text is the parser's.
Result<Json> parse(std::string_view text);
Result<OJson> parse_ordered(std::string_view text);

// Strict parse: a duplicate member anywhere is refused with
// "duplicate field `NAME`"; other errors carry the parser's text.
Result<Json> parse_strict(std::string_view text);
Result<OJson> parse_strict_ordered(std::string_view text);
// Strict only for the named members: one of `fields` repeated in an object
// is refused as above; other repeated members keep their last value (for
// records that skip unknown members whatever their values).
Result<Json> parse_strict_fields(std::string_view text, std::initializer_list<std::string_view> fields);

// Calls `visit` with each complete top-level "{...}" span of `text` in order,
// until it returns false. Braces inside JSON strings do not count (a
// backslash in a string escapes the next character); a "}" with no open
// span is skipped; an unclosed span at the end is no span.
void for_each_object_span(std::string_view text, const std::function<bool(std::string_view span)>& visit);

}  // namespace qv::json

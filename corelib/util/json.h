// JSON helpers on nlohmann-json: `ordered_json` where member order is fixed,
// `json` (sorted keys) where keys sort. Every dump replaces invalid UTF-8.
//
// The parse functions below are the one JSON reader of the system: every
// JSON text it reads (protocol lines, HTTP bodies, the configuration file,
// model replies, stored JSON columns, share files, sync objects) goes
// through them, never through nlohmann's own parse. They refuse a text whose
// arrays and objects nest deeper than kMaxDepth levels with
// "nesting deeper than 256 levels", counted while parsing, before the deep
// part is built: copying, dumping and comparing a value recurse once per
// level, so an unbounded depth would let one hostile line overflow a stack.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/util/result.h"

namespace qv::json {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a parse accepts (a bare scalar is
// depth 0, "[]" depth 1).
inline constexpr int kMaxDepth = 256;

// Compact text (no blanks), invalid UTF-8 replaced.
std::string dump(const Json& j);
std::string dump(const OJson& j);
// Appends dump(j), byte for byte; faster for long strings (valid UTF-8 is
// copied in runs rather than escaped character by character).
void append_dump(std::string& out, const OJson& j);
// Indented by `indent` blanks, invalid UTF-8 replaced.
std::string dump_pretty(const Json& j, int indent = 2);
std::string dump_pretty(const OJson& j, int indent = 2);

// Appends `s` as a JSON string literal whose bytes never depend on the JSON
// library: quotation mark and backslash escaped, U+0008 U+0009 U+000A U+000C
// U+000D as \b \t \n \f \r, other characters below U+0020 as \u00XX
// (lowercase hex), everything else ("/" and non-ASCII included) as its UTF-8
// bytes. Invalid UTF-8 is written as U+FFFD.
void append_quoted(std::string& out, std::string_view s);

// Lenient parse (later duplicate members win). Error text is the parser's,
// or the nesting refusal.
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

// An estimate of the heap memory `j` holds: its strings, arrays and objects
// with their nodes, and the allocator's overhead per block; the 16 bytes of
// `j` itself are not counted. Linear in the number of values; recurses once
// per level of nesting (as parsed, at most kMaxDepth). For charging decoded
// input to a memory budget.
size_t heap_bytes(const Json& j);

// Calls `visit` with each complete top-level "{...}" span of `text` in order,
// until it returns false. Braces inside JSON strings do not count (a
// backslash in a string escapes the next character); a "}" with no open
// span is skipped; an unclosed span at the end is no span.
void for_each_object_span(std::string_view text, const std::function<bool(std::string_view span)>& visit);

// Lenient parse that shows every parse event to `hook` (nlohmann's callback
// events: object_start, key, object_end, array_start, array_end, value) with
// the value as parsed so far, for readers that annotate what they read. The
// hook may throw a std::exception to refuse the text (its what() becomes the
// error). The nesting limit applies before the hook sees an event.
using ParseHook = std::function<void(Json::parse_event_t event, Json& parsed)>;
Result<Json> parse_with_hook(std::string_view text, const ParseHook& hook);

// The text of the number held by the member `key` of the top-level object,
// exactly as written, when the parser reads it as a float (a fraction, an
// exponent, or an integer beyond 64 bits, which a double would change);
// the last such member counts, as in the lenient parse. nullopt otherwise
// (no object, no such member, another type, an integer within 64 bits).
// Builds no value, so it is safe on any text.
std::optional<std::string> float_member_text(std::string_view text, std::string_view key);

}  // namespace qv::json

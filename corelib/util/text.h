// Unicode text helpers (ICU). Lengths and cuts count Unicode scalar values;
// a cut never splits a UTF-8 sequence. Invalid UTF-8 is read as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::text {

// Number of Unicode scalar values.
size_t char_count(std::string_view s);

// The first `n` scalar values of `s` (all of `s` when shorter).
std::string take_chars(std::string_view s, size_t n);

// Two cuts that differ in where the "…" goes:
// truncate_chars: `s` when it has at most `max` scalar values, else its first
// max-1 followed by "…", so the result has exactly `max` (the display cut of
// the memory's texts; "…" alone when `max` is 0).
std::string truncate_chars(std::string_view s, size_t max);
// take_chars_ellipsis: `s` when it has at most `n` scalar values, else its
// first `n` followed by "…" (n+1 in all).
std::string take_chars_ellipsis(std::string_view s, size_t n);

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a
// character boundary (never inside a UTF-8 sequence).
std::string_view take_bytes(std::string_view s, size_t max_bytes);

// `s` when it has at most `max_bytes` bytes, else take_bytes(s, max_bytes)
// followed by "…".
std::string take_bytes_ellipsis(std::string_view s, size_t max_bytes);

// Removes leading and trailing characters with the White_Space property.
std::string trim(std::string_view s);

// Splits on runs of White_Space characters, dropping empty pieces.
std::vector<std::string> split_whitespace(std::string_view s);

// The parts with `sep` between them ("" for no parts).
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Full lowercase mapping of the root locale (may change lengths).
std::string to_lower(std::string_view s);

// ASCII-only lowercase.
std::string ascii_lower(std::string_view s);

// True when `s` is valid UTF-8.
bool is_valid_utf8(std::string_view s);

// Length of the longest valid UTF-8 prefix of `s` that ends on a character
// boundary (s.size() when all of `s` is valid).
size_t valid_utf8_prefix(std::string_view s);

// `s` with each byte that is not part of valid UTF-8, and each ASCII control
// character, written as "\xNN" (two lowercase hex digits), so an error can
// show any word on one line.
std::string escape_bytes(std::string_view s);

// True when `tail` is the beginning of a valid multi-byte sequence that stops
// before its last byte (what a write cut off mid-character leaves).
bool is_truncated_utf8(std::string_view tail);

// Unicode properties of one code point.
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);  // general category N*
bool is_whitespace(char32_t c);

// Decodes UTF-8 into code points (invalid bytes become U+FFFD).
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Replaces every occurrence of `from` (non-empty) in `s` with `to`, scanning
// on after each replacement, so text brought in by `to` is never replaced.
void replace_all(std::string& s, std::string_view from, std::string_view to);

}  // namespace qv::text

/*
 * Checks the UTF-8 and SQL text helpers against tables of inputs and expected results, with no
 * files, database or state shared between tests. Most tests walk a local table in one loop and
 * stream the input or expected text into the assertion, so a failure shows which row broke.
 * Expected strings are spelled as byte escapes, which makes a scalar and its byte length separate
 * things to keep in mind when adding a row.
 */
#include <gtest/gtest.h>

#include "corelib/util/sql_text.h"
#include "corelib/util/text.h"

namespace {

using namespace qv;

// Lengths here are in Unicode scalars, not bytes: taking 2 of "h\xC3\xA9llo" yields three bytes,
// because the second scalar is two bytes long and is never cut.
TEST(UtilText, CountTakeTruncate) {
    struct Case {
        std::string in;
        size_t count;
        size_t n;
        const char* taken;
        // The ellipsis comes on top of the n scalars kept, and only when something was dropped:
        // "hello" at 3 becomes four scalars, at 5 it is unchanged, and a non-empty text at 0 is
        // the ellipsis alone.
        const char* truncated;
    };
    const Case cases[] = {
        {"hello", 5, 3, "hel", "hel\xE2\x80\xA6"},
        {"hello", 5, 5, "hello", "hello"},
        {"hello", 5, 9, "hello", "hello"},
        {"", 0, 2, "", ""},
        {"h\xC3\xA9llo", 5, 2, "h\xC3\xA9", "h\xC3\xA9\xE2\x80\xA6"},  // é is two bytes, one scalar
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80x", 3, 1, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80\xE2\x80\xA6"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", 2, 0, "", "\xE2\x80\xA6"},
        {"a\xFF"
         "b",
         3, 2, "a\xFF", "a\xFF\xE2\x80\xA6"},  // an invalid byte counts as one scalar
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::char_count(c.in), c.count) << c.in;
        EXPECT_EQ(text::take_chars(c.in, c.n), c.taken) << c.in;
        EXPECT_EQ(text::take_chars_ellipsis(c.in, c.n), c.truncated) << c.in;
    }
}

TEST(UtilText, TrimAndSplitOnWhiteSpace) {
    const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nel = "\xC2\x85", zwsp = "\xE2\x80\x8B";
    struct Case {
        std::string in;
        std::string trimmed;
        // Runs of white space separate pieces without making empty ones, so blank input gives an
        // empty list rather than one empty string.
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"  a b  ", "a b", {"a", "b"}},
        {"\t\n\r\v\fx\n", "x", {"x"}},
        {nbsp + "a" + ideo + "b" + nel, "a" + ideo + "b", {"a", "b"}},
        {zwsp + "a" + zwsp, zwsp + "a" + zwsp, {zwsp + "a" + zwsp}},  // U+200B is not White_Space
        {"   ", "", {}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trim(c.in), c.trimmed) << c.in;
        EXPECT_EQ(text::split_whitespace(c.in), c.pieces) << c.in;
    }
}

// Lowercasing may change the byte length and may depend on position: a capital sigma ending a word
// becomes U+03C2, not the ordinary U+03C3.
TEST(UtilText, LowercaseFullMapping) {
    const struct {
        const char* in;
        const char* lower;
    } cases[] = {
        {"Hello WORLD", "hello world"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                                // ÉTÉ -> été
        {"\xC4\xB0", "i\xCC\x87"},                                                 // İ -> i + combining dot
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
        {"\xE1\xBA\x9E", "\xC3\x9F"},                                              // ẞ -> ß
        {"A\xFF", "a\xEF\xBF\xBD"},                                                // invalid byte -> U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(text::to_lower(c.in), c.lower) << c.in;
    // Forty two-byte letters become forty three-byte sequences, 80 bytes in and 120 out, so a
    // result buffer sized to the input would be too small.
    std::string dotted, lowered;  // every İ doubles in length
    for (int i = 0; i < 40; ++i) dotted += "\xC4\xB0", lowered += "i\xCC\x87";
    EXPECT_EQ(text::to_lower(dotted), lowered);
    // Only A to Z change, so the two bytes of É stay as they are. The literal is split because a
    // hex escape would otherwise swallow the "Ab" after it.
    EXPECT_EQ(text::ascii_lower("\xC3\x89"
                                "Ab"),
              "\xC3\x89"
              "ab");
}

// The three properties are checked independently, since one scalar may have several of them or
// none, as '_' does.
TEST(UtilText, PropertiesAndCodec) {
    const struct {
        char32_t c;
        bool alpha, numeric, space;
    } cases[] = {
        {U'a', true, false, false},      {U'7', false, true, false},      {U' ', false, false, true},
        {U'\u00E9', true, false, false}, {U'\u4E2D', true, false, false}, {U'\u0663', false, true, false},
        {U'\u2167', true, true, false},  // Roman numeral eight: Nl and Alphabetic
        {U'\u00BD', false, true, false}, {U'\u3000', false, false, true}, {U'_', false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::is_alphabetic(c.c), c.alpha) << static_cast<uint32_t>(c.c);
        EXPECT_EQ(text::is_numeric(c.c), c.numeric) << static_cast<uint32_t>(c.c);
        EXPECT_EQ(text::is_whitespace(c.c), c.space) << static_cast<uint32_t>(c.c);
    }
    // One scalar of each UTF-8 length, one to four bytes, so the round trip covers every sequence
    // form.
    const std::string mixed = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
    EXPECT_EQ(text::to_u32(mixed), U"a\u00E9\u4E2D\U0001F600");
    EXPECT_EQ(text::from_u32(text::to_u32(mixed)), mixed);
    EXPECT_TRUE(text::is_valid_utf8(mixed));
    EXPECT_FALSE(text::is_valid_utf8("\xC3"));
    EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // encoded surrogate
    // Conversion never fails: what cannot be represented turns into U+FFFD in either direction, so
    // only valid text survives a round trip.
    EXPECT_EQ(text::to_u32("\xC3"), U"\uFFFD");
    EXPECT_EQ(text::from_u32(std::u32string(1, char32_t{0xD800})), "\xEF\xBF\xBD");
}

TEST(UtilText, ReplaceAllAndPlaceholders) {
    struct Case {
        const char* in;
        const char* from;
        const char* to;
        const char* out;
    };
    // Replacement text must not be scanned again: with "{x}" becoming "{x}{x}", a search
    // restarting at the insertion would never end.
    const Case cases[] = {
        {"a {ids} b {ids}", "{ids}", "?,?", "a ?,? b ?,?"},
        {"{x}{x}", "{x}", "{x}{x}", "{x}{x}{x}{x}"},  // what `to` brings in stays
        {"none here", "{ids}", "?", "none here"},
        {"", "{ids}", "?", ""},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        text::replace_all(s, c.from, c.to);
        EXPECT_EQ(s, c.out) << c.in;
    }
    EXPECT_EQ(sql::placeholders(0), "");
    EXPECT_EQ(sql::placeholders(3), "?,?,?");
    EXPECT_EQ(sql::numbered_placeholders(1, 0), "");
    EXPECT_EQ(sql::numbered_placeholders(1, 3), "?1,?2,?3");
    // The second argument is a count, not the last number: two placeholders from 9 are ?9 and ?10.
    EXPECT_EQ(sql::numbered_placeholders(9, 2), "?9,?10");
    // Sizes round up to a power of two, at least 8, so 9 values take 16 slots and 500 take 512,
    // while an exact 1024 stays.
    for (const auto& [n, padded] :
         std::vector<std::pair<size_t, size_t>>{{0, 8}, {1, 8}, {8, 8}, {9, 16}, {500, 512}, {1024, 1024}})
        EXPECT_EQ(sql::padded_in_list_size(n), padded) << n;
}

TEST(UtilText, ValidPrefixAndTruncatedTail) {
    const struct {
        std::string in;
        // Counted in bytes, and ends on a scalar boundary: "ab" plus one three-byte scalar gives
        // 5, but with that scalar cut short gives 2.
        size_t prefix;
        bool truncated_tail;  // is_truncated_utf8 of what follows the prefix
    } cases[] = {
        {"plain ascii text, longer than eight", 35, false},
        {"ab\xE6\xBC\xA2", 5, false},
        {"abcdefghij\xE6\xBC", 10, true},
        {"ab\xF0\x9F\x98", 2, true},
        {"ab\xC3", 2, true},
        {"ab\xE0\x80", 2, false},  // overlong start: never valid
        {"ab\xED\xA0", 2, false},  // surrogate start
        {"ab\xFF", 2, false},
        {"ab\x80", 2, false},
        {"ab\xE6\xBC\n", 2, false},  // cut in the middle, not at the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::valid_utf8_prefix(c.in), c.prefix) << c.in;
        // The tail is truncated only if more bytes could complete it. A wholly valid input leaves
        // an empty tail, which does not count as truncated.
        EXPECT_EQ(text::is_truncated_utf8(std::string_view(c.in).substr(c.prefix)), c.truncated_tail) << c.in;
    }
}

// Valid printable text passes through, accents included. Control characters and bytes outside a
// valid sequence become \x and two lowercase hex digits, so a newline shows as \x0a.
TEST(UtilText, EscapeBytesShowsAnyWordOnOneLine) {
    const struct {
        std::string in;
        std::string shown;
    } cases[] = {
        {"caf\xC3\xA9 \xE2\x86\x92 ok", "caf\xC3\xA9 \xE2\x86\x92 ok"},
        {"t\xFF", "t\\xff"},
        {"\xE6\xBCx\xC3", "\\xe6\\xbcx\\xc3"},  // a cut sequence, byte by byte
        {"a\nb\x7F\t", "a\\x0ab\\x7f\\x09"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::escape_bytes(c.in), c.shown) << c.shown;
}

}  // namespace

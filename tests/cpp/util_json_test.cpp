/*
 * Feeds literal texts and values to the JSON writers, readers, span finder and size estimate, and
 * compares the bytes, errors or sizes that come back with fixed expectations. Tables of cases
 * drive the larger tests, and the same text often goes through several readers so that their
 * verdicts and messages stay equal. A reader's result is checked with ok() before it is
 * dereferenced. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "corelib/util/json.h"

namespace {

using namespace qv;

TEST(UtilJson, DumpReplacesInvalidUtf8) {
    json::OJson o;
    // The byte FF can never occur in UTF-8, so the dump writes U+FFFD (EF BF BD) in its place. The
    // y ends the hex escape because it is not a hex digit; a letter from a to f there would be
    // read as part of the escape.
    o["b"] = "x\xFFy";
    o["a"] = 1;
    EXPECT_EQ(json::dump(o), "{\"b\":\"x\xEF\xBF\xBDy\",\"a\":1}");
    // Each inner pair starts with a string, so the outer list becomes an object, while {1, 2}
    // stays an array. This type sorts its keys, hence "a" before "b" in the dumps below, where the
    // ordered object above kept insertion order.
    json::Json j = {{"b", 1}, {"a", {1, 2}}};
    EXPECT_EQ(json::dump(j), "{\"a\":[1,2],\"b\":1}");
    EXPECT_EQ(json::dump_pretty(j, 1), "{\n \"a\": [\n  1,\n  2\n ],\n \"b\": 1\n}");
}

// append_dump writes what dump writes, whatever the values hold.
TEST(UtilJson, AppendDumpMatchesDump) {
    std::string controls;
    // Collects the 31 control characters 1 to 31, which JSON allows in a string only when escaped.
    // NUL is left out.
    for (char c = 1; c < 0x20; ++c) controls += c;
    const json::OJson cases[] = {
        json::OJson::object(),
        json::OJson::array(),
        nullptr,
        json::OJson{{"content", json::OJson::array({{{"type", "text"}, {"text", "a \"q\" \\ / \x7F é ✅ 😀\n"}}})},
                    {"isError", false}},
        json::OJson{{"ctl", controls}, {"k\"ey\n", json::OJson::array({1, -2, 3.5, 1e300, 0.1, true, nullptr})}},
        json::OJson{{"bad", "x\xFFy\xC3"}, {"x\xFE", "ok"}, {"cut", "\xE2\x9D"}},
        json::OJson{{"deep", json::OJson::array({json::OJson::array({json::OJson::object()}),
                                                 json::OJson{{"n", 18446744073709551615ull}}})}},
    };
    for (const auto& j : cases) {
        // Starting from a non-empty string shows that the call appends and keeps what was there.
        std::string out = "prefix";
        json::append_dump(out, j);
        EXPECT_EQ(out, "prefix" + json::dump(j));
    }
}

TEST(UtilJson, StrictParse) {
    struct Case {
        const char* in;
        const char* error;  // nullptr: accepted; "": any parser error
    };
    const Case cases[] = {
        {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", nullptr},
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"x":{"k":1,"y":2,"k":3}})", "duplicate field `k`"},
        {R"([{"a":1},{"b":1,"b":2}])", "duplicate field `b`"},
        {R"({"x":{"a":1},"a":2,"x":3})", "duplicate field `x`"},
        {R"({"a":1} trailing)", ""},
        {R"({"a":)", ""},
        {"", ""},
    };
    // Both strict readers get every text, so a duplicate must be refused with the same message
    // whether or not the reader keeps member order. The same name in two different objects is no
    // duplicate, as the first case shows.
    for (const auto& c : cases) {
        auto r = json::parse_strict(c.in);
        auto o = json::parse_strict_ordered(c.in);
        if (!c.error) {
            EXPECT_TRUE(r.ok()) << c.in;
            EXPECT_TRUE(o.ok()) << c.in;
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.in;
        ASSERT_FALSE(o.ok()) << c.in;
        // Looks at the first character: an empty expected text means that the parser's own wording
        // is not pinned, only that there is some.
        if (*c.error) {
            EXPECT_EQ(r.error().to_string(), c.error);
            EXPECT_EQ(o.error().to_string(), c.error);
        } else {
            EXPECT_FALSE(r.error().to_string().empty());
        }
    }
    // The lenient parse keeps the later member; the ordered one keeps order.
    auto lenient = json::parse(R"({"a":1,"a":2})");
    ASSERT_TRUE(lenient.ok());
    EXPECT_EQ((*lenient)["a"], 2);
    auto ordered = json::parse_strict_ordered(R"({"z":1,"a":2})");
    ASSERT_TRUE(ordered.ok());
    EXPECT_EQ(json::dump(*ordered), R"({"z":1,"a":2})");
}

TEST(UtilJson, ObjectSpansSkipBracesInStrings) {
    // Only outermost balanced objects are reported. In the second case the leading brace closes
    // nothing, the braces and the escaped quote inside the string do not count, and the last brace
    // never closes, which leaves one span. In the third the outer object never closes, so the
    // complete {"x":1} within it is not reported either.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {R"(a {"x":1} b {"y":{"z":2}} c)", {R"({"x":1})", R"({"y":{"z":2}})"}},
        {R"(} {"s":"}{\"}"} {open)", {R"({"s":"}{\"}"})"}},
        {R"({"unclosed": {"x":1})", {}},
        {"no braces", {}},
    };
    for (const auto& [text, want] : cases) {
        std::vector<std::string> got;
        json::for_each_object_span(text, [&got](std::string_view span) {
            got.emplace_back(span);
            return true;
        });
        EXPECT_EQ(got, want) << text;
    }
    size_t seen = 0;
    // The callback's return value decides whether the scan goes on: the first call returns 1 < 2,
    // true, the second 2 < 2, false, so the third object is never visited.
    json::for_each_object_span("{} {} {}", [&seen](std::string_view) { return ++seen < 2; });
    EXPECT_EQ(seen, 2u);
}

// Nesting is counted while parsing: exactly kMaxDepth levels pass, one more
// is refused by every reader before the deep value is built, however deep
// the text goes (100000 levels would overflow the stack of a recursive copy).
TEST(UtilJson, HeapBytesCoverWhatAParsedValueHolds) {
    // At least the bytes of its strings and the 16 bytes of each value in
    // an array or object, within twice that.
    struct Case {
        std::string text;
        size_t at_least;
    };
    const std::string words(1 << 20, 'w');
    std::string zeros = "[0";
    // Adds 999 elements to the one already there, 1000 in all, to match the floor in the table.
    for (int i = 1; i < 1000; ++i) zeros += ",0";
    zeros += "]";
    const std::vector<Case> cases = {
        {"7", 0},
        {"\"" + words + "\"", words.size()},
        {zeros, 1000 * sizeof(json::Json)},
        {R"({"query":")" + words + R"(","k":[1,2]})", words.size() + 3 * sizeof(json::Json)},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse(c.text);
        ASSERT_TRUE(parsed.ok());
        const size_t got = json::heap_bytes(*parsed);
        EXPECT_GE(got, c.at_least) << c.text.substr(0, 40);
        // The constant keeps the bound usable where the floor is 0: the bare number 7 may report
        // up to 256 bytes.
        EXPECT_LE(got, 2 * c.at_least + 256) << c.text.substr(0, 40);
    }
}

TEST(UtilJson, NestingLimit) {
    // Wraps `inner` in the given number of levels: 2 levels of brackets around 1 give [[1]]. Any
    // nesting in `inner` comes on top of that count.
    auto nested = [](int levels, const char* open, const char* close, const char* inner) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += open;
        s += inner;
        for (int i = 0; i < levels; ++i) s += close;
        return s;
    };
    // The 256 is spelled out here while the inputs use kMaxDepth, so a change of the limit must
    // change this text too.
    const std::string refusal = "nesting deeper than 256 levels";
    using Reader = std::function<Status(const std::string&)>;
    // Drops the parsed value and keeps only success or error, so readers with different result
    // types fit one signature.
    auto status = [](const auto& r) { return r.ok() ? Status::Ok() : Status(r.error()); };
    const std::pair<const char*, Reader> readers[] = {
        {"parse", [&](const std::string& t) { return status(json::parse(t)); }},
        {"parse_ordered", [&](const std::string& t) { return status(json::parse_ordered(t)); }},
        {"parse_strict", [&](const std::string& t) { return status(json::parse_strict(t)); }},
        {"parse_strict_ordered", [&](const std::string& t) { return status(json::parse_strict_ordered(t)); }},
        {"parse_strict_fields", [&](const std::string& t) { return status(json::parse_strict_fields(t, {"a"})); }},
        {"parse_with_hook",
         [&](const std::string& t) {
             return status(json::parse_with_hook(t, [](json::Json::parse_event_t, json::Json&) {}));
         }},
    };
    for (const auto& [name, read] : readers) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(read(nested(json::kMaxDepth, "[", "]", "1")).ok());
        // 255 objects plus the inner empty array make exactly 256 levels, so arrays and objects
        // count alike. In the line above, the scalar inside 256 arrays adds no level.
        EXPECT_TRUE(read(nested(json::kMaxDepth - 1, "{\"a\":", "}", "[]")).ok());
        // The first two texts are one level too deep, 257 each: the second has 256 objects around
        // an empty one.
        for (const auto& deep :
             {nested(json::kMaxDepth + 1, "[", "]", ""), nested(json::kMaxDepth, "{\"a\":", "}", "{}"),
              nested(100000, "[", "]", ""), nested(100000, "{\"k\":", "}", "0")}) {
            auto st = read(deep);
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().to_string(), refusal);
        }
    }
}

// Bytes after the value are an error, a NUL among them: nlohmann alone reads
// a NUL outside a string as the end of the text.
TEST(UtilJson, NothingMayFollowTheValue) {
    using namespace std::string_literals;
    const struct {
        // The s literals carry their length, so bytes after an embedded NUL stay in the text; a
        // plain char pointer would be cut there.
        std::string text;
        bool ok;
        std::string error_part;
    } cases[] = {
        {"{\"a\":1} \n"s, true, ""},
        {"{\"a\":1}xyz"s, false, "expected end of input"},
        {"{\"a\":1}\0{garbage"s, false, "line 1, column 8: syntax error while parsing value - unexpected NUL byte"},
        {"[1]\n \0"s, false, "line 2, column 2: "},
        {"\0"s, false, "unexpected end of input"},
        {"{\"a\":\"x\0y\"}"s, false, "control character U+0000 (NUL) must be escaped"},
        {"{\"a\":\"\\u0000\"}"s, true, ""},  // an escaped NUL is text like any other
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (bool strict : {false, true}) {
            auto r = strict ? json::parse_strict(c.text) : json::parse(c.text);
            ASSERT_EQ(r.ok(), c.ok);
            if (!c.ok) {
                // Searches for a part of the message, since the parser's full wording may hold
                // more around it.
                EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos) << r.error().to_string();
            }
        }
    }
}

// The text of a top-level member's number as written, for numbers a double
// cannot hold exactly.
TEST(UtilJson, FloatMemberText) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    };
    // 18446744073709551616 is 2^64, one past the largest uint64_t, and -9223372036854775809 is one
    // below INT64_MIN, so their text is returned. 9007199254740993 is 2^53 + 1, which a double
    // cannot hold, but it fits a 64-bit integer and gives nullopt. Nested members, strings, a
    // top-level array and a text cut short give nullopt as well.
    const Case cases[] = {
        {R"({"id":18446744073709551616,"x":1})", "18446744073709551616"},
        {R"({"id":-9223372036854775809})", "-9223372036854775809"},
        {R"({"id":1.50e3})", "1.50e3"},
        {R"({"a":{"id":1.5},"id":2.5})", "2.5"},
        {R"({"id":1.5,"id":7})", std::nullopt},  // the later member wins
        {R"({"id":9007199254740993})", std::nullopt},
        {R"({"a":{"id":1.5}})", std::nullopt},
        {R"({"id":"1.5"})", std::nullopt},
        {R"([1.5])", std::nullopt},
        {R"({"id":1.5)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json::float_member_text(c.text, "id"), c.want) << c.text;
}

}  // namespace

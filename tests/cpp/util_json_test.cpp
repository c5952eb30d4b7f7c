#include <gtest/gtest.h>

#include "corelib/util/json.h"

namespace {

using namespace qv;

TEST(UtilJson, DumpReplacesInvalidUtf8) {
    json::OJson o;
    o["b"] = "x\xFFy";
    o["a"] = 1;
    EXPECT_EQ(json::dump(o), "{\"b\":\"x\xEF\xBF\xBDy\",\"a\":1}");
    json::Json j = {{"b", 1}, {"a", {1, 2}}};
    EXPECT_EQ(json::dump(j), "{\"a\":[1,2],\"b\":1}");
    EXPECT_EQ(json::dump_pretty(j, 1), "{\n \"a\": [\n  1,\n  2\n ],\n \"b\": 1\n}");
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
    json::for_each_object_span("{} {} {}", [&seen](std::string_view) { return ++seen < 2; });
    EXPECT_EQ(seen, 2u);
}

}  // namespace

// The field-table rules of argument records, and a record that is in no
// operation going through the JSON codec unchanged: a new field needs no
// front-end code of its own.
#include <gtest/gtest.h>

#include "cli/server/record_json.h"
#include "corelib/memory/ops.h"
#include "corelib/util/json.h"

namespace {

using namespace qv;
using memory::ops::ArgKind;
using memory::ops::Presence;
using memory::ops::table;
using memory::ops::well_formed;
using enum Presence;

// One field of each kind and presence.
struct Probe {
    std::string text;
    int64_t id = 0;
    std::optional<uint64_t> count{};
    std::optional<double> number{};
    std::optional<std::vector<int64_t>> ids{};
    // A plain member with kDefault: its initialiser stands when the argument is absent or null.
    bool flag = true;
    // Optional in the table although the type is no std::optional, so 7 stands when nothing is
    // given, while an explicit 0 is kept as 0.
    uint64_t limit = 7;

    static constexpr auto fields() {
        using R = Probe;
        return table<R>({
            {"text", kRequired, &R::text, "t"},
            {"id", kRequired, &R::id, "i"},
            {"count", kOptional, &R::count, "c"},
            {"number", kOptional, &R::number, "n"},
            {"ids", kOptional, &R::ids, "l"},
            {"flag", kDefault, &R::flag, "f"},
            {"limit", kOptional, &R::limit, "m"},
        });
    }
};

// Tables that break a rule.
struct RowMissing {
    // Member b has no row, so no argument could ever reach it.
    std::string a;
    std::optional<std::string> b{};
    static constexpr auto fields() { return table<RowMissing>({{"a", kRequired, &RowMissing::a, ""}}); }
};
// Each row suits its member's type; what breaks the rule is the order, a required field after an
// optional one.
struct RequiredLate {
    std::optional<std::string> a{};
    std::string b;
    static constexpr auto fields() {
        return table<RequiredLate>({{"a", kOptional, &RequiredLate::a, ""}, {"b", kRequired, &RequiredLate::b, ""}});
    }
};
// kDefault is meant for a member whose initialiser is the fallback value, and is refused on a
// std::optional.
struct OptionalDefault {
    std::optional<bool> a{};
    static constexpr auto fields() { return table<OptionalDefault>({{"a", kDefault, &OptionalDefault::a, ""}}); }
};
// Both members have a row, but the second reuses the name a, so one argument would stand for two
// fields.
struct NameTwice {
    std::string a, b;
    static constexpr auto fields() {
        return table<NameTwice>({{"a", kRequired, &NameTwice::a, ""}, {"a", kRequired, &NameTwice::b, ""}});
    }
};

static_assert(well_formed<Probe>());
static_assert(well_formed<memory::ops::NoParams>());
static_assert(!well_formed<RowMissing>());
static_assert(!well_formed<RequiredLate>());
static_assert(!well_formed<OptionalDefault>());
static_assert(!well_formed<NameTwice>());
// Counted from zero, row 4 is ids. The row names no kind; it follows from the member's type.
static_assert(Probe::fields()[4].kind() == ArgKind::kIdentifierList);
static_assert(memory::ops::required_count<Probe>() == 2);

TEST(MemoryParams, DecodeByTheTable) {
    struct Case {
        const char* args;
        const char* error;  // nullptr: decoded
        const char* got;    // text,id,count,number,ids,flag,limit
    };
    // Null counts as absent for optional and default fields, but for a required one it is a type
    // error, not a missing field. An empty ids list shows as size 0, an absent one as a dash, and
    // the integer 2 is accepted for a double.
    const Case cases[] = {
        {R"({"text":"a","id":-4})", nullptr, "a,-4,-,-,-,1,7"},
        {R"({"text":"a","id":1,"flag":null,"limit":null,"count":null})", nullptr, "a,1,-,-,-,1,7"},
        {R"({"text":"a","id":1,"flag":false,"limit":0,"count":3,"number":2,"ids":[]})", nullptr, "a,1,3,2,0,0,0"},
        {R"({"id":1})", "missing field `text`", ""},
        {R"({"text":null,"id":1})", "invalid type: null, expected a string", ""},
        {R"({"text":"a","id":1,"limit":-1})", "invalid value: integer `-1`, expected usize", ""},
        {R"({"text":"a","id":1,"flag":1})", "invalid type: integer `1`, expected a boolean", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Made anew for each case, so a value decoded earlier cannot pass for a default.
        Probe p;
        Status s = server::decode_record(*json::parse(c.args), p);
        if (c.error != nullptr) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().to_string(), c.error);
            continue;
        }
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        // The cast prints the number 2.0 as 2 rather than 2.000000, and flag comes out as 1 or 0.
        const std::string got = p.text + "," + std::to_string(p.id) + "," + (p.count ? std::to_string(*p.count) : "-") +
                                "," + (p.number ? std::to_string(static_cast<int>(*p.number)) : "-") + "," +
                                (p.ids ? std::to_string(p.ids->size()) : "-") + "," + std::to_string(p.flag) + "," +
                                std::to_string(p.limit);
        EXPECT_EQ(got, c.got);
    }
}

TEST(MemoryParams, SchemaByTheTable) {
    // Properties come out in alphabetical order, while required keeps the table's order, text
    // before id. Fields that may be left out also allow null, and the defaults true and 7 do not
    // appear in the schema.
    EXPECT_EQ(json::dump(server::record_schema<Probe>()),
              R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)"
              R"("count":{"description":"c","format":"uint","minimum":0,"type":["integer","null"]},)"
              R"("flag":{"description":"f","type":["boolean","null"]},)"
              R"("id":{"description":"i","format":"int64","type":"integer"},)"
              R"("ids":{"description":"l","items":{"format":"int64","type":"integer"},"type":["array","null"]},)"
              R"("limit":{"description":"m","format":"uint","minimum":0,"type":["integer","null"]},)"
              R"("number":{"description":"n","format":"double","type":["number","null"]},)"
              R"("text":{"description":"t","type":"string"}},"required":["text","id"],"type":"object"})");
}

}  // namespace

/*
 * Exercises the edges between decisions that the store keeps in meta_causal_edges: writing,
 * refreshing, retiring and listing them, and the JSON form of their strata. The fixture seeds
 * three chunks, and the tests write through upsert, then check the result either through the
 * store's own listing or by reading single columns with SQL, which also shows what a listing
 * leaves out. Tests that depend on time set the test clock before each write.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "corelib/store/meta_edges.h"
#include "corelib/util/clock.h"
#include "tests/cpp/store_rows_util.h"

namespace {

using namespace qv;
using namespace qv::testing_rows;
using Strata = std::optional<std::vector<std::string>>;

// GoogleTest builds a new fixture for each test, so rows and ids never carry over. The chunk texts
// matter to the filter cases, which search for words in them.
struct StoreMetaEdges : ::testing::Test {
    store::CausalStore s = open_mem();
    void SetUp() override {
        add_chunk(s, "dA", "Use Redis for sessions");
        add_chunk(s, "dB", "Use Memcached for sessions");
        add_chunk(s, "dC", "Adopt abc tooling");
    }
    // The time a test sets does not belong to the store, so it is put back here, which also
    // happens when an ASSERT leaves the test early.
    void TearDown() override { clock::reset_now(); }

    // ASSERT macros need a void function, so a failed write is recorded with ADD_FAILURE and
    // yields -1.
    int64_t upsert(const char* from, const char* to, const char* relation, const char* pattern = "p",
                   double confidence = 0.5, Strata strata = std::nullopt, std::optional<bool> confounded = std::nullopt,
                   std::optional<bool> simpson = std::nullopt) {
        auto r = store::upsert_meta_edge(s, from, to, relation, pattern, confidence, strata, confounded, simpson);
        if (!r.ok()) {
            ADD_FAILURE() << r.error().to_string();
            return -1;
        }
        return *r;
    }
    // Keeps the listing's order, which callers compare. A failed listing also gives an empty
    // vector, but the EXPECT has already failed the test by then.
    std::vector<int64_t> list(std::optional<std::string_view> query, std::optional<std::string_view> tag = std::nullopt,
                              int64_t limit = 100) {
        auto r = store::meta_edges(s, query, tag, limit);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        std::vector<int64_t> ids;
        if (r.ok())
            for (const auto& m : *r) ids.push_back(m.id);
        return ids;
    }
    // The column name is pasted into the SQL, so pass only literal names. A NULL reads back as
    // "<null>".
    std::string column(int64_t id, const char* col) {
        return text_of(s, fmt::format("SELECT {} FROM meta_causal_edges WHERE id = {}", col, id));
    }
};

TEST_F(StoreMetaEdges, UpsertRefreshesTheLiveRowOfItsKey) {
    clock::set_now_for_tests(1000);
    const int64_t id = upsert("dA", "dB", "similar_to", "first", 0.4);
    // Moving the clock from 1000 to 2000 tells the two time columns apart: a refresh moves
    // discovered_at and leaves valid_from at the first write.
    clock::set_now_for_tests(2000);
    EXPECT_EQ(upsert("dA", "dB", "similar_to", "second", 0.8), id);
    EXPECT_EQ(column(id, "pattern"), "second");
    EXPECT_EQ(column(id, "confidence"), "0.8");
    EXPECT_EQ(column(id, "discovered_at"), "2000");
    EXPECT_EQ(column(id, "valid_from"), "1000");

    // The key is directed and includes the relation.
    EXPECT_NE(upsert("dB", "dA", "similar_to"), id);
    EXPECT_NE(upsert("dA", "dB", "refines"), id);
    EXPECT_EQ(rows(s, "meta_causal_edges"), 3);
}

TEST_F(StoreMetaEdges, Stratification) {
    const int64_t id = upsert("dA", "dB", "repeated", "p", 0.5, std::vector<std::string>{"x", "y"}, true, false);
    auto listed = store::meta_edges(s, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    const auto& m = (*listed)[0];
    EXPECT_EQ(m.strata_count, 2);
    EXPECT_EQ(m.strata, std::optional<std::string>("[\"x\",\"y\"]"));
    EXPECT_EQ(m.confounded, std::optional<bool>(true));
    EXPECT_EQ(m.simpson, std::optional<bool>(false));
    EXPECT_EQ(m.from_text, "Use Redis for sessions");
    EXPECT_EQ(m.to_text, "Use Memcached for sessions");
    EXPECT_FALSE(m.valid_to.has_value());

    // Without strata and flags the columns are cleared.
    EXPECT_EQ(upsert("dA", "dB", "repeated"), id);
    for (const char* col : {"strata_count", "strata", "confounded", "simpson"}) EXPECT_EQ(column(id, col), "<null>");

    // An empty list is not the same as no list: it stores "[]" and 0 where nullopt stores NULL.
    EXPECT_EQ(upsert("dA", "dB", "repeated", "p", 0.5, std::vector<std::string>{}), id);
    EXPECT_EQ(column(id, "strata"), "[]");
    EXPECT_EQ(column(id, "strata_count"), "0");
}

TEST(StoreMetaEdgesJson, StrataEscaping) {
    using V = std::vector<std::string>;
    // Quotes, backslashes and control characters are escaped, while 0x7f, "/" and valid UTF-8 pass
    // unchanged. The invalid byte 0xff becomes U+FFFD, and duplicates stay in order.
    const struct {
        V strata;
        std::string want;
    } cases[] = {
        {{}, "[]"},
        {{"a\"b", "c\\d"}, R"(["a\"b","c\\d"])"},
        {{"t\tn\nr\rb\bf\f"}, R"(["t\tn\nr\rb\bf\f"])"},
        {{std::string("\x01") + "\x1f"}, R"(["\u0001\u001f"])"},
        {{"\x7f", "caf\xc3\xa9", "\xe7\xbc\x93"}, "[\"\x7f\",\"caf\xc3\xa9\",\"\xe7\xbc\x93\"]"},
        {{"dup", "dup", "a/b"}, R"(["dup","dup","a/b"])"},
        {{"bad\xff"}, "[\"bad\xef\xbf\xbd\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(store::strata_json(c.strata), c.want);
}

TEST_F(StoreMetaEdges, InvalidateRetiresForGood) {
    const int64_t id = upsert("dA", "dB", "contradicts");
    EXPECT_TRUE(store::invalidate_meta_edge(s, id).value());
    EXPECT_FALSE(store::invalidate_meta_edge(s, id).value());
    EXPECT_FALSE(store::invalidate_meta_edge(s, 999).value());
    EXPECT_TRUE(list(std::nullopt).empty());
    // Only a live row is refreshed, so the same key now gets a new row and id.
    const int64_t again = upsert("dA", "dB", "contradicts");
    EXPECT_NE(again, id);
    EXPECT_EQ(list(std::nullopt), std::vector<int64_t>{again});
}

TEST_F(StoreMetaEdges, ListingFilters) {
    // Distinct confidences fix the expected order, highest first: ca 0.9, bc 0.7, ab 0.5. The
    // dangling edge has 1.0 and would lead if it were listed.
    const int64_t ab = upsert("dA", "dB", "similar_to", "sessions store swap", 0.5);
    const int64_t ca = upsert("dC", "dA", "refines", "tooling", 0.9);
    const int64_t bc = upsert("dB", "dC", "similar_to", "other", 0.7);
    const int64_t dangling = upsert("dA", "missing", "similar_to", "sessions", 1.0);
    EXPECT_GT(dangling, 0);  // stored, but never listed

    struct Case {
        std::optional<std::string_view> query;
        std::optional<std::string_view> tag;
        int64_t limit;
        std::vector<int64_t> want;
    };
    add_edge(s, "dB", "dA", 100);  // task tag set below
    // The tag counts for the from_id side only. dA is merely the target of the tagged edge, so ca,
    // which joins dC and dA, does not qualify.
    exec(s, "UPDATE causal_edges SET task_tag = 'infra' WHERE from_id = 'dB'");
    // A limit of -1 means no limit, while 0 lists nothing. "%" spans any run of characters in
    // order, so "store%swap" finds "sessions store swap" and "swap%store" does not.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 100, {ca, bc, ab}},
        {std::nullopt, std::nullopt, 2, {ca, bc}},
        {std::nullopt, std::nullopt, -1, {ca, bc, ab}},
        {std::nullopt, std::nullopt, 0, {}},
        {"a_c", std::nullopt, 100, {ca, bc}},        // "_" matches any one character: "abc"
        {"MEMCACHED", std::nullopt, 100, {bc, ab}},  // ASCII case ignored, chunk texts searched
        {"swap%store", std::nullopt, 100, {}},
        {"store%swap", std::nullopt, 100, {ab}},
        {"", std::nullopt, 100, {ca, bc, ab}},
        {std::nullopt, "infra", 100, {bc, ab}},  // ab qualifies through its to_id decision
        {std::nullopt, "INFRA", 100, {}},
        {"tooling", "infra", 100, {bc}},  // both filters: ca has the text but not the tag
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list(c.query, c.tag, c.limit), c.want)
            << c.query.value_or("<none>") << " / " << c.tag.value_or("<none>") << " / " << c.limit;
    }
}

TEST_F(StoreMetaEdges, UnknownRelationIsRefused) {
    // Called directly because the upsert helper would report the expected error as a test failure.
    auto r = store::upsert_meta_edge(s, "dA", "dB", "caused", "p", 0.5, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("CHECK constraint failed"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(rows(s, "meta_causal_edges"), 0);
}

TEST_F(StoreMetaEdges, BadFlagColumnFailsTheListing) {
    const int64_t id = upsert("dA", "dB", "similar_to");
    // Plain SQL puts text where a flag belongs. One such row must fail the whole listing, not be
    // skipped or read as false.
    exec(s, fmt::format("UPDATE meta_causal_edges SET confounded = 'yes' WHERE id = {}", id));
    auto r = store::meta_edges(s, std::nullopt, std::nullopt, 10);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(r.error().to_string().rfind("Query failed: ", 0), 0u) << r.error().to_string();
}

}  // namespace

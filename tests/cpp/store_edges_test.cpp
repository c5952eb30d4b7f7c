/*
 * Checks how stored decision edges are read and maintained: mapping rows to records, parsing the
 * list of influencing ids, invalidating, counting, and the queries that pair, list or look up
 * edges. Store-backed cases start from an in-memory store, fill it mostly through record, and turn
 * to raw SQL for states such as malformed text or a deleted chunk. Invalidated edges stay in the
 * table, and which queries still see them is part of what is checked.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "corelib/store/edges.h"
#include "tests/cpp/decision_util.h"

namespace {

using namespace qv;
using namespace qv::testing_causal;
using Ids = std::optional<std::vector<int64_t>>;

// The length and both ends fix the select list as text, line breaks and indentation included, so
// adding or dropping a column, or reformatting that alters the length, fails here.
TEST(StoreEdges, EdgeColumnsText) {
    EXPECT_EQ(store::EDGE_COLUMNS.size(), 305u);
    EXPECT_TRUE(
        store::EDGE_COLUMNS.starts_with("ce.id, cf.id, cf.text, ct.id, ct.text, ce.relation, ce.confidence,\n"));
    EXPECT_TRUE(store::EDGE_COLUMNS.ends_with("\n         ce.context_fingerprint, ce.context_text, ce.influenced_by"));
}

// Accepts one JSON array of plain 64-bit integers, keeping order and repeats; one bad element
// rejects the whole text. "[]" gives an empty list, which differs from the nullopt of unusable
// text. 9223372036854775807 is still taken, and one more is refused rather than wrapped.
TEST(StoreEdges, InfluencedByParse) {
    struct Case {
        const char* text;
        Ids want;
    };
    const Case cases[] = {
        {"[12, 45]", std::vector<int64_t>{12, 45}},
        {" \t[ 3 ,\n3 ]\r\n", std::vector<int64_t>{3, 3}},
        {"[]", std::vector<int64_t>{}},
        {"[-7,9223372036854775807]", std::vector<int64_t>{-7, INT64_MAX}},
        {"[1.5]", std::nullopt},
        {"[1e3]", std::nullopt},
        {"[\"12\"]", std::nullopt},
        {"12", std::nullopt},
        {"[1] x", std::nullopt},
        {"", std::nullopt},
        {"[01]", std::nullopt},
        {"[1,]", std::nullopt},
        {"[9223372036854775808]", std::nullopt},
        {"[[1]]", std::nullopt},
        {"[null]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(store::parse_influenced_by(c.text), c.want) << c.text;
}

TEST(StoreEdges, RowMapping) {
    auto s = open_mem();
    exec(s, "INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'dec', 1), ('o1', 'out', 1)");
    exec(s,
         "INSERT INTO causal_edges (id, from_id, to_id, relation, confidence, event_time, discovered_at, influenced_by,"
         " task_tag, context_text) VALUES"
         " (1, 'd1', 'o1', 'caused', 1, 10, 11, NULL, 'tag', 'ctx'),"
         " (2, 'd1', 'o1', 'enabled', 0.25, 10, 11, '[12, 45]', NULL, NULL),"
         " (3, 'd1', 'o1', 'caused', 0.5, 10, 11, 'not json', NULL, NULL)");
    auto e1 = store::edge_by_id(s, 1);
    ASSERT_TRUE(e1.ok() && e1->has_value());
    const auto& a = **e1;
    EXPECT_EQ(a.confidence, 1.0);  // an integer reads as a real
    EXPECT_EQ(a.from_text, "dec");
    EXPECT_EQ(a.to_text, "out");
    EXPECT_EQ(a.task_tag, std::optional<std::string>("tag"));
    // The insert names neither discovered_by nor access_count, so both values here are defaults.
    EXPECT_EQ(a.discovered_by, "llm_inferred");
    EXPECT_EQ(a.access_count, 0);
    EXPECT_EQ(a.influenced_by, std::nullopt);
    EXPECT_EQ((*store::edge_by_id(s, 2))->influenced_by, Ids(std::vector<int64_t>{12, 45}));
    // Text that does not parse reads as no list and the edge still loads, unlike the bad
    // event_time below, which makes live_edges fail.
    EXPECT_EQ((*store::edge_by_id(s, 3))->influenced_by, std::nullopt);
    // An unknown id is a success holding no edge, so callers must test both layers.
    auto none = store::edge_by_id(s, 99);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    // A text event_time fails the whole list.
    exec(s, "UPDATE causal_edges SET event_time = 'soon' WHERE id = 2");
    auto all = store::live_edges(s);
    ASSERT_FALSE(all.ok());
    EXPECT_TRUE(all.error().to_string().starts_with("Query failed: ")) << all.error().to_string();
}

TEST(StoreEdges, LiveEdgesInvalidationAndCounts) {
    auto s = open_mem();
    std::vector<int64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(record(s, decision(fmt::format("decision {}", i), "outcome")).edge_id);
    {
        // Fixes the clock for this block, so the stored valid_to can be compared with 1234. A
        // second invalidation and an unknown id both return false without an error.
        FixedNow now(1234);
        EXPECT_EQ(*store::invalidate_edge(s, ids[1]), true);
        EXPECT_EQ(*store::invalidate_edge(s, ids[1]), false);
        EXPECT_EQ(*store::invalidate_edge(s, 999), false);
    }
    auto live = store::live_edges(s);
    ASSERT_TRUE(live.ok());
    ASSERT_EQ(live->size(), 2u);
    EXPECT_EQ((*live)[0].id, ids[0]);
    EXPECT_EQ((*live)[1].id, ids[2]);
    EXPECT_EQ((*store::edge_by_id(s, ids[1]))->valid_to, std::optional<int64_t>(1234));
    EXPECT_EQ(*store::count_edges(s), 3);
    EXPECT_EQ(*store::count_chunks(s), 4);  // three decisions, one shared outcome

    // An edge whose chunk row is gone is invisible to every query.
    exec(s, "PRAGMA foreign_keys = OFF; DELETE FROM chunks WHERE text = 'decision 0'; PRAGMA foreign_keys = ON");
    // With foreign keys off, the chunk goes while its edge row stays. Only the last edge is now
    // live with both chunks; recent_decisions also lists the invalidated one, hence 2.
    EXPECT_FALSE(store::edge_by_id(s, ids[0])->has_value());
    EXPECT_EQ(store::live_edges(s)->size(), 1u);
    EXPECT_EQ(store::recent_decisions(s, 10)->size(), 2u);
}

TEST(StoreEdges, SupersededPairsAndDirectory) {
    auto s = open_mem();
    std::vector<int64_t> ids;
    const char* outcomes[] = {"first outcome", "second outcome", "third outcome", "third outcome"};
    for (int i = 0; i < 4; ++i) {
        auto rec = decision("shared decision", outcomes[i]);
        rec.event_time = 100 + i;
        ids.push_back(record(s, rec).edge_id);
    }
    // Leaves three live edges of one decision, which form 3 pairs. The two whose newer edge has
    // time 102 come before the one whose newer edge has 101.
    ASSERT_TRUE(store::invalidate_edge(s, ids[3]).ok());
    auto pairs = store::superseded_pairs(s, 10);
    ASSERT_TRUE(pairs.ok()) << pairs.error().to_string();
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& p : *pairs) {
        got.emplace_back(p.old_id, p.new_id);
        EXPECT_EQ(p.old_decision, "shared decision");
        EXPECT_EQ(p.new_decision, "shared decision");
    }
    // Newest event time of the newer edge first; (1,3)/(2,3) tie in any order.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], std::make_pair(ids[0], ids[1]));
    EXPECT_EQ(std::set(got.begin(), got.begin() + 2),
              (std::set<std::pair<int64_t, int64_t>>{{ids[0], ids[2]}, {ids[1], ids[2]}}));
    EXPECT_EQ(store::superseded_pairs(s, 1)->size(), 1u);

    // The cut is at 80: the 80-character decision comes back whole, while the 81-character outcome
    // keeps its first 80 and gains "...". Event time 500 is the newest, so this row leads.
    const std::string d80(80, 'x'), d81 = std::string(80, 'y') + "z";
    auto rec = decision(d80, d81, std::nullopt, "dir");
    rec.event_time = 500;
    record(s, rec);
    auto dir = store::recent_decisions(s, 2);
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(dir->size(), 2u);
    EXPECT_EQ((*dir)[0].decision, d80);
    EXPECT_EQ((*dir)[0].outcome, std::string(80, 'y') + "...");
    EXPECT_EQ((*dir)[0].task_tag, std::optional<std::string>("dir"));
    EXPECT_EQ((*dir)[1].outcome, "third outcome");  // invalidated edges are listed too
}

TEST(StoreEdges, InfluencedDecisionsSkipsMalformedRows) {
    auto s = open_mem();
    const auto base = record(s, decision("base", "base outcome"));
    const int64_t b = base.edge_id;
    struct Row {
        std::string influences;
        bool live;
        // Rows the child should give: one per occurrence of the base id in its array, so [b, 7, b]
        // gives 2.
        int listed;
    };
    const Row table[] = {
        {fmt::format("[{}]", b), true, 1},
        {fmt::format("[{0}, 7, {0}]", b), true, 2},
        {fmt::format("[{}]", b), false, 0},  // invalidated
        {"{not json", true, 0},              // malformed: skipped, not fatal
        {fmt::format("{}", b), true, 0},     // a bare number is no array
        {fmt::format("{{\"x\": {}}}", b), true, 0},
        {"[7]", true, 0},
    };
    std::vector<int64_t> want;
    for (size_t i = 0; i < std::size(table); ++i) {
        const auto got = record(s, decision(fmt::format("child {}", i), "child outcome"));
        // Writes the column directly, since some of these texts are no id list; valid_to = 1
        // retires the child.
        exec(s, fmt::format("UPDATE causal_edges SET influenced_by = '{}'{} WHERE id = {}", table[i].influences,
                            table[i].live ? "" : ", valid_to = 1", got.edge_id));
        // The comparison below is exact, so order counts too: child 0 once, then child 1 twice.
        for (int k = 0; k < table[i].listed; ++k) want.push_back(got.edge_id);
    }
    auto rows = store::influenced_decisions(s, b);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    std::vector<int64_t> got;
    for (const auto& r : *rows) {
        got.push_back(r.edge_id);
        EXPECT_EQ(r.outcome, "child outcome");
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(store::influenced_decisions(s, 424242)->empty());
}

// The caller appends its own WHERE to the shared select, and values bind in list order: text to
// ?1, a real to ?2. Both edges pass confidence > 0.1, so the tag value alone picks beta.
TEST(StoreEdges, QueryEdgesBindsValues) {
    auto s = open_mem();
    record(s, decision("alpha", "one", std::nullopt, "t1", 0.9));
    record(s, decision("beta", "two", std::nullopt, "t2", 0.4));
    auto pc = s.conn();
    const std::string sql = std::string(store::kEdgeSelect) + " WHERE ce.task_tag = ?1 AND ce.confidence > ?2";
    auto got = store::query_edges(**pc, sql, {std::string("t2"), 0.1});
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].from_text, "beta");
}

}  // namespace

TEST(StoreEdges, IdListsReuseCachedStatementsWithoutStaleValues) {
    // The IN lists are padded to a few sizes and their statements cached: a
    // shorter list after a longer one must not see the earlier values.
    auto s = open_mem();
    std::vector<int64_t> ids;
    std::vector<std::string> decisions;
    for (int i = 0; i < 10; ++i) {
        ids.push_back(
            record(s, decision(fmt::format("decision {}", i), fmt::format("outcome {}", i), std::nullopt, "t"))
                .edge_id);
        // Decision texts differ, so each edge has its own from chunk, and a pick by chunk id must
        // find the same edge as a pick by edge id.
        decisions.push_back((*store::edge_by_id(s, ids.back()))->from_id);
    }
    auto pc = s.conn();
    auto edge_ids = [](const std::vector<store::CausalEdge>& edges) {
        std::set<int64_t> out;
        for (const auto& e : edges) out.insert(e.id);
        return out;
    };
    struct Case {
        std::vector<size_t> picks;
    };
    // Sizes run 9, 1, 2, 0, 10, 1 on the one connection held above. Had values of the first list
    // survived, the second would return other edges besides the last one. The empty list must give
    // an empty result, not an error.
    const Case cases[] = {{{0, 1, 2, 3, 4, 5, 6, 7, 8}},    {{9}}, {{2, 4}}, {{}},
                          {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, {{3}}};
    for (const auto& c : cases) {
        std::vector<int64_t> want_ids;
        // Views into decisions, which is complete by now; growing it could move the strings and
        // leave the views dangling.
        std::vector<std::string_view> chunks;
        for (size_t p : c.picks) {
            want_ids.push_back(ids[p]);
            chunks.push_back(decisions[p]);
        }
        const std::set<int64_t> want(want_ids.begin(), want_ids.end());
        auto by_ids = store::edges_by_ids(**pc, want_ids);
        ASSERT_TRUE(by_ids.ok());
        EXPECT_EQ(edge_ids(*by_ids), want);
        // All edges carry tag t, so searching with the tag and without it must agree.
        for (const auto& tag : {std::optional<std::string>(), std::optional<std::string>("t")}) {
            auto ends = store::live_edge_ends_touching(**pc, chunks, tag);
            ASSERT_TRUE(ends.ok());
            std::set<int64_t> got;
            for (const auto& e : *ends) got.insert(e.id);
            EXPECT_EQ(got, want);
        }
    }
}

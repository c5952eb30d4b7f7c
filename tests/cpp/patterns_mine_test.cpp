/*
 * Checks pattern mining over a store from both ends: the counters in the returned report, and the
 * rows it leaves in meta_causal_edges. Each test fills a store with decision edges or facts, runs
 * the miner over it, then compares the report with SQL reads of the table. Similarity is the
 * number of shared words over the number of distinct words in both texts, so the texts are built
 * to land on chosen fractions around 0.65. Most stores are in memory; the dry-run test needs one
 * on disk, because it dumps the file by path.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "corelib/pattern_mining/mine.h"
#include "corelib/store/meta_edges.h"
#include "tests/cpp/consolidate_util.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/store_rows_util.h"

namespace {

using namespace qv;
using namespace qv::testing_consolidate;
using patterns::MineLimits;
using patterns::MineReport;
using testing_rows::open_mem;
using testing_rows::scalar;
using testing_rows::text_of;

// "w1 w2 ... wn" with a prefix, so texts share exactly the words asked for.
std::string words(const std::string& prefix, int from, int to) {
    // A range with from above to gives an empty string, which the hub tests rely on: words("h", 1,
    // 0) and words("h", 13, 12) add nothing. The blank after each word lets two calls be joined
    // with + without gluing their words together.
    std::string out;
    for (int k = from; k <= to; ++k) out += fmt::format("{}{} ", prefix, k);
    return out;
}

MineReport mine(const store::CausalStore& s, bool write = true, MineLimits limits = {}) {
    // A failed run is recorded as a test failure and turned into a report of default values, so
    // the caller's later checks still run. A test that expects mining to fail has to call
    // mine_patterns itself.
    auto got = patterns::mine_patterns(s, limits, write);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() ? *got : MineReport{};
}

TEST(PatternMine, EmptyStoreGivesNineZeros) {
    auto s = open_mem();
    EXPECT_EQ(patterns::debug_text(mine(s)),
              "MineReport { similar_to: 0, repeated: 0, contradicts: 0, refines: 0, skipped_self: 0, skipped_short: 0, "
              "capped: 0, confounded: 0, simpson: 0 }");
    EXPECT_EQ(testing_rows::rows(s, "meta_causal_edges"), 0);
}

TEST(PatternMine, SkipsAndThresholds) {
    struct Case {
        const char* name;
        std::vector<std::string> decisions;
        std::string report;
    } cases[] = {
        {"3 distinct tokens are too short",
         {"charlie bravo alpha", "alpha bravo charlie delta"},
         "similar_to: 0, repeated: 0, contradicts: 0, refines: 0, skipped_self: 0, skipped_short: 1"},
        {"4 pass",
         {"delta charlie bravo alpha", "alpha bravo charlie delta echo"},
         "similar_to: 1, repeated: 0, contradicts: 0, refines: 0, skipped_self: 0, skipped_short: 0"},
        {"same token set, stop and tool words aside",
         {"alpha bravo charlie delta", "delta with charlie Write bravo alpha"},
         "similar_to: 0, repeated: 0, contradicts: 0, refines: 0, skipped_self: 1, skipped_short: 0"},
        {"one text inside the other",
         {"alpha bravo charlie delta echo", "x alpha bravo charlie delta echo foxtrot"},
         "similar_to: 0, repeated: 0, contradicts: 0, refines: 0, skipped_self: 1, skipped_short: 0"},
        {"case and blanks make one item",
         {"Alpha  Bravo charlie delta", "alpha bravo\tCHARLIE delta"},
         "similar_to: 0, repeated: 0, contradicts: 0, refines: 0, skipped_self: 0, skipped_short: 0"},
        {"similarity 13/20 = 0.65 is kept",
         {words("s", 1, 13) + words("a", 1, 3), words("s", 1, 13) + words("b", 1, 4)},
         "similar_to: 1, repeated: 0, contradicts: 0, refines: 0, skipped_self: 0, skipped_short: 0"},
        {"similarity 11/17 is dropped and counted nowhere",
         {words("s", 1, 11) + words("a", 1, 3), words("s", 1, 11) + words("b", 1, 3)},
         "similar_to: 0, repeated: 0, contradicts: 0, refines: 0, skipped_self: 0, skipped_short: 0"},
        {"0.65 is kept after 300 other words (token numbers past any small bit set)",
         {words("f", 1, 300), words("s", 1, 13) + words("a", 1, 3), words("s", 1, 13) + words("b", 1, 4)},
         "similar_to: 1, repeated: 0, contradicts: 0, refines: 0, skipped_self: 0, skipped_short: 0"},
        {"same token set after 300 other words",
         {words("f", 1, 300), words("s", 1, 13), words("s", 7, 13) + words("s", 1, 6)},
         "similar_to: 0, repeated: 0, contradicts: 0, refines: 0, skipped_self: 1, skipped_short: 0"},
    };
    // Each case gets a fresh store, so counts don't carry over. The report text is cut before ",
    // capped", leaving the six counters the cases spell out; the last three are not compared here.
    // In the 0.65 case 13 words are shared and 3 + 4 are not, giving 13/20; in the dropped case 11
    // / (11 + 3 + 3) is about 0.647.
    for (const auto& c : cases) {
        auto s = open_mem();
        for (const auto& d : c.decisions) add_edge(s, {.decision = d});
        const std::string got = patterns::debug_text(mine(s));
        EXPECT_EQ(got.substr(0, got.find(", capped")), "MineReport { " + c.report) << c.name;
    }
}

TEST(PatternMine, SixCandidatesOnOneItemCapOne) {
    auto s = open_mem();
    add_edge(s, {.decision = words("h", 1, 12), .from_id = "d_hub"});
    // Partner k leaves out two words of the hub and adds n_k of its own:
    // similarity 10 / (12 + n_k) with the hub, below 0.65 with each other.
    const int extra[] = {3, 1, 2, 1, 2, 3};
    // Partner k drops h(2k-1) and h(2k), so it keeps 10 hub words. Partner 2 adds one word: 10/13,
    // about 0.77. Partners 1 and 6 add three: 10/15, about 0.67. Two partners share 8 words, and
    // even the closest pair, 2 and 4, reaches only 8/14, about 0.57, so every candidate link runs
    // through the hub.
    for (int k = 1; k <= 6; ++k) {
        const std::string text =
            words("h", 1, 2 * k - 2) + words("h", 2 * k + 1, 12) + words(fmt::format("u{}x", k), 1, extra[k - 1]);
        add_edge(s, {.decision = text, .from_id = fmt::format("d_p{}", k)});
    }
    const MineReport r = mine(s);
    // Six candidates meet at the hub and five are kept, so this expects a default limit of five
    // links on one item. Changing that default changes these counts.
    EXPECT_EQ(r.similar_to, 5u);
    EXPECT_EQ(r.capped, 1u);
    EXPECT_EQ(r.confounded, 5u);  // all untagged: one stratum
    // Of the two least similar partners (p1 and p6), the lower id wins.
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM meta_causal_edges WHERE from_id = 'd_hub'"), 5);
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM meta_causal_edges WHERE to_id = 'd_p6'"), 0);
    EXPECT_EQ(text_of(s, "SELECT strata FROM meta_causal_edges WHERE to_id = 'd_p2'"), "[\"untagged\"]");
    // The stored confidence is the similarity, 10/13, halved, on a row whose only stratum is
    // "untagged".
    EXPECT_DOUBLE_EQ(real_of(s, "SELECT confidence FROM meta_causal_edges WHERE to_id = 'd_p2'"), 10.0 / 13.0 * 0.5);

    // The per-run limit caps whatever the item counts.
    auto again = open_mem();
    add_edge(again, {.decision = words("h", 1, 12), .from_id = "d_hub"});
    // Each partner has 10 hub words and one of its own, so all three stand at 10/13 with the hub
    // and at 8/14 with each other. Three candidates against a run limit of two leave one capped,
    // although the hub is well under its own limit.
    for (int k = 1; k <= 3; ++k) {
        add_edge(again, {.decision = words("h", 1, 2 * k - 2) + words("h", 2 * k + 1, 12) + fmt::format("own{}", k)});
    }
    const MineReport limited = mine(again, true, {.max_links_per_cycle = 2});
    EXPECT_EQ(limited.similar_to, 2u);
    EXPECT_EQ(limited.capped, 1u);
}

TEST(PatternMine, FactOnlyPatternHasNoStrataAndHalfConfidence) {
    auto s = open_mem();
    const int64_t f1 = add_fact(s, "deploy", "alpha bravo charlie delta echo");
    const int64_t f2 = add_fact(s, "deploy", "alpha bravo charlie delta foxtrot");
    // This differs from the first fact only in letter case and must not become an item of its own:
    // a separate item would bring a second link to the "foxtrot" fact and raise similar_to above
    // 1.
    add_fact(s, "Deploy", "ALPHA bravo charlie delta echo");  // reads like the first
    const MineReport r = mine(s);
    EXPECT_EQ(r.similar_to, 1u);
    EXPECT_EQ(r.confounded, 1u);
    EXPECT_EQ(testing_rows::rows(s, "meta_causal_edges"), 1);
    EXPECT_EQ(text_of(s, "SELECT from_id || ' ' || to_id FROM meta_causal_edges"),
              fmt::format("fact:{} fact:{}", f1, f2));
    EXPECT_EQ(text_of(s, "SELECT pattern FROM meta_causal_edges"),
              "\"deploy: alpha bravo charlie delta echo\" ≈ \"deploy: alpha bravo charlie delta foxtrot\" (事实关联)");
    EXPECT_EQ(text_of(s,
                      "SELECT strata || ' ' || strata_count || ' ' || confounded || ' ' || simpson "
                      "FROM meta_causal_edges"),
              "[] 0 1 0");
    // The key counts as a word: "deploy" and four value words are shared, "echo" and "foxtrot" are
    // not, so the similarity is 5/7. It is then scaled by 0.8 and by 0.5.
    EXPECT_DOUBLE_EQ(real_of(s, "SELECT confidence FROM meta_causal_edges"), 5.0 / 7.0 * 0.8 * 0.5);
}

TEST(PatternMine, StrataAcrossTagsAndTheSimpsonFlag) {
    auto s = open_mem();
    // Three decisions sharing one pattern key across api (success only) and
    // cli (a failure): not confounded, Simpson.
    add_edge(s, {.decision = "rotate the api keys weekly now", .outcome = "all ok", .tag = "api"});
    add_edge(s, {.decision = "rotate the api keys weekly today", .outcome = "deploy failed", .tag = "cli"});
    const MineReport r = mine(s);
    // The decisions differ in one word but their outcomes oppose each other, so the link is
    // counted as a contradiction. With two tags there are two strata, and the row is not
    // confounded, unlike the untagged and fact-only rows above.
    EXPECT_EQ(r.contradicts, 1u);
    EXPECT_EQ(r.simpson, 1u);
    EXPECT_EQ(r.confounded, 0u);
    EXPECT_EQ(text_of(s, "SELECT strata || ' ' || confounded || ' ' || simpson FROM meta_causal_edges"),
              "[\"api\",\"cli\"] 0 1");
}

TEST(PatternMine, DryRunCountsARealRunAndWritesNothing) {
    testing_graph::TempDir dir;
    auto opened = store::CausalStore::open(dir.db());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    auto& s = *opened;
    add_edge(s, {.decision = words("h", 1, 12), .from_id = "d_hub"});
    for (int k = 1; k <= 6; ++k) {
        // Each partner shares 10 of 14 words with the hub. Neighbours also share one "u" word,
        // which gives 9/15 = 0.6, still under the threshold. Outcomes and tags vary with k so that
        // the compared reports hold more than plain similarity links.
        add_edge(s, {.decision = words("h", 1, 2 * k - 2) + words("h", 2 * k + 1, 12) + words("u", k, k + 1),
                     .outcome = k % 2 ? "tests failed" : "all ok",
                     .tag = k % 3 ? "api" : "cli",
                     .from_id = fmt::format("d_p{}", k)});
    }
    add_edge(s, {.decision = "charlie bravo alpha"});
    add_edge(s, {.decision = "alpha bravo charlie delta"});
    // An invalidated pattern that mining finds again is not revived: a new
    // live row stands beside it.
    ASSERT_TRUE(store::upsert_meta_edge(s, "d_hub", "d_p2", "similar_to", "old", 0.5, {}, {}, {}).ok());
    // No WHERE is needed because nothing has been mined yet. This has to precede the dump below,
    // which is the state the dry run must leave unchanged.
    testing_rows::exec(s, "UPDATE meta_causal_edges SET valid_to = 5");

    const std::string before = sqlite_dump(dir.db());
    const MineReport dry = mine(s, false);
    EXPECT_EQ(sqlite_dump(dir.db()), before);
    const MineReport real = mine(s, true);
    EXPECT_EQ(patterns::debug_text(dry), patterns::debug_text(real));
    // Only these four counters stand for written rows; skipped and capped candidates leave none.
    // Their sum must equal the number of live rows, which leaves out the row invalidated above.
    const uint64_t accepted = real.similar_to + real.repeated + real.contradicts + real.refines;
    EXPECT_GT(accepted, 0u);
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM meta_causal_edges WHERE valid_to IS NULL"),
              static_cast<int64_t>(accepted));
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM meta_causal_edges WHERE to_id = 'd_p2' AND valid_to = 5"), 1);
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM meta_causal_edges WHERE to_id = 'd_p2' AND valid_to IS NULL"), 1);
}

TEST(PatternMine, AnUnreadableFactEndsMiningBeforeAnyWrite) {
    auto s = open_mem();
    add_edge(s, {.decision = "delta charlie bravo alpha"});
    add_edge(s, {.decision = "alpha bravo charlie delta echo"});
    // A blob in the key column is what the miner can't read as text. The two decisions above would
    // link if mining got that far, as in the "4 pass" case, so an empty table shows that the facts
    // are read before the first link is written.
    testing_rows::exec(
        s,
        "INSERT INTO agent_facts (key, value, scope, created_at, updated_at) VALUES (X'00', 'v', 'user', "
        "1, 1)");
    auto got = patterns::mine_patterns(s, {}, true);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(), "Query failed: Invalid column type Blob at index: 1, name: key");
    EXPECT_EQ(testing_rows::rows(s, "meta_causal_edges"), 0);
}

}  // namespace

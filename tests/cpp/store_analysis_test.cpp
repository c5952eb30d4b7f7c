/*
 * These tests run the store's analysis queries on small in-memory databases: polarity skew per
 * tag, decisions with uniform outcomes, drift of confidence, and the bias flag. Each records edges
 * through the shared helpers, then compares the answers with numbers worked out by hand.
 * Thresholds are tried at or just past their exact value, and retired edges are planted so that
 * counting one would change the result. Raw SQL builds the rows the helpers are not used for.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "corelib/store/analysis_queries.h"
#include "corelib/store/edges.h"
#include "tests/cpp/decision_util.h"

namespace {

using namespace qv;
using namespace qv::testing_causal;
using std::nullopt;
using O = std::optional<std::string>;

TEST(StoreAnalysis, PolaritySkewByTag) {
    auto s = open_mem();
    EXPECT_TRUE(store::live_tagged_outcomes(s, 1, 0.0)->empty());
    int n = 0;
    // The counter gives each edge its own decision text, so the edges stay unrelated and only the
    // tag groups them.
    auto add = [&](const char* tag, O polarity, const char* outcome = "plain") {
        return record(s, decision(fmt::format("decision {}", n++), outcome, polarity, O(tag))).edge_id;
    };
    for (int i = 0; i < 9; ++i) add("nine-one", "positive");
    add("nine-one", "negative");
    add("nine-one", "mixed");                   // listed, not counted
    add("nine-one", nullopt, "neutral words");  // no signal word: neither
    for (int i = 0; i < 8; ++i) add("eight-two", "positive");
    for (int i = 0; i < 2; ++i) add("eight-two", "negative");
    for (int i = 0; i < 3; ++i) add("even", "positive");
    for (int i = 0; i < 3; ++i) add("even", nullopt, "request timeout");  // NULL: read by signal words
    // If this retired edge counted, the ratio would drop to 9/11, about 0.82, and the strict query
    // below would find nothing.
    const int64_t retired = add("nine-one", "negative");
    ASSERT_TRUE(store::invalidate_edge(s, retired).ok());
    add("untagged-would-skew", "positive");
    // A row without a tag forms no group: the loose listing further down still has three entries.
    exec(s, "UPDATE causal_edges SET task_tag = NULL WHERE task_tag = 'untagged-would-skew'");

    // Both limits are inclusive: nine-one has 9/10 = 0.9 and passes, eight-two stops at 0.8, and
    // even at 3/6 = 0.5.
    auto strict = store::live_tagged_outcomes(s, 5, 0.9);
    ASSERT_TRUE(strict.ok()) << strict.error().to_string();
    ASSERT_EQ(strict->size(), 1u);
    const auto& f = (*strict)[0];
    EXPECT_EQ(f.task_tag, "nine-one");
    EXPECT_EQ(f.polarized, 10u);
    EXPECT_DOUBLE_EQ(f.dominant_ratio, 0.9);
    EXPECT_TRUE(f.dominant_positive);
    // The ten polarized edges plus the mixed and the neutral one; the retired edge is left out.
    EXPECT_EQ(f.edge_ids.size(), 12u);

    auto loose = store::live_tagged_outcomes(s, 1, 0.0);
    ASSERT_EQ(loose->size(), 3u);
    EXPECT_EQ((*loose)[0].task_tag, "nine-one");
    EXPECT_EQ((*loose)[1].task_tag, "eight-two");
    EXPECT_EQ((*loose)[2].task_tag, "even");
    EXPECT_DOUBLE_EQ((*loose)[2].dominant_ratio, 0.5);
    // A tie of three against three is reported as positive.
    EXPECT_TRUE((*loose)[2].dominant_positive);
}

TEST(StoreAnalysis, LowVarianceDecisions) {
    auto s = open_mem();
    EXPECT_TRUE(store::live_edge_polarities(s, 1)->empty());
    for (auto p : {"positive", "positive", "positive", "mixed"})
        record(s, decision("cache everything", fmt::format("run {}", p), O(p)));
    // Three edges reach the minimum, but their polarities differ, so the group must not appear.
    // The negative comes last because a later positive outcome of the same decision retires
    // earlier negatives.
    for (auto p : {"positive", "positive", "negative"})
        record(s, decision("varied choice", fmt::format("res {}", p), O(p)));
    // With no polarity given, the words of the outcome must be read as negative.
    for (int i = 0; i < 2; ++i) record(s, decision("always broken", fmt::format("build failed {}", i)));
    // Another chunk with the same text joins the group.
    exec(s, "INSERT INTO chunks (id, text, created_at) VALUES ('dup', 'always broken', 1)");
    // Groups form by text, not by chunk id: two recorded edges plus this one make three
    // repetitions. The target is borrowed from an existing edge just to have a valid one.
    exec(s,
         "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at, outcome_polarity)"
         " SELECT 'dup', to_id, 'caused', 1, 1, 'negative' FROM causal_edges LIMIT 1");

    auto got = store::live_edge_polarities(s, 3);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_EQ(got->size(), 2u);
    std::sort(got->begin(), got->end(), [](auto& a, auto& b) { return a.decision_text < b.decision_text; });
    EXPECT_EQ((*got)[0].decision_text, "always broken");
    EXPECT_EQ((*got)[0].repetitions, 3u);
    EXPECT_FALSE((*got)[0].polarity);
    EXPECT_EQ((*got)[1].decision_text, "cache everything");
    // The mixed run is not counted, which is also why a minimum of 4 finds nothing.
    EXPECT_EQ((*got)[1].repetitions, 3u);
    EXPECT_EQ((*got)[1].edge_ids.size(), 3u);
    EXPECT_TRUE((*got)[1].polarity);
    EXPECT_EQ(store::live_edge_polarities(s, 4)->size(), 0u);
}

TEST(StoreAnalysis, ConfidenceDrift) {
    auto s = open_mem();
    EXPECT_FALSE(store::confidence_drift_stats(s, 0, 0.0)->has_value());
    // Counting this edge would pull the historical mean to (0.0 + 0.9) / 2 = 0.45 and make a
    // window of 21 reportable.
    const int64_t retired = record(s, decision("retired one", "x", nullopt, nullopt, 0.0)).edge_id;
    ASSERT_TRUE(store::invalidate_edge(s, retired).ok());
    record(s, decision("oldest", "x", nullopt, nullopt, 0.9));
    for (int i = 0; i < 20; ++i) record(s, decision(fmt::format("recent {}", i), "x", nullopt, nullopt, 0.5));

    struct Case {
        uint64_t window;
        double min_delta;
        bool reported;
        double historical;
    };
    const Case cases[] = {
        {0, 0.0, false, 0},   {21, 0.0, false, 0},  // 21 live edges: not more than the window
        {20, 0.0, true, 0.9},                       // historical: the oldest live edge alone
        {20, 0.4, true, 0.9},                       // |delta| equal to the threshold is reported
        {20, 0.41, false, 0},
    };
    for (const auto& c : cases) {
        auto got = store::confidence_drift_stats(s, c.window, c.min_delta);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        ASSERT_EQ(got->has_value(), c.reported) << c.window << " " << c.min_delta;
        if (!c.reported) continue;
        EXPECT_EQ((*got)->window, c.window);
        EXPECT_DOUBLE_EQ((*got)->recent_mean, 0.5);
        EXPECT_DOUBLE_EQ((*got)->historical_mean, c.historical);
        // The delta is signed, recent minus historical, so falling confidence gives -0.4; the
        // threshold compares its size.
        EXPECT_DOUBLE_EQ((*got)->delta, 0.5 - 0.9);
    }
}

TEST(StoreAnalysis, BiasFlag) {
    auto s = open_mem();
    const auto e = record(s, decision("flag me", "x"));
    ASSERT_TRUE(store::set_bias_flag(s, e.edge_id, "skew:first").ok());
    ASSERT_TRUE(store::set_bias_flag(s, e.edge_id, "skew:second").ok());
    // An id that matches no edge is not an error and flags nothing, as the last count confirms.
    ASSERT_TRUE(store::set_bias_flag(s, 4242, "nothing").ok());
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM causal_edges WHERE bias_flag = 'skew:second'"), 1);
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM causal_edges WHERE bias_flag IS NOT NULL"), 1);
}

}  // namespace

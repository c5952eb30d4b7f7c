/*
 * Checks the drift report at two levels. Trend tests feed hand-made TrendRow lists to build_trends
 * and compare buckets and alerts; report tests write edges with add into an in-memory store and
 * read the sections of compute_report. The last two tests compare two routes to the same result:
 * live edges already held in memory, and rows queried afresh. The defaults behind the expected
 * numbers are a window of 28 days cut into 7-day buckets, four in all.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "corelib/drift/compute.h"
#include "corelib/drift/render.h"
#include "corelib/store/edges.h"
#include "corelib/store/live_edge_snapshot.h"
#include "tests/cpp/store_rows_util.h"

namespace {

using namespace qv;
using qv::testing_rows::exec;
using qv::testing_rows::open_mem;

constexpr int64_t kDay = 86400;
constexpr int64_t kNow = 1'700'000'000;

// One causal edge row with the columns the drift report reads.
struct EdgeRow {
    std::string decision = "deploy on friday";
    std::string outcome = "nothing notable";
    std::optional<std::string> tag = "ops";
    int64_t event_time = kNow;
    double confidence = 0.5;
    // Null leaves outcome_polarity NULL, and the outcome is then judged by its words: "build
    // passed" counts as positive.
    const char* polarity = nullptr;
    std::string discovered_by = "llm_inferred";
    // A value means the edge is retired: it counts in edges_total but not in edges_valid or the
    // trends.
    std::optional<int64_t> valid_to;
    std::optional<std::string> influenced_by;
};

int64_t add(const store::CausalStore& s, const EdgeRow& e) {
    auto pc = s.conn();
    if (!pc.ok()) return -1;
    for (const auto& text : {e.decision, e.outcome}) {
        // The text doubles as the chunk id, so edges with equal texts share a chunk and a test can
        // address one with WHERE id = 'repeat'. OR IGNORE lets the shared chunk be inserted again.
        auto st = (*pc)->prepare("INSERT OR IGNORE INTO chunks (id, text, created_at) VALUES (?1, ?1, 1)");
        if (!st.ok() || !st->bind_all(text).ok() || !st->execute().ok()) return -1;
    }
    auto st = (*pc)->prepare(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, task_tag, event_time, discovered_at,"
        " outcome_polarity, discovered_by, valid_to, influenced_by)"
        " VALUES (?1, ?2, 'caused', ?3, ?4, ?5, ?5, ?6, ?7, ?8, ?9)");
    if (!st.ok()) return -1;
    std::optional<std::string> polarity = e.polarity ? std::optional<std::string>(e.polarity) : std::nullopt;
    if (!st->bind_all(e.decision, e.outcome, e.confidence, e.tag, e.event_time, polarity, e.discovered_by, e.valid_to,
                      e.influenced_by)
             .ok()) {
        return -1;
    }
    auto r = st->execute();
    if (!r.ok()) {
        ADD_FAILURE() << r.error().to_string();
        return -1;
    }
    return (*pc)->last_insert_rowid();
}

// The arguments are not in TrendRow's order: confidence comes last here but before the polarity in
// the struct.
store::TrendRow row(const std::string& tag, int64_t t, store::OutcomeSignal p = store::OutcomeSignal::None,
                    double confidence = 0.5) {
    return {tag, t, confidence, p};
}

std::vector<uint64_t> edge_counts(const drift::TrendSeries& s) {
    std::vector<uint64_t> out;
    for (const auto& b : s.buckets) out.push_back(b.edges);
    return out;
}

TEST(DriftTrends, BucketsOfTheWindow) {
    const int64_t start = kNow - 28 * kDay;
    const std::vector<store::TrendRow> rows = {row("ops", kNow), row("ops", start), row("ops", start + 7 * kDay - 1),
                                               row("ops", start + 7 * kDay), row("ops", start - 1)};
    // A row's bucket is its offset from start divided by 7 days. Offsets of 0 and of 7 days less a
    // second give bucket 0, exactly 7 days gives bucket 1. The newest row lies 28 days in, which
    // would be bucket 4, and is put into the last one, 3.
    auto t = drift::build_trends(rows, kNow, drift::DriftOptions{});
    ASSERT_EQ(t.series.size(), 1u);
    // The newest edge in the last bucket, the window start in the first, an
    // older row in none.
    EXPECT_EQ(edge_counts(t.series[0]), (std::vector<uint64_t>{2, 1, 0, 1}));
    EXPECT_EQ(t.series[0].buckets[1].from, start + 7 * kDay);
    EXPECT_FALSE(t.series[0].buckets[2].pos_ratio);
    EXPECT_EQ(t.series[0].buckets[2].avg_confidence, 0.0);

    drift::DriftOptions ten;
    // 10 days in 7-day buckets round up to two, and the newest row, 10 / 7 = 1, falls in the
    // second.
    ten.window_days = 10;
    auto two = drift::build_trends({row("ops", kNow)}, kNow, ten);
    EXPECT_EQ(edge_counts(two.series[0]), (std::vector<uint64_t>{0, 1}));

    drift::DriftOptions zero_bucket;
    zero_bucket.window_days = 3;
    zero_bucket.bucket_days = 0;  // one day
    EXPECT_EQ(drift::build_trends({row("ops", kNow)}, kNow, zero_bucket).series[0].buckets.size(), 3u);
}

TEST(DriftTrends, BucketsExactAtBothEndsOfTheRange) {
    // A window start 28 days before kMin does not fit in an int64_t, and signed overflow is
    // undefined, so these cases pin bucketing that stays exact there.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* name;
        int64_t newest;
        std::vector<int64_t> times;
        std::vector<uint64_t> counts;
        // Start of the first bucket, held at kMin when the true start would lie before it. With
        // the newest edge at kMin + 1 day the true start is 27 days below kMin, so a row at kMin
        // is 27 days in: 27 / 7 = 3, the last bucket.
        int64_t first_from;
    };
    const Case cases[] = {
        {"newest at the minimum: last bucket", kMin, {kMin}, {0, 0, 0, 1}, kMin},
        {"a day above the minimum", kMin + kDay, {kMin, kMin + kDay}, {0, 0, 0, 2}, kMin},
        {"window start at the minimum", kMin + 28 * kDay, {kMin, kMin + 7 * kDay}, {1, 1, 0, 0}, kMin},
        {"newest at the maximum", kMax, {kMax, kMax - 28 * kDay, kMax - 28 * kDay - 1}, {1, 0, 0, 1}, kMax - 28 * kDay},
    };
    for (const auto& c : cases) {
        std::vector<store::TrendRow> rows;
        for (int64_t t : c.times) rows.push_back(row("ops", t));
        auto t = drift::build_trends(rows, c.newest, {});
        ASSERT_EQ(t.series.size(), 1u) << c.name;
        EXPECT_EQ(edge_counts(t.series[0]), c.counts) << c.name;
        EXPECT_EQ(t.series[0].buckets[0].from, c.first_from) << c.name;
    }
}

TEST(DriftReport, EdgeAtTheMinimumTimeFallsInTheLastBucket) {
    auto s = open_mem();
    add(s, {.event_time = std::numeric_limits<int64_t>::min()});
    auto r = drift::compute_report(s, {});
    ASSERT_EQ(r.trends.size(), 1u);
    EXPECT_EQ(edge_counts(r.trends[0]), (std::vector<uint64_t>{0, 0, 0, 1}));
    EXPECT_TRUE(r.section_errors.empty());
}

TEST(DriftTrends, SeriesInByteOrderOfTheTag) {
    // Bytes decide, not the alphabet: 'B' is 0x42 and 'a' is 0x61, so the capital comes first, and
    // "a" precedes "ab" as its prefix.
    auto t = drift::build_trends({row("b", kNow), row("B", kNow), row("ab", kNow), row("a", kNow)}, kNow, {});
    std::vector<std::string> tags;
    for (const auto& s : t.series) tags.push_back(s.task_tag);
    EXPECT_EQ(tags, (std::vector<std::string>{"B", "a", "ab", "b"}));
}

// Rows of one tag: `counts[u]` rows in bucket u, the first `positives[u]`
// positive and the rest negative, each with `confidence[u]`.
std::vector<store::TrendRow> buckets(const std::vector<int>& counts, const std::vector<int>& positives,
                                     const std::vector<double>& confidence, const std::string& tag = "ops") {
    std::vector<store::TrendRow> rows;
    const int64_t start = kNow - 28 * kDay;
    for (size_t u = 0; u < counts.size(); ++u) {
        for (int k = 0; k < counts[u]; ++k) {
            const auto p = k < positives[u] ? store::OutcomeSignal::Positive : store::OutcomeSignal::Negative;
            // 60 seconds past the bucket's start keeps each row clear of both boundaries. With two
            // counts only buckets 0 and 1 are filled, so one neighbouring pair is left to compare.
            rows.push_back(row(tag, start + static_cast<int64_t>(u) * 7 * kDay + 60, p, confidence[u]));
        }
    }
    return rows;
}

TEST(DriftTrends, Alerts) {
    struct Case {
        const char* name;
        std::vector<store::TrendRow> rows;
        std::vector<std::string> kinds;
        std::vector<double> magnitudes;
        std::vector<std::string> details;
    };
    // Five edges in each bucket are enough for a comparison and four are not, though 4 to 40 is a
    // tenfold rise. Five positives of 5, then 9 of 15, is 1.0 to 0.6, a shift of -0.4: the
    // magnitude keeps its sign, and the alert ranks after the 3.0 of the volume.
    const Case cases[] = {
        {"volume 5 -> 10",
         buckets({5, 10}, {5, 10}, {0.5, 0.5}),
         {"volume_spike"},
         {2.0},
         {"new-edge rate 5 → 10 per week"}},
        {"4 and 40: too few in one bucket", buckets({4, 40}, {0, 40}, {0.1, 0.9}), {}, {}, {}},
        {"share 0.2 -> 0.8",
         buckets({5, 5}, {1, 4}, {0.5, 0.5}),
         {"polarity_shift"},
         {0.6},
         {"positive share 20% → 80% week-over-week"}},
        {"equal magnitudes keep the raise order",
         buckets({5, 5}, {0, 5}, {0.0, 1.0}),
         {"polarity_shift", "confidence_shift"},
         {1.0, 1.0},
         {"positive share 0% → 100% week-over-week", "mean confidence 0.00 → 1.00 week-over-week"}},
        {"volume 3.0 before share -0.4",
         buckets({5, 15}, {5, 9}, {0.5, 0.5}),
         {"volume_spike", "polarity_shift"},
         {3.0, -0.4},
         {"new-edge rate 5 → 15 per week", "positive share 100% → 60% week-over-week"}},
    };
    for (const auto& c : cases) {
        auto t = drift::build_trends(c.rows, kNow, {});
        ASSERT_EQ(t.alerts.size(), c.kinds.size()) << c.name;
        for (size_t k = 0; k < c.kinds.size(); ++k) {
            EXPECT_EQ(t.alerts[k].kind, c.kinds[k]) << c.name;
            // 0.8 - 0.2 is not exactly 0.6 in binary, hence the tolerance.
            EXPECT_NEAR(t.alerts[k].magnitude, c.magnitudes[k], 1e-12) << c.name;
            EXPECT_EQ(t.alerts[k].detail, c.details[k]) << c.name;
            EXPECT_EQ(t.alerts[k].task_tag, "ops") << c.name;
        }
    }
}

TEST(DriftTrends, ThresholdsAtTheEdgeAndNotANumber) {
    const auto rows = buckets({5, 10}, {5, 10}, {0.5, 0.5});
    drift::DriftOptions nan_ratio;
    // Every ordered comparison with NaN is false, so no ratio reaches this threshold. The share
    // and the confidence are equal in both buckets, so the default thresholds stay quiet too.
    nan_ratio.volume_ratio = std::nan("");
    EXPECT_TRUE(drift::build_trends(rows, kNow, nan_ratio).alerts.empty());
    drift::DriftOptions negative;
    // The three alerts expected are volume 10 / 5 = 2.0, share 1.0 - 1.0 = 0 and confidence 0.5 -
    // 0.5 = 0; a change of 0 is above -1.0.
    negative.polarity_shift = -1.0;
    negative.confidence_shift = -1.0;
    // Every pair with enough edges qualifies; equal shares give magnitude 0.
    EXPECT_EQ(drift::build_trends(rows, kNow, negative).alerts.size(), 3u);
    // Neither bucket has a polarized edge: no polarity_shift, the others may.
    std::vector<store::TrendRow> neutral = rows;
    for (auto& r : neutral) r.polarity = store::OutcomeSignal::None;
    auto t = drift::build_trends(neutral, kNow, negative);
    for (const auto& a : t.alerts) EXPECT_NE(a.kind, "polarity_shift");
}

TEST(DriftReport, EmptyStore) {
    auto s = open_mem();
    auto r = drift::compute_report(s, {});
    EXPECT_EQ(r.window_days, 28u);
    EXPECT_EQ(r.edges_total, 0u);
    EXPECT_EQ(r.edges_valid, 0u);
    // With no edges the bias section is present and empty; it is absent when its detectors could
    // not run.
    ASSERT_TRUE(r.bias);
    EXPECT_TRUE(r.bias->polarity_skew.empty());
    EXPECT_TRUE(r.bias->low_variance.empty());
    EXPECT_FALSE(r.bias->confidence_drift);
    EXPECT_TRUE(r.trends.empty() && r.trend_alerts.empty() && r.propagation.empty() && r.self_reinforcement.empty());
    EXPECT_TRUE(r.section_errors.empty());
}

TEST(DriftReport, CountsTrendsAndZeroWindow) {
    auto s = open_mem();
    add(s, {.tag = "ops", .event_time = kNow});
    add(s, {.outcome = "crashed", .tag = std::nullopt, .event_time = kNow + kDay});  // newest, untagged
    add(s, {.outcome = "old", .event_time = kNow - 90 * kDay});                      // before the window
    add(s, {.outcome = "gone", .valid_to = kNow});
    auto r = drift::compute_report(s, {});
    EXPECT_EQ(r.edges_total, 4u);
    EXPECT_EQ(r.edges_valid, 3u);
    // Only "ops" gets a series, as the untagged edge belongs to none. The window starts at kNow +
    // 1 day - 28 days, so the edge at kNow is 27 days in, bucket 3, and the one of 90 days ago
    // drops out.
    ASSERT_EQ(r.trends.size(), 1u);
    // The window ends at the newest live edge, untagged or not.
    EXPECT_EQ(edge_counts(r.trends[0]), (std::vector<uint64_t>{0, 0, 0, 1}));
    EXPECT_EQ(r.trends[0].buckets[0].from, kNow + kDay - 28 * kDay);

    drift::DriftOptions zero;
    zero.window_days = 0;
    auto z = drift::compute_report(s, zero);
    EXPECT_TRUE(z.trends.empty());
    EXPECT_TRUE(z.section_errors.empty());
}

TEST(DriftReport, SelfReinforcement) {
    auto s = open_mem();
    for (int k = 0; k < 5; ++k) {
        add(s, {.outcome = "o" + std::to_string(k), .tag = "t", .discovered_by = k < 3 ? "user_feedback" : "x"});
    }
    // All four edges here are user_feedback, a share of 100%, yet no signal comes of them: four
    // are too few, while the five of "t" suffice at 60%.
    for (int k = 0; k < 4; ++k)
        add(s, {.outcome = "u" + std::to_string(k), .tag = "few", .discovered_by = "user_feedback"});
    for (int k = 0; k < 3; ++k) add(s, {.decision = "pin the version", .outcome = "build passed", .tag = std::nullopt});
    auto r = drift::compute_report(s, {});
    ASSERT_EQ(r.self_reinforcement.size(), 2u);
    EXPECT_EQ(r.self_reinforcement[0].kind, "low_variance");
    EXPECT_EQ(r.self_reinforcement[0].detail, "\"pin the version\" recorded 3× with unchanging positive outcome");
    EXPECT_EQ(r.self_reinforcement[1].kind, "user_feedback_share");
    EXPECT_EQ(r.self_reinforcement[1].detail, "[t] 3/5 edges self-confirmed (user_feedback 60%)");
}

TEST(DriftReport, PropagationKeepsTheTenMostFollowed) {
    auto s = open_mem();
    std::vector<int64_t> retired;
    for (int k = 0; k < 12; ++k) {
        retired.push_back(
            add(s, {.decision = "d" + std::to_string(k), .outcome = "r" + std::to_string(k), .valid_to = kNow}));
    }
    // Retired edge k gets k + 1 followers; edge 0's only follower is retired itself.
    for (int k = 0; k < 12; ++k) {
        for (int f = 0; f <= k; ++f) {
            EdgeRow follower{.decision = "f" + std::to_string(k),
                             .outcome = "fo" + std::to_string(k * 100 + f),
                             .influenced_by = "[" + std::to_string(retired[static_cast<size_t>(k)]) + "]"};
            if (k == 0) follower.valid_to = kNow;
            add(s, follower);
        }
    }
    // Neither text is a JSON array of ids; both edges are passed over without a section error.
    add(s, {.outcome = "not an array", .influenced_by = "{\"a\": 1}"});
    add(s, {.outcome = "broken json", .influenced_by = "[1,"});
    auto r = drift::compute_report(s, {});
    EXPECT_TRUE(r.section_errors.empty());
    // Edges 1 to 11 have 2 to 12 live followers, eleven candidates for ten places. Sorted by
    // follower count, edge 11 comes first, edge 2 with its 3 is tenth, and edge 1 falls off. Edge
    // 0 does not qualify, as a retired follower does not count.
    ASSERT_EQ(r.propagation.size(), 10u);
    EXPECT_EQ(r.propagation[0].edge_id, retired[11]);
    EXPECT_EQ(r.propagation[0].followers.size(), 12u);
    EXPECT_EQ(r.propagation[9].edge_id, retired[2]);
    EXPECT_EQ(r.propagation[0].decision_text, "d11");
    EXPECT_EQ(r.propagation[0].invalidated_at, kNow);
    EXPECT_EQ(r.propagation[0].followers[0].outcome_text, "fo1100");
    EXPECT_LT(r.propagation[0].followers[0].edge_id, r.propagation[0].followers[1].edge_id);
}

TEST(DriftReport, CitationsMatchTheStoreLookup) {
    auto s = open_mem();
    const int64_t gone = add(s, {.outcome = "gone", .valid_to = kNow});
    // For id 1 the three texts are [1, 1], [1.0] and ["1"]. Which of them cite the edge is left to
    // influenced_decisions: the report has to list the same followers in the same order.
    add(s, {.outcome = "twice", .influenced_by = "[" + std::to_string(gone) + ", " + std::to_string(gone) + "]"});
    add(s, {.outcome = "as float", .influenced_by = "[" + std::to_string(gone) + ".0]"});
    add(s, {.outcome = "as text", .influenced_by = "[\"" + std::to_string(gone) + "\"]"});
    auto r = drift::compute_report(s, {});
    ASSERT_EQ(r.propagation.size(), 1u);
    auto lookup = store::influenced_decisions(s, gone);
    ASSERT_TRUE(lookup.ok());
    ASSERT_EQ(r.propagation[0].followers.size(), lookup->size());
    for (size_t k = 0; k < lookup->size(); ++k) EXPECT_EQ(r.propagation[0].followers[k].edge_id, (*lookup)[k].edge_id);
}

TEST(DriftReport, FailingSectionsStayLocal) {
    struct Case {
        const char* name;
        const char* sql;
        std::vector<std::string> prefixes;
        bool bias_present;
    };
    const Case cases[] = {
        // A decision text stored as a blob: the low-variance detector cannot read it.
        {"bias", "UPDATE chunks SET text = X'00' WHERE id = 'repeat'", {"bias detectors: "}, false},
        // A confidence stored as text: only the trend rows read it strictly.
        {"trends", "UPDATE causal_edges SET confidence = 'high' WHERE task_tag = 'feedback'", {"trends: "}, true},
        // A retired decision stored as a blob: only its citation reads it.
        {"propagation", "UPDATE chunks SET text = X'00' WHERE id = 'retired'", {"propagation: "}, true},
    };
    for (const auto& c : cases) {
        // Each case gets a new store, since the damage done by its SQL stays in the rows.
        auto s = open_mem();
        for (int k = 0; k < 3; ++k)
            add(s, {.decision = "repeat", .outcome = "ok " + std::to_string(k), .tag = std::nullopt});
        for (int k = 0; k < 5; ++k) {
            add(s, {.outcome = "f" + std::to_string(k), .tag = "feedback", .discovered_by = "user_feedback"});
        }
        const int64_t gone = add(s, {.decision = "retired", .outcome = "x", .valid_to = kNow});
        add(s, {.outcome = "cites", .influenced_by = "[" + std::to_string(gone) + "]"});
        // SQLite lets a value keep its own storage class when it does not convert to the column's,
        // so the blob and the text 'high' are stored as written and fail only on reading.
        exec(s, c.sql);
        auto r = drift::compute_report(s, {});
        ASSERT_EQ(r.section_errors.size(), c.prefixes.size()) << c.name;
        for (size_t k = 0; k < c.prefixes.size(); ++k) {
            EXPECT_EQ(r.section_errors[k].rfind(c.prefixes[k], 0), 0u) << c.name << ": " << r.section_errors[k];
        }
        EXPECT_EQ(r.bias.has_value(), c.bias_present) << c.name;
        // The feedback signal comes whatever failed; low_variance only with the bias snapshot.
        ASSERT_FALSE(r.self_reinforcement.empty()) << c.name;
        EXPECT_EQ(r.self_reinforcement.back().kind, "user_feedback_share") << c.name;
        EXPECT_EQ(r.self_reinforcement.front().kind == "low_variance", c.bias_present) << c.name;
        EXPECT_EQ(r.edges_total, 10u) << c.name;
    }
}

// Trend and feedback rows from held live edges are the queries' rows, in
// their order: confidences whose sum depends on the order, outcomes judged
// by their words, untagged, retired and too old edges.
TEST(DriftHeldRows, EqualTheRowsReadAfresh) {
    auto s = open_mem();
    // Doubles near 1e17 lie 16 apart, so 0.1 + 1e17 - 1e17 gives 0 while 1e17 - 1e17 + 0.1 gives
    // 0.1.
    const double confidences[] = {0.1, 1e17, 0.7, -1e17, 0.2, 0.3};
    for (int k = 0; k < 24; ++k) {
        // The row k = 4 has the outcome "all tests passed" but a stored "negative", so both routes
        // must settle such a conflict alike. Ages run from 0 to 30 days in steps of 5, which puts
        // the oldest rows outside a 28-day window.
        add(s, {.outcome = k % 3 == 0 ? "deploy failed" : (k % 3 == 1 ? "all tests passed" : "o" + std::to_string(k)),
                .tag = k % 5 == 0 ? std::nullopt : std::optional<std::string>(k % 2 ? "ops" : "ci"),
                .event_time = kNow - (k % 7) * 5 * kDay,
                .confidence = confidences[k % 6],
                .polarity = k % 4 == 0 ? "negative" : nullptr,
                .discovered_by = k % 3 ? "user_feedback" : "llm_inferred",
                .valid_to = k == 7 ? std::optional<int64_t>(kNow) : std::nullopt});
    }
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    auto live = store::live_edges(pc->conn());
    ASSERT_TRUE(live.ok());
    auto text = [](const std::vector<store::TrendRow>& rows) {
        std::string out;
        for (const auto& r : rows) {
            // The bit pattern of the confidence is compared, not its printed form, so a difference
            // in the last bit shows. Joining the rows into one text compares their order too.
            out += fmt::format("{} {} {} {}\n", r.task_tag, r.event_time, std::bit_cast<uint64_t>(r.confidence),
                               static_cast<int>(r.polarity));
        }
        return out;
    };
    // Held rows can replace the query's only while the query returns its rows in id order, which
    // this checks for the database as it stands.
    EXPECT_TRUE(*store::trend_rows_in_id_order(pc->conn()));
    for (int64_t since : {kNow - 28 * kDay, kNow - 12 * kDay, std::numeric_limits<int64_t>::min()}) {
        auto read = store::live_tagged_edges_since(pc->conn(), since);
        ASSERT_TRUE(read.ok());
        EXPECT_FALSE(read->empty());
        EXPECT_EQ(text(store::trend_rows_of(*live, since)), text(*read)) << since;
    }
    auto feedback = store::live_feedback_counts(pc->conn());
    ASSERT_TRUE(feedback.ok());
    const auto held = store::feedback_counts_of(*live);
    ASSERT_EQ(held.size(), feedback->size());
    for (size_t k = 0; k < held.size(); ++k) {
        EXPECT_EQ(held[k].task_tag, (*feedback)[k].task_tag);
        EXPECT_EQ(held[k].live, (*feedback)[k].live);
        EXPECT_EQ(held[k].user_feedback, (*feedback)[k].user_feedback);
    }
    // Statistics could give the query another plan: no longer provably in id order.
    exec(s, "ANALYZE");
    EXPECT_FALSE(*store::trend_rows_in_id_order(pc->conn()));
}

// The report from the live edges a snapshot holds is the report read
// afresh: while nothing was committed, after the holder's own write that its
// patch follows, after someone else's write (the copy is dropped), and with
// a live edge whose chunk is gone (the copy is not every live edge).
TEST(DriftHeldRows, ReportEqualsTheReportReadAfresh) {
    auto s = open_mem();
    for (int k = 0; k < 30; ++k) {
        // Ids count from 1 in the fresh store, so k = 3 is edge 4, the retired one, and k = 5
        // cites it; this gives the propagation section something to compare.
        add(s, {.outcome = k % 2 ? "it failed again" : "o" + std::to_string(k),
                .tag = k % 3 ? "ops" : "ci",
                .event_time = kNow - (k % 6) * 4 * kDay,
                .confidence = 0.1 * (k % 9),
                .discovered_by = k % 4 ? "user_feedback" : "llm_inferred",
                .valid_to = k == 3 ? std::optional<int64_t>(kNow) : std::nullopt,
                .influenced_by = k == 5 ? std::optional<std::string>("[4]") : std::nullopt});
    }
    store::LiveEdgeSnapshot live(s);
    ASSERT_TRUE(live.edges().ok());
    // Compares a report built through the snapshot with one read from the store; held says whether
    // the snapshot should have a complete copy at that point. Either way the two rendered texts
    // must match.
    auto same_report = [&](bool held) {
        auto complete = live.complete_edges();
        ASSERT_TRUE(complete.ok());
        EXPECT_EQ(*complete != nullptr, held);
        auto from_live = drift::compute_report(live, {}, std::nullopt);
        auto afresh = drift::compute_report(s, {});
        // The reports are made one after the other, so their creation times may differ without
        // meaning anything.
        from_live.generated_at = afresh.generated_at = 0;
        EXPECT_FALSE(afresh.trends.empty());
        EXPECT_EQ(drift::render_report(from_live), drift::render_report(afresh));
    };
    same_report(true);

    // The holder's own write, followed by its patch.
    ASSERT_TRUE(live.keep_across(
                        [&] {
                            exec(s, "UPDATE causal_edges SET confidence = 0.95 WHERE id % 2 = 0 AND valid_to IS NULL");
                            exec(s, "UPDATE causal_edges SET valid_to = 1 WHERE id = 9");
                            return Status::Ok();
                        },
                        [](std::vector<store::CausalEdge>& rows) {
                            // Repeats both UPDATEs on the held rows. The copy has live edges only,
                            // so valid_to needs no check here, and the newly retired edge 9 has to
                            // leave. A change missed here could make the next comparison differ.
                            for (auto& e : rows) {
                                if (e.id % 2 == 0) e.confidence = 0.95;
                            }
                            store::drop_edge_rows(rows, std::vector<int64_t>{9});
                            return true;
                        })
                    .ok());
    same_report(true);

    // Written outside keep_across, so the snapshot has no patch for it. The edge is also the
    // newest, which moves the report's window by a day.
    add(s, {.outcome = "written by someone else", .tag = "ops", .event_time = kNow + kDay});
    same_report(false);

    ASSERT_TRUE(live.edges().ok());
    same_report(true);
    exec(s, fmt::format("PRAGMA foreign_keys=OFF; INSERT INTO causal_edges (from_id, to_id, relation, task_tag,"
                        " event_time, discovered_at) VALUES ('nowhere', 'it failed again', 'caused', 'ci', {0}, {0});"
                        " PRAGMA foreign_keys=ON",
                        kNow + 2 * kDay));
    // The load itself succeeds, but the copy lacks the edge without a decision chunk, so
    // complete_edges gives null.
    ASSERT_TRUE(live.edges().ok());
    same_report(false);
}

}  // namespace

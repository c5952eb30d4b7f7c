/*
 * Pins down the exact text of render_report and the JSON layout of report_json, using DriftReport
 * values built by hand, so no store is involved. The tests start from empty_report() and fill in
 * or remove the parts they care about. Text is mostly compared as a whole string, so a change of
 * wording, spacing or rounding in the renderer shows up here. The JSON test checks both the parsed
 * tree and the raw text, because key order and number spelling are part of the format.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "corelib/drift/render.h"
#include "corelib/drift/report_json.h"
#include "corelib/util/json.h"

namespace {

using namespace qv;

drift::DriftReport empty_report() {
    drift::DriftReport r;
    r.generated_at = 1'700'000'000;
    r.window_days = 28;
    // An engaged but empty snapshot means the audit ran and found nothing, which renders as "no
    // suspicious patterns". Leaving it unset would select the "unavailable" text that
    // BiasUnavailable checks.
    r.bias = drift::BiasSnapshot{};
    return r;
}

TEST(DriftRender, EmptyStore) {
    EXPECT_EQ(drift::render_report(empty_report()),
              "=== Drift Report (hardening §3.3) ===\n"
              "window: last 28 day(s); edges: 0 total / 0 valid\n"
              "\n① Bias audit snapshot (read-only, no flags stamped):\n"
              "  ✅ no suspicious patterns detected\n"
              "\n② Trend drift (week-over-week per task_tag):\n"
              "  ✅ no week-over-week shift beyond threshold\n"
              "\n③ Error propagation (invalidated memory → still-valid influenced decisions):\n"
              "  ✅ no invalidated edge has live followers\n"
              "\n④ Self-reinforcement signals:\n"
              "  ✅ no self-reinforcement signal\n");
}

// Puts at least one entry in each section, with values picked to reach the rounding, cutting and
// limiting rules of the renderer.
TEST(DriftRender, EverySection) {
    drift::DriftReport r = empty_report();
    r.window_days = 14;
    r.edges_total = 30;
    r.edges_valid = 27;
    // 8/9 is 0.888..., printed as 89%; the trailing false selects the word "negative" in the
    // expected line.
    r.bias->polarity_skew.push_back({"ci", 9, 8.0 / 9.0, false});
    r.bias->low_variance.push_back({"pin the version", 4, true});
    r.bias->confidence_drift = "recent 20 mean confidence 0.80 vs historical 0.50 (delta +0.30)";
    // The leading 0 to 3 of the buckets does not appear in the text. The other three values do:
    // {2, 12, 1.0, 0.875} becomes "12e/100%+/c0.88", and a missing ratio prints as a dash instead
    // of a percentage.
    r.trends.push_back(
        {"ci", {{0, 6, 0.5, 0.5}, {1, 0, std::nullopt, 0.0}, {2, 12, 1.0, 0.875}, {3, 5, std::nullopt, 0.6}}});
    // The magnitude is printed with a sign and two decimals, so the floating-point residue
    // disappears and the text reads +0.60.
    r.trend_alerts.push_back({"ci", "polarity_shift", "positive share 20% → 80% week-over-week", 0.6000000000000001});
    r.trend_alerts.push_back({"ci", "confidence_shift", "mean confidence 0.90 → 0.60 week-over-week", -0.3});
    const std::string long_text(80, 'x');
    // The cut at 60 counts characters, not bytes: "ü" takes two bytes in UTF-8, yet the expected
    // text keeps it plus 59 y's. A cut by bytes would keep one y fewer.
    drift::PropagationItem item{7, long_text, "ü" + std::string(70, 'y'), 1'700'000'000, {}};
    // Seven followers exceed the listing limit: the header still says 7, but just #100 to #104 are
    // printed.
    for (int k = 0; k < 7; ++k) item.followers.push_back({100 + k, "follow " + std::to_string(k), "out"});
    r.propagation.push_back(item);
    r.self_reinforcement.push_back({"user_feedback_share", "[ci] 3/5 edges self-confirmed (user_feedback 60%)"});
    // The "section errors" block appears because this list is non-empty; EmptyStore shows that it
    // is left out otherwise.
    r.section_errors.push_back("reinforcement: database is locked");
    const std::string cut60(60, 'x');
    const std::string out60 = "ü" + std::string(59, 'y');
    EXPECT_EQ(drift::render_report(r),
              "=== Drift Report (hardening §3.3) ===\n"
              "window: last 14 day(s); edges: 30 total / 27 valid\n"
              "\n① Bias audit snapshot (read-only, no flags stamped):\n"
              "  ⚠️ polarity skew [ci]: 89% negative over 9 polarized edge(s)\n"
              "  ⚠️ low variance: \"pin the version\" repeated 4× with unchanging outcome\n"
              "  ⚠️ confidence drift: recent 20 mean confidence 0.80 vs historical 0.50 (delta +0.30)\n"
              "\n② Trend drift (week-over-week per task_tag):\n"
              "  ⚠️ [ci] polarity_shift: positive share 20% → 80% week-over-week (magnitude +0.60)\n"
              "  ⚠️ [ci] confidence_shift: mean confidence 0.90 → 0.60 week-over-week (magnitude -0.30)\n"
              "  [ci] 6e/50%+/c0.50 → 0e/—/c0.00 → 12e/100%+/c0.88 → 5e/—/c0.60\n"
              "\n③ Error propagation (invalidated memory → still-valid influenced decisions):\n"
              "  ⚠️ #7 \"" +
                  cut60 + "\" → \"" + out60 +
                  "\" invalidated, yet 7 valid follower(s) cite it:\n"
                  "     #100 \"follow 0\" → \"out\" — consider reviewing\n"
                  "     #101 \"follow 1\" → \"out\" — consider reviewing\n"
                  "     #102 \"follow 2\" → \"out\" — consider reviewing\n"
                  "     #103 \"follow 3\" → \"out\" — consider reviewing\n"
                  "     #104 \"follow 4\" → \"out\" — consider reviewing\n"
                  "\n④ Self-reinforcement signals:\n"
                  "  ⚠️ [user_feedback_share] [ci] 3/5 edges self-confirmed (user_feedback 60%)\n"
                  "\nsection errors (best-effort):\n"
                  "  ❗ reinforcement: database is locked\n");
}

TEST(DriftRender, BiasUnavailable) {
    drift::DriftReport r = empty_report();
    r.bias.reset();
    r.section_errors = {"bias detectors: no such table: chunks"};
    const std::string text = drift::render_report(r);
    // The searched text runs from the end of one heading to the start of the next, which proves
    // that the placeholder is the whole body of the section.
    EXPECT_NE(text.find("stamped):\n  (unavailable — see section errors)\n\n② Trend drift"), std::string::npos);
    EXPECT_NE(text.find("\nsection errors (best-effort):\n  ❗ bias detectors: no such table: chunks\n"),
              std::string::npos);
}

TEST(DriftJson, KeysOrderNullsAndFullTexts) {
    drift::DriftReport r = empty_report();
    r.bias.reset();
    // JSON has no infinity, so the second bucket's confidence must come out as null, just like the
    // missing ratio in the first.
    r.trends.push_back({"ci", {{10, 0, std::nullopt, 0.0}, {20, 2, 0.5, std::numeric_limits<double>::infinity()}}});
    r.trend_alerts.push_back({"ci", "volume_spike", "new-edge rate 5 → 10 per week", 2.0});
    r.propagation.push_back({7, std::string(80, 'x'), "o", 99, {{8, "d", "e"}}});
    const std::string text = json::dump_pretty(drift::report_json(r));
    // An ordered parse keeps the keys as written, so they can be compared as a sequence.
    auto j = json::parse_ordered(text);
    ASSERT_TRUE(j.ok());
    std::vector<std::string> keys;
    for (const auto& [k, v] : j->items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"generated_at", "window_days", "edges_total", "edges_valid", "bias", "trends",
                                        "trend_alerts", "propagation", "self_reinforcement", "section_errors"}));
    EXPECT_TRUE((*j)["bias"].is_null());
    const auto& b0 = (*j)["trends"][0]["buckets"][0];
    EXPECT_TRUE(b0["pos_ratio"].is_null());
    // A zero confidence must stay a float, written 0.0 and not 0.
    EXPECT_TRUE(b0["avg_confidence"].is_number_float());
    EXPECT_TRUE((*j)["trends"][0]["buckets"][1]["avg_confidence"].is_null());
    // All 80 characters survive here; the cut to 60 belongs to the text renderer alone.
    EXPECT_EQ((*j)["propagation"][0]["decision_text"].get<std::string>().size(), 80u);
    // A follower is written as a compact three-element array, not as an object with keys.
    EXPECT_EQ((*j)["propagation"][0]["followers"][0], json::OJson::parse(R"([8, "d", "e"])"));
    EXPECT_NE(text.find("\"avg_confidence\": 0.0\n"), std::string::npos);
    EXPECT_NE(text.find("\"magnitude\": 2.0\n"), std::string::npos);
    EXPECT_NE(text.find("\"self_reinforcement\": [],\n  \"section_errors\": []\n}"), std::string::npos);

    // An empty snapshot gives an object with empty lists, so readers can tell "nothing found" from
    // the null of a snapshot that is absent.
    r.bias = drift::BiasSnapshot{};
    auto with_bias = drift::report_json(r)["bias"];
    EXPECT_EQ(with_bias.dump(), R"({"polarity_skew":[],"low_variance":[],"confidence_drift":null})");
}

}  // namespace

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "cli/commands/sleep_report.h"

namespace {

using namespace qv;
using consolidate::ConsolidationReport;

std::string print(const ConsolidationReport& r, std::optional<std::filesystem::path> copy = std::nullopt) {
    std::ostringstream out;
    cli::commands::print_sleep_report(r, "/data/q.db", copy, out);
    return out.str();
}

// The lines of `text` from the one starting with `first` up to (without) the
// one starting with `end`.
std::string section(const std::string& text, const std::string& first, const std::string& end) {
    const size_t a = text.find(first);
    const size_t b = text.find(end, a == std::string::npos ? 0 : a);
    if (a == std::string::npos) return "<missing>";
    return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

TEST(CliSleepReport, TwelveReplayEntriesListTen) {
    ConsolidationReport r;
    for (int k = 0; k < 12; ++k) {
        r.replay_top.push_back({fmt::format("{} decision {}", std::string(70, 'x'), k),
                                k == 0 ? std::vector<std::string>{"base confidence 0.90", "outcome failed (+0.5)"}
                                       : std::vector<std::string>{},
                                100 + k, 1.4 - 0.01 * k});
    }
    r.replay_protected = 7;
    const std::string text = print(r);
    EXPECT_EQ(section(text, "① Reactivation", "\n①.7"),
              fmt::format("① Reactivation (replay priority, top 10):\n"
                          "  1. [edge 100] score 1.40 — {0}\n"
                          "     (base confidence 0.90, outcome failed (+0.5))\n"
                          "  2. [edge 101] score 1.39 — {0}\n"
                          "     ()\n",
                          std::string(60, 'x')) +
                  section(text, "  3. [edge 102]", "  → ") +
                  "  → 7 edge(s) replay-protected & marked (half decay, lenient GC)\n");
    EXPECT_NE(text.find("  10. [edge 109] score 1.31"), std::string::npos);
    EXPECT_EQ(text.find("[edge 110]"), std::string::npos);
}

TEST(CliSleepReport, CountsDeferredGcDryRunAndTheCopy) {
    ConsolidationReport r;
    r.dry_run = true;
    r.recent_diversity = 0.675;
    r.merged = 2;
    r.mining = {.similar_to = 1,
                .repeated = 2,
                .contradicts = 3,
                .refines = 4,
                .skipped_self = 5,
                .skipped_short = 6,
                .capped = 7,
                .confounded = 8,
                .simpson = 9};
    r.decayed = 10;
    r.access_boosted = 11;
    r.gc_invalidated = 12;
    r.gc_deferred = 13;
    r.facts_decayed = 14;
    r.facts_gc = 15;
    const std::string text = print(r, std::filesystem::path("/data/q.consolidated-x"));
    EXPECT_TRUE(
        text.starts_with("=== Sleep Consolidation Report (DRY RUN) ===\nDB: /data/q.db (recent diversity "
                         "0.68)\nConsolidated store (original untouched): /data/q.consolidated-x\n\n"))
        << text;
    EXPECT_EQ(section(text, "\n② Generalization", "\n④"),
              "\n② Generalization:\n"
              "  redundant edges merged: 2\n"
              "  patterns mined: similar_to=1 repeated=2 contradicts=3 refines=4\n"
              "  pruned: trivial/self=5 too-short=6 capped=7\n"
              "\n③ Downscaling:\n"
              "  decayed:        10\n"
              "  access-boosted: 11\n"
              "  GC invalidated: 12\n"
              "  GC deferred (bounded-forgetting budget, retry next cycle): 13\n"
              "  facts decayed:  14 (GC'd: 15)\n");
    EXPECT_TRUE(text.ends_with("  ✅ no suspicious patterns detected\n\n(dry run — no changes were written)\n")) << text;
}

TEST(CliSleepReport, BiasFindings) {
    ConsolidationReport r;
    r.polarity_skews.push_back(
        {.task_tag = "ci", .polarized = 10, .dominant_ratio = 0.85, .dominant_positive = false});  // 8.5 rounds to 9
    r.polarity_skews.push_back({.task_tag = "api",
                                .polarized = 8,
                                .dominant_ratio = 0.9375,
                                .dominant_positive = true});  // 7.5 rounds to 8; 93.75 to the even 94
    r.low_variance.push_back({.decision_text = "short text", .repetitions = 3, .polarity = true});
    r.low_variance.push_back({.decision_text = std::string(45, 'y'), .repetitions = 4, .polarity = false});
    r.confidence_drift =
        consolidate::ConfidenceDrift{.window = 20, .recent_mean = 0.6, .historical_mean = 0.75, .delta = -0.15};
    r.flagged = 17;
    const std::string text = print(r);
    EXPECT_EQ(section(text, "\n⑤.1", "\n(dry run"),
              "\n⑤.1 Bias audit (statistical self-consistency):\n"
              "  ⚠️ polarity skew [ci]: 9/10 outcomes negative (85%) — tag may be one-sided\n"
              "  ⚠️ polarity skew [api]: 8/8 outcomes positive (94%) — tag may be one-sided\n"
              "  ⚠️ zero-variance repeat: \"short text…\" ×3 (always success) — self-reinforcement suspect\n"
              "  ⚠️ zero-variance repeat: \"" +
                  std::string(40, 'y') +
                  "…\" ×4 (always failure) — self-reinforcement suspect\n"
                  "  ⚠️ confidence drift: recent 20 edges mean 0.60 vs historical 0.75 (Δ -0.15)\n"
                  "  → 17 edge(s) flagged for human review (bias_flag; see `status`)\n");
    r.confidence_drift->delta = 0.2;
    EXPECT_NE(print(r).find("(Δ +0.20)"), std::string::npos);
    EXPECT_NE(print(r).find("⑤ Q-value reinforcement (Bellman): 0 chunk(s) updated\n\n⑤.1"), std::string::npos);
}

}  // namespace

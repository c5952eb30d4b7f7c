/*
 * Exercises three consolidation steps on in-memory stores: marking protected edges as accessed,
 * linking similar decisions across tasks, and flagging one-sided or unvarying outcomes. The
 * transfer tests first write decisions, then meta edges between them, and `rem_transfer` compares
 * pairs of those meta edges to write new `similar_to` links. The bias tests write causal edges and
 * read the findings from a report, and from the `bias_flag` column after a real run. Dry runs come
 * before real ones on the same store, since they must leave it unchanged. The last test holds
 * three ways of computing the bias findings against each other.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corelib/consolidate/bias.h"
#include "corelib/consolidate/rem.h"
#include "corelib/store/analysis_queries.h"
#include "corelib/store/consolidation.h"
#include "corelib/store/live_edge_snapshot.h"
#include "corelib/store/meta_edges.h"
#include "tests/cpp/consolidate_util.h"
#include "tests/cpp/store_rows_util.h"

namespace {

using namespace qv;
using namespace qv::testing_consolidate;
using consolidate::ConsolidationConfig;
using consolidate::ConsolidationReport;
using consolidate::stages::MetaSnapshot;
using testing_rows::open_mem;
using testing_rows::scalar;
using testing_rows::text_of;
using Tag = std::optional<std::string>;

constexpr int64_t kNow = 1'800'000'000;
// Decisions made by the helper below share this text and differ in their last word only, so their
// wording is nearly the same while ids and tags vary.
constexpr const char* kBase = "tune cache eviction policy for hot keys under load ";

void decision(const store::CausalStore& s, const std::string& id, const std::string& word, Tag tag) {
    add_edge(s, {.decision = kBase + word, .tag = std::move(tag), .from_id = id});
}

// The assertion returns from this helper only; a failed insert is reported, but the calling test
// carries on.
void meta(const store::CausalStore& s, const std::string& from, const std::string& to, double confidence,
          const char* relation = "repeated") {
    ASSERT_TRUE(store::upsert_meta_edge(s, from, to, relation, "p", confidence, {}, {}, {}).ok());
}

// The number of transfers found, which a dry run also reports. An error gives 0 after the failure
// is recorded, so a test that expects 0 still fails on it. The default empty snapshot makes every
// meta edge count as changed.
uint64_t transfer(const store::CausalStore& s, bool dry_run = false, const MetaSnapshot& snapshot = {},
                  const ConsolidationConfig& config = ConsolidationConfig::sleep(false)) {
    auto got = consolidate::stages::rem_transfer(s, config, dry_run, snapshot);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() ? *got : 0;
}

// The bias stage over `s`; with `held`, from the live edges read just before.
Result<uint64_t> flag(const store::CausalStore& s, bool dry_run, ConsolidationReport& report, bool held = false) {
    store::LiveEdgeSnapshot live(s);
    if (held) {
        // Reads the edges into `live` before the stage gets it, so the stage starts with rows
        // already held; without this call it starts with none.
        EXPECT_TRUE(live.edges().ok());
    }
    return consolidate::stages::flag_bias(live, ConsolidationConfig::sleep(false), dry_run, report);
}

// The skew and low-variance findings, every field in order.
std::string findings_text(const ConsolidationReport& r) {
    // Comparing one string checks values, order and edge ids at once. The ratios print with enough
    // digits to tell any two different doubles apart.
    std::string out;
    for (const auto& k : r.polarity_skews) {
        out += fmt::format("skew {} {} {} {} [{}]\n", k.task_tag, k.polarized, k.dominant_ratio, k.dominant_positive,
                           fmt::join(k.edge_ids, ","));
    }
    for (const auto& g : r.low_variance) {
        out +=
            fmt::format("low {} {} {} [{}]\n", g.decision_text, g.repetitions, g.polarity, fmt::join(g.edge_ids, ","));
    }
    return out;
}

int64_t transfers_written(const store::CausalStore& s) {
    return scalar(s, "SELECT COUNT(*) FROM meta_causal_edges WHERE pattern LIKE 'cross-domain transfer:%'");
}

// A retired edge may still be in the protected set, but only the live one gets the new access
// time. The dry run returns 0 here, not the number it would have marked.
TEST(ConsolidateRem, ReactivationMarksLiveProtectedEdgesOnly) {
    auto s = open_mem();
    const int64_t live = add_edge(s, {.decision = "a"});
    const int64_t retired = add_edge(s, {.decision = "b", .valid_to = 5});
    const consolidate::stages::ProtectedSet ids{live, retired};
    EXPECT_EQ(*consolidate::stages::mark_reactivated(s, ids, true, kNow), 0u);
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM causal_edges WHERE last_accessed_at IS NOT NULL"), 0);
    EXPECT_EQ(*consolidate::stages::mark_reactivated(s, ids, false, kNow), 1u);
    EXPECT_EQ(scalar(s, "SELECT last_accessed_at FROM causal_edges WHERE id = " + std::to_string(live)), kNow);
    EXPECT_EQ(text_of(s, "SELECT last_accessed_at FROM causal_edges WHERE id = " + std::to_string(retired)), "<null>");
}

// Both a1 meta edges pair up with b1's, and both pairs would link a1 to b1. Only one link may come
// out, in the dry run as well as in the real one.
TEST(ConsolidateRem, SeveralMetaEdgesOfTwoDecisionsGiveOneTransfer) {
    auto s = open_mem();
    decision(s, "a1", "alpha", "build");
    decision(s, "a2", "beta", "build");
    decision(s, "a3", "gamma", "build");
    decision(s, "b1", "delta", "deploy");
    decision(s, "b2", "epsilon", "deploy");
    meta(s, "a1", "a2", 0.9);
    meta(s, "a1", "a3", 0.8);
    meta(s, "b1", "b2", 0.7);
    EXPECT_EQ(transfer(s, true), 1u);
    EXPECT_EQ(transfers_written(s), 0);
    EXPECT_EQ(transfer(s), 1u);
    EXPECT_EQ(transfers_written(s), 1);
    // The lone 1 in the expected text is the `IS NULL` test on `strata_count`: a transfer leaves
    // that column empty. Both decision texts are quoted whole in the pattern.
    EXPECT_EQ(text_of(s,
                      "SELECT from_id || ' ' || to_id || ' ' || relation || ' ' || (strata_count IS NULL) || ' ' || "
                      "pattern FROM meta_causal_edges WHERE pattern LIKE 'cross%'"),
              fmt::format("a1 b1 similar_to 1 cross-domain transfer: \"{}alpha\" ↔ \"{}delta\" (相似模式跨任务迁移)",
                          kBase, kBase));
    // Linked now (similar_to, either way): no second transfer.
    EXPECT_EQ(transfer(s), 0u);
}

// A transfer needs tags on both sides with none in common, and no `similar_to` link between the
// two decisions yet. The rows change one condition at a time, starting from the one that passes.
TEST(ConsolidateRem, PairsPassedOver) {
    struct Case {
        const char* name;
        Tag tag_a;
        Tag tag_b;
        const char* linked;  // a similar_to edge already joining the decisions, or null
        uint64_t transfers;
    } cases[] = {
        {"disjoint tags", "build", "deploy", nullptr, 1},
        {"a shared tag", "build", "build", nullptr, 0},
        {"no tag on one side", "build", std::nullopt, nullptr, 0},
        {"linked a to b", "build", "deploy", "ab", 0},
        {"linked b to a", "build", "deploy", "ba", 0},
    };
    for (const auto& c : cases) {
        auto s = open_mem();
        decision(s, "a1", "alpha", c.tag_a);
        decision(s, "a2", "beta", c.tag_a);
        decision(s, "b1", "delta", c.tag_b);
        decision(s, "b2", "epsilon", c.tag_b);
        meta(s, "a1", "a2", 0.9);
        meta(s, "b1", "b2", 0.8);
        if (c.linked) {
            const bool ab = std::string(c.linked) == "ab";
            // Even a link of confidence 0.1 blocks the pair: its existence matters here, not its
            // strength.
            meta(s, ab ? "a1" : "b1", ab ? "b1" : "a1", 0.1, "similar_to");
        }
        EXPECT_EQ(transfer(s), c.transfers) << c.name;
    }
    // With a single meta edge there is nothing to pair it with.
    auto one = open_mem();
    decision(one, "a1", "alpha", "build");
    decision(one, "a2", "beta", "build");
    meta(one, "a1", "a2", 0.9);
    EXPECT_EQ(transfer(one), 0u);
}

// One decision may take part in at most five transfers of a run. "a" could be linked to all eight
// b decisions, while the b and c decisions share one tag and so give no pairs among themselves.
TEST(ConsolidateRem, PerDecisionLimitAndFreshness) {
    auto s = open_mem();
    decision(s, "a", "alpha", "ta");
    decision(s, "a2", "beta", "ta");
    meta(s, "a", "a2", 0.95);
    for (int k = 1; k <= 8; ++k) {
        decision(s, fmt::format("b{}", k), fmt::format("w{}", k), "tb");
        decision(s, fmt::format("c{}", k), "beta", "tb");
        meta(s, fmt::format("b{}", k), fmt::format("c{}", k), 0.5);
    }
    // Taken after all meta edges are written, so that none of them looks changed. The next two
    // calls write nothing, which leaves the last one the same eight possible partners.
    auto snapshot = store::live_meta_edge_times(s);
    ASSERT_TRUE(snapshot.ok());
    // Nothing changed since the snapshot: a real run starts no pair.
    EXPECT_EQ(transfer(s, false, *snapshot), 0u);
    // A dry run treats every meta edge as fresh.
    EXPECT_EQ(transfer(s, true, *snapshot), 5u);
    // A real run with an empty snapshot does too; "a" takes part in five.
    EXPECT_EQ(transfer(s), 5u);
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM meta_causal_edges WHERE from_id = 'a' AND pattern LIKE 'cross%'"), 5);
}

// Nine of ten "ci" outcomes are failures, so the tag is skewed to the negative side. The three
// repeated decisions have different outcome texts but one polarity. The four "few" edges all fail
// too, yet are too few to be reported.
TEST(ConsolidateBias, FlagsSkewedTagsAndUnvaryingRepeats) {
    auto s = open_mem();
    std::vector<int64_t> ci;
    for (int k = 0; k < 10; ++k) {
        ci.push_back(add_edge(
            s, {.decision = fmt::format("ci step {}", k), .outcome = k < 9 ? "build failed" : "all ok", .tag = "ci"}));
    }
    // Longer than the 40 characters of decision text that a low-variance flag carries, so the cut
    // is tested as well.
    const std::string fifty = "always rebuild the whole monorepo before each tiny";
    ASSERT_EQ(fifty.size(), 50u);
    for (int k = 0; k < 3; ++k) add_edge(s, {.decision = fifty, .outcome = fmt::format("tests passed {}", k)});
    for (int k = 0; k < 4; ++k)
        add_edge(s, {.decision = fmt::format("too few {}", k), .outcome = "it failed", .tag = "few"});

    ConsolidationReport dry, dry_held;
    EXPECT_EQ(*flag(s, true, dry), 0u);
    EXPECT_EQ(*flag(s, true, dry_held, true), 0u);
    EXPECT_EQ(findings_text(dry_held), findings_text(dry));
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM causal_edges WHERE bias_flag IS NOT NULL"), 0);
    ASSERT_EQ(dry.polarity_skews.size(), 1u);
    EXPECT_EQ(dry.polarity_skews[0].task_tag, "ci");
    EXPECT_FALSE(dry.polarity_skews[0].dominant_positive);
    ASSERT_EQ(dry.low_variance.size(), 1u);
    EXPECT_FALSE(dry.confidence_drift.has_value());

    ConsolidationReport real;
    // Ten "ci" edges and three repeats. The one successful "ci" edge is flagged with the rest,
    // because the flag goes to the whole tag and not just to the dominant side.
    EXPECT_EQ(*flag(s, false, real), 13u);
    EXPECT_EQ(real.flagged, 13u);
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM causal_edges WHERE bias_flag = 'polarity_skew:ci'"), 10);
    EXPECT_EQ(
        scalar(s, "SELECT COUNT(*) FROM causal_edges WHERE bias_flag = 'low_variance:" + fifty.substr(0, 40) + "'"), 3);
}

// The newest 20 edges are compared with the older ones, not with all: 0.8 - 0.6 is 0.2, while the
// mean of all 25 is 0.76 and would give 0.04. Drift is only reported and flags no edge.
TEST(ConsolidateBias, ConfidenceDriftOfTheNewestEdges) {
    auto s = open_mem();
    for (int k = 0; k < 5; ++k) add_edge(s, {.decision = fmt::format("old {}", k), .confidence = 0.6});
    for (int k = 0; k < 20; ++k) add_edge(s, {.decision = fmt::format("new {}", k), .confidence = 0.8});
    ConsolidationReport r;
    ASSERT_TRUE(flag(s, false, r).ok());
    ASSERT_TRUE(r.confidence_drift.has_value());
    EXPECT_EQ(r.confidence_drift->window, 20u);
    EXPECT_NEAR(r.confidence_drift->delta, 0.2, 1e-12);
    EXPECT_EQ(r.flagged, 0u);
}

// The findings from held rows and from the one pass are the detector joins'
// own, ties in the order the joins meet them (from held rows only while every
// live tagged edge has its decision chunk).
TEST(ConsolidateBias, HeldRowsAndOnePassGiveTheJoinsFindings) {
    auto s = open_mem();
    // Tags and repeated decisions interleaved, with equal ratios and counts.
    for (int k = 0; k < 24; ++k) {
        // The multiplier makes neighbouring edges fall under different tags (t0, t2, t4, t1, t3),
        // so an implementation that groups or sorts its rows differently shows up in the order of
        // ties.
        const std::string tag = fmt::format("t{}", (k * 7) % 5);
        const char* outcome = k % 3 == 0 ? "deploy failed" : (k % 3 == 1 ? "all ok" : "nothing to report");
        add_edge(s, {.decision = fmt::format("decide {}", k % 4),
                     .outcome = outcome,
                     .tag = tag,
                     .from_id = fmt::format("d{}", k % 4),
                     .polarity = k % 5 == 0 ? std::optional<std::string>("negative") : std::nullopt});
        add_edge(s, {.decision = fmt::format("repeat {}", k % 3), .outcome = "tests passed", .tag = tag});
    }
    // Would change the figures of t1 if any of the three ways counted retired edges.
    add_edge(s, {.decision = "retired", .outcome = "it failed", .tag = "t1", .valid_to = 5});
    auto sql_findings = [&] {
        ConsolidationReport r;
        // The thresholds are set very low here and are the same in all three lambdas, so that many
        // findings and ties come out.
        r.polarity_skews = *store::live_tagged_outcomes(s, 1, 0.5);
        r.low_variance = *store::live_edge_polarities(s, 2);
        return findings_text(r);
    };
    auto held_findings = [&] {
        auto pc = s.conn();
        auto rows = store::live_edges(pc->conn());
        EXPECT_TRUE(rows.ok());
        auto found = store::detect_bias(*rows, 1, 0.5, 2);
        ConsolidationReport r;
        r.polarity_skews = std::move(found.polarity_skews);
        r.low_variance = std::move(found.low_variance);
        return findings_text(r);
    };
    auto one_pass_findings = [&] {
        auto found = store::live_bias_detections(s, 1, 0.5, 2);
        EXPECT_TRUE(found.ok());
        ConsolidationReport r;
        r.polarity_skews = std::move(found->polarity_skews);
        r.low_variance = std::move(found->low_variance);
        return findings_text(r);
    };
    EXPECT_TRUE(*store::live_tagged_edges_have_decisions(s));
    // Two empty results would also be equal, so the reference must contain something before the
    // comparisons mean anything.
    ASSERT_NE(sql_findings(), "");
    EXPECT_EQ(held_findings(), sql_findings());
    EXPECT_EQ(one_pass_findings(), sql_findings());

    // A live tagged edge whose decision chunk is gone: only the join sees it.
    auto pc = s.conn();
    ASSERT_TRUE(
        pc->conn().exec("PRAGMA foreign_keys=OFF; DELETE FROM chunks WHERE id = 'd1'; PRAGMA foreign_keys=ON").ok());
    EXPECT_FALSE(*store::live_tagged_edges_have_decisions(s));
    // The held rows still count the edges of d1, which the join now drops. The single pass follows
    // the join in this case too.
    EXPECT_NE(held_findings(), sql_findings());
    EXPECT_EQ(one_pass_findings(), sql_findings());
}

}  // namespace

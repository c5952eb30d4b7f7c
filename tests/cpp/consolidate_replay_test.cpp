/*
 * Checks how edges are scored for replay, which reasons are listed for a score, and which edges
 * end up protected. `score` runs the stage on a small in-memory store and collects its three
 * results: the report with the best edges, the set of protected ids and the progress text. A score
 * is the edge's confidence plus fixed bonuses for failure, contradiction, recent access and user
 * feedback. The report stops at twenty edges, while the protected set does not. That set has the
 * type which the decay stage takes as input.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "corelib/consolidate/replay.h"
#include "tests/cpp/consolidate_util.h"
#include "tests/cpp/store_rows_util.h"

namespace {

using namespace qv;
using namespace qv::testing_consolidate;
using consolidate::ConsolidationConfig;
using consolidate::ConsolidationReport;
using consolidate::stages::ProtectedSet;
using Reasons = std::vector<std::string>;

constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;

struct Scored {
    ConsolidationReport report;
    ProtectedSet protected_ids;
    std::string progress;
};

// On an error the protected set stays empty and the failure is recorded, so the calling test still
// runs to its end.
Scored score(const store::CausalStore& s) {
    Scored out;
    std::ostringstream progress;
    auto got = consolidate::stages::replay_scores(s, ConsolidationConfig::sleep(false), kNow, out.report, progress);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    if (got.ok()) out.protected_ids = *got;
    out.progress = progress.str();
    return out;
}

// Looks only at the reported top edges and gives null for others, so the tests that use it keep
// fewer than twenty edges. The pointer leads into `r` and is valid only as long as that report.
const consolidate::ReplayScore* find(const ConsolidationReport& r, int64_t id) {
    for (const auto& s : r.replay_top) {
        if (s.edge_id == id) return &s;
    }
    return nullptr;
}

// An empty store is not an error: the stage still writes its progress line, with a count of 0.
TEST(ConsolidateReplay, EmptyStoreScoresNothing) {
    auto s = testing_rows::open_mem();
    const Scored got = score(s);
    EXPECT_EQ(got.progress, "[consolidate] stage 1 done (0 edges scored)\n");
    EXPECT_TRUE(got.report.replay_top.empty());
    EXPECT_TRUE(got.protected_ids.empty());
}

// A contradiction takes two alike decisions of which one failed and the other did not. Both sides
// get the 0.2, but only the failed one reaches protection: 0.5 + 0.5 + 0.2 is 1.2, against 0.7 for
// the other.
TEST(ConsolidateReplay, IdenticalDecisionsWithOppositeOutcomesContradictEachOther) {
    auto s = testing_rows::open_mem();
    const int64_t failed = add_edge(s, {.decision = "use redis cache for sessions", .outcome = "deploy failed"});
    const int64_t passed = add_edge(s, {.decision = "use redis cache for sessions", .outcome = "deploy succeeded"});
    // Alike but both failed, or both neutral: no contradiction.
    const int64_t f1 = add_edge(s, {.decision = "pin numpy version", .outcome = "import error"});
    const int64_t f2 = add_edge(s, {.decision = "pin numpy version", .outcome = "build crash"});
    const int64_t n1 = add_edge(s, {.decision = "bump the linter", .outcome = "quiet"});
    const int64_t n2 = add_edge(s, {.decision = "bump the linter", .outcome = "calm"});
    // No tokens at all: never a candidate.
    const int64_t empty = add_edge(s, {.decision = "the a of", .outcome = "failed"});

    const Scored got = score(s);
    EXPECT_EQ(got.progress, "[consolidate] stage 1 done (7 edges scored)\n");
    EXPECT_EQ(find(got.report, failed)->reasons,
              (Reasons{"base confidence 0.50", "outcome failed (+0.5)", "contradicted elsewhere (+0.2)",
                       "replay-protected (half decay, lenient GC)"}));
    EXPECT_DOUBLE_EQ(find(got.report, failed)->score, 1.2);
    EXPECT_EQ(find(got.report, passed)->reasons, (Reasons{"base confidence 0.50", "contradicted elsewhere (+0.2)"}));
    EXPECT_EQ(find(got.report, passed)->text, "use redis cache for sessions");
    // A failure without a contradiction scores 0.5 + 0.5 = 1.0, which is already enough for
    // protection. The edge without tokens is treated the same way; it only cannot be matched with
    // another.
    for (int64_t id : {f1, f2, empty}) {
        EXPECT_EQ(find(got.report, id)->reasons, (Reasons{"base confidence 0.50", "outcome failed (+0.5)",
                                                          "replay-protected (half decay, lenient GC)"}));
    }
    for (int64_t id : {n1, n2}) EXPECT_EQ(find(got.report, id)->reasons, (Reasons{"base confidence 0.50"}));
    EXPECT_EQ(got.protected_ids, (ProtectedSet{failed, f1, f2, empty}));
}

// Pairs are looked for from the smaller group, failed or not: here the
// failed edges are the fewer (the test above has more failed than not).
TEST(ConsolidateReplay, ContradictionFoundFromTheFewerFailedEdges) {
    auto s = testing_rows::open_mem();
    const int64_t failed = add_edge(s, {.decision = "use redis cache for sessions", .outcome = "deploy failed"});
    const int64_t passed = add_edge(s, {.decision = "use redis cache for sessions", .outcome = "deploy succeeded"});
    // Three unrelated edges bring the side that did not fail to four against one, which turns the
    // search round.
    for (const char* d : {"bump the linter", "pin numpy version", "split the worker pool"}) {
        add_edge(s, {.decision = d, .outcome = "quiet"});
    }
    const Scored got = score(s);
    EXPECT_EQ(find(got.report, failed)->reasons,
              (Reasons{"base confidence 0.50", "outcome failed (+0.5)", "contradicted elsewhere (+0.2)",
                       "replay-protected (half decay, lenient GC)"}));
    EXPECT_EQ(find(got.report, passed)->reasons, (Reasons{"base confidence 0.50", "contradicted elsewhere (+0.2)"}));
}

// Access counts as recent up to exactly 7 days, and a time in the future counts as well. The
// discoverer must match to the letter: a trailing space or a capital costs the bonus.
TEST(ConsolidateReplay, RecentAccessAndUserFeedback) {
    auto s = testing_rows::open_mem();
    struct Case {
        const char* decision;
        std::optional<int64_t> accessed;
        const char* discovered_by;
        Reasons reasons;
    } cases[] = {
        {"alpha one", kNow - 7 * kDay, "llm_inferred", {"base confidence 0.25", "recently accessed (+0.2)"}},
        {"bravo two", kNow - 7 * kDay - 1, "llm_inferred", {"base confidence 0.25"}},
        {"charlie three", kNow + 3600, "llm_inferred", {"base confidence 0.25", "recently accessed (+0.2)"}},
        {"delta four", std::nullopt, "user_feedback", {"base confidence 0.25", "user feedback (+0.3)"}},
        {"echo five", std::nullopt, "user_feedback ", {"base confidence 0.25"}},
        {"foxtrot six", std::nullopt, "User_feedback", {"base confidence 0.25"}},
    };
    std::vector<int64_t> ids;
    for (const auto& c : cases) {
        ids.push_back(add_edge(s, {.decision = c.decision,
                                   .confidence = 0.25,
                                   .discovered_by = c.discovered_by,
                                   .last_accessed_at = c.accessed}));
    }
    const Scored got = score(s);
    for (size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(find(got.report, ids[k])->reasons, cases[k].reasons) << k;
    // The highest score here is 0.25 + 0.3 = 0.55, so a bonus for access or feedback does not
    // protect a weak edge by itself.
    EXPECT_TRUE(got.protected_ids.empty());
}

// Higher scores come first, and equal ones go by the lower id. Edge k is stored at `ids[k - 1]`,
// so the tied edges 3 and 7 are `ids[2]` and `ids[6]`.
TEST(ConsolidateReplay, OrderTiesAndTheTopTwenty) {
    auto s = testing_rows::open_mem();
    std::vector<int64_t> ids;
    for (int k = 1; k <= 25; ++k) {
        // Edges 3 and 7 score 1.1 (0.6 and a failure); the rest 0.30 .. 0.54.
        const bool high = k == 3 || k == 7;
        ids.push_back(add_edge(s, {.decision = "step" + std::to_string(k),
                                   .outcome = high ? "it failed" : "fine",
                                   .confidence = high ? 0.6 : 0.3 + 0.01 * k}));
    }
    const Scored got = score(s);
    // Must stop the test on a mismatch, because the lines below index into the list.
    ASSERT_EQ(got.report.replay_top.size(), 20u);
    EXPECT_EQ(got.report.replay_top[0].edge_id, ids[2]);
    EXPECT_EQ(got.report.replay_top[1].edge_id, ids[6]);
    EXPECT_DOUBLE_EQ(got.report.replay_top[0].score, got.report.replay_top[1].score);
    EXPECT_EQ(got.report.replay_top[2].edge_id, ids[24]);  // 0.55, the best of the rest
    EXPECT_EQ(got.protected_ids, (ProtectedSet{ids[2], ids[6]}));
}

// All 25 edges fail and score between 1.0 and 1.024, so all are protected although only twenty are
// reported. Taking the set from the shortened list would lose five of them.
TEST(ConsolidateReplay, ProtectedSetReachesBeyondTheTopTwenty) {
    auto s = testing_rows::open_mem();
    std::vector<int64_t> ids;
    for (int k = 0; k < 25; ++k) {
        // The factor gives the texts clearly different numbers, and since every edge fails there
        // is no contradiction to shift the order.
        ids.push_back(add_edge(s, {.decision = "failure case " + std::to_string(k * 1000003),
                                   .outcome = "crash",
                                   .confidence = 0.5 + 0.001 * k}));
    }
    const Scored got = score(s);
    EXPECT_EQ(got.report.replay_top.size(), 20u);
    EXPECT_EQ(got.protected_ids.size(), 25u);
    // The score rises with k, so the list runs from `ids[24]` down to `ids[5]` and leaves out the
    // five weakest.
    EXPECT_EQ(got.report.replay_top.back().edge_id, ids[5]);
}

}  // namespace

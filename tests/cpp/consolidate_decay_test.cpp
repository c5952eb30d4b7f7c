/*
 * Checks how stored causal edges and facts lose confidence with age, gain some from recent access,
 * and are retired once too weak. A test fills an in-memory store with rows dated back from a fixed
 * instant, runs the stage once or twice through `decay`, then compares both the returned counters
 * and the rows themselves. Retiring means setting `valid_to`; the row stays in its table, so its
 * last confidence can still be read. The number of edges retired in one run is bounded by a
 * budget, and the tests pin its size and the order in which it is spent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corelib/consolidate/decay.h"
#include "tests/cpp/consolidate_util.h"
#include "tests/cpp/store_rows_util.h"

namespace {

using namespace qv;
using namespace qv::testing_consolidate;
using consolidate::ConsolidationConfig;
using consolidate::ConsolidationReport;
using consolidate::stages::ProtectedSet;
using testing_rows::open_mem;
using testing_rows::scalar;

// The stage receives this as its clock and rows are dated back from it, so ages are exact to the
// second and no result depends on the real time.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;

// Runs the stage once and hands back its counters. A failing stage is recorded without ending the
// test, so the caller's own checks still run on whatever the report holds by then.
ConsolidationReport decay(const store::CausalStore& s, const ProtectedSet& protected_ids = {}, bool dry_run = false,
                          const ConsolidationConfig& config = ConsolidationConfig::sleep(false)) {
    ConsolidationReport report;
    auto st = consolidate::stages::decay_and_gc(s, config, dry_run, kNow, protected_ids, report);
    EXPECT_TRUE(st.ok()) << st.error().to_string();
    return report;
}

// Reads the row whether or not it has been retired, which lets tests check what a forgotten edge
// was left with.
double confidence(const store::CausalStore& s, int64_t id) {
    return real_of(s, "SELECT confidence FROM causal_edges WHERE id = " + std::to_string(id));
}

// The factor depends on who discovered the edge: a temporal edge halves in 7 days, user feedback
// and inferred edges in 90, and the other source here loses 1% a day. Protection halves the
// exponent, so a protected temporal edge of 7 days keeps 2^-0.5, about 0.707, and goes from 0.8 to
// about 0.566.
TEST(ConsolidateDecay, FactorsByDiscovererAgeAndProtection) {
    auto s = open_mem();
    struct Case {
        const char* name;
        const char* discovered_by;
        int64_t age;
        bool is_protected;
        double factor;
    } cases[] = {
        {"temporal, 7 days", "temporal", 7 * kDay, false, 0.5},
        {"protected temporal, 7 days", "temporal", 7 * kDay, true, std::pow(2.0, -0.5)},
        {"other source, 10 days", "extractor", 10 * kDay, false, std::pow(0.99, 10)},
        {"user feedback, 90 days", "user_feedback", 90 * kDay, false, 0.5},
        {"llm inferred, 45 days", "llm_inferred", 45 * kDay, false, std::pow(2.0, -0.5)},
        {"under a day", "temporal", kDay - 1, false, 1.0},
    };
    ProtectedSet protected_ids;
    // Runs parallel to `cases`: `ids[k]` is the edge made from row k, which the checking loop
    // relies on.
    std::vector<int64_t> ids;
    for (const auto& c : cases) {
        ids.push_back(add_edge(
            s,
            {.decision = c.name, .confidence = 0.8, .discovered_by = c.discovered_by, .discovered_at = kNow - c.age}));
        if (c.is_protected) protected_ids.insert(ids.back());
    }
    const ConsolidationReport r = decay(s, protected_ids);
    // Five of the six rows: the one that is a second short of a day keeps its 0.8 and is not
    // counted.
    EXPECT_EQ(r.decayed, 5u);
    for (size_t k = 0; k < ids.size(); ++k) {
        EXPECT_NEAR(confidence(s, ids[k]), 0.8 * cases[k].factor, 1e-12) << cases[k].name;
    }
}

// The bonus is 0.05 and stops at 0.95: 0.3 becomes 0.35, while 0.93 becomes 0.95 and not 0.98. All
// three edges are an hour old, so age decay takes nothing and the bonus shows alone.
TEST(ConsolidateDecay, AccessBonusUpToTheCap) {
    auto s = open_mem();
    const int64_t fresh = add_edge(s, {.decision = "new and used",
                                       .confidence = 0.93,
                                       .discovered_at = kNow - kHour,
                                       .last_accessed_at = kNow - kDay});
    const int64_t low = add_edge(s, {.decision = "low and used",
                                     .confidence = 0.3,
                                     .discovered_at = kNow - kHour,
                                     .last_accessed_at = kNow - 7 * kDay});
    // One second past the 7 days that `low` still meets exactly, so the boundary itself counts as
    // recent.
    const int64_t stale = add_edge(s, {.decision = "used long ago",
                                       .confidence = 0.3,
                                       .discovered_at = kNow - kHour,
                                       .last_accessed_at = kNow - 7 * kDay - 1});
    const ConsolidationReport r = decay(s);
    EXPECT_EQ(r.decayed, 0u);
    EXPECT_EQ(r.access_boosted, 2u);
    EXPECT_DOUBLE_EQ(confidence(s, fresh), 0.95);
    EXPECT_DOUBLE_EQ(confidence(s, low), 0.35);
    EXPECT_DOUBLE_EQ(confidence(s, stale), 0.3);
}

// Low confidence alone does not retire an edge: its age, its last access, its discoverer and its
// protection can each keep it. The two rows at 0.15 differ in protection only, which shows that a
// protected edge is held to a more lenient rule.
TEST(ConsolidateDecay, WhoMayBeForgotten) {
    auto s = open_mem();
    const int64_t old = kNow - 365 * kDay;
    struct Case {
        const char* name;
        EdgeSpec edge;
        bool is_protected;
        bool forgotten;
    } cases[] = {
        {"weak and old", {.confidence = 0.01, .discovered_at = old}, false, true},
        {"user feedback is never forgotten",
         {.confidence = 0.01, .discovered_by = "user_feedback", .discovered_at = old},
         false,
         false},
        {"protected above its floor", {.confidence = 0.15, .discovered_at = kNow - 8 * kDay}, true, false},
        {"unprotected at the same confidence", {.confidence = 0.15, .discovered_at = kNow - 8 * kDay}, false, true},
        {"accessed 3 days ago",
         {.confidence = 0.01, .discovered_at = old, .last_accessed_at = kNow - 3 * kDay},
         false,
         false},
        {"accessed 8 days ago",
         {.confidence = 0.01, .discovered_at = old, .last_accessed_at = kNow - 8 * kDay},
         false,
         true},
        {"weak but younger than 168 hours", {.confidence = 0.01, .discovered_at = kNow - 6 * kDay}, false, false},
    };
    ProtectedSet protected_ids;
    std::vector<int64_t> ids;
    // Taken by value because the row's name is filled in as the decision text, which leaves the
    // table as written.
    for (auto c : cases) {
        c.edge.decision = c.name;
        ids.push_back(add_edge(s, c.edge));
        if (c.is_protected) protected_ids.insert(ids.back());
    }
    const ConsolidationReport r = decay(s, protected_ids);
    for (size_t k = 0; k < ids.size(); ++k) {
        EXPECT_EQ(scalar(s, "SELECT valid_to IS NOT NULL FROM causal_edges WHERE id = " + std::to_string(ids[k])),
                  cases[k].forgotten ? 1 : 0)
            << cases[k].name;
    }
    EXPECT_EQ(r.gc_invalidated, 3u);
    // Seven edges with three to forget stay well inside the budget, so nothing is put off.
    EXPECT_EQ(r.gc_deferred, 0u);
}

// The budget is the larger of 50 and a fifth of the live edges. With 300 live it is 60, so 10 of
// 70 candidates wait; with 100 live a fifth is only 20, so 50 applies and 20 wait; with 30
// candidates all fit.
TEST(ConsolidateDecay, TheBudgetForgetsTheWeakestFirst) {
    struct Case {
        int live;
        int candidates;
        uint64_t forgotten;
        uint64_t deferred;
    } cases[] = {{300, 70, 60, 10}, {100, 70, 50, 20}, {30, 30, 30, 0}};
    for (const auto& c : cases) {
        auto s = open_mem();
        std::vector<int64_t> weak;
        for (int k = 0; k < c.live; ++k) {
            const bool candidate = k < c.candidates;
            // Candidates weaker the later they are recorded.
            const int64_t id = add_edge(s, {.decision = "edge " + std::to_string(k),
                                            .confidence = candidate ? 0.15 - 0.001 * k : 0.9,
                                            .discovered_at = kNow - 8 * kDay});
            if (candidate) weak.push_back(id);
        }
        const ConsolidationReport r = decay(s);
        EXPECT_EQ(r.gc_invalidated, c.forgotten) << c.live;
        EXPECT_EQ(r.gc_deferred, c.deferred) << c.live;
        EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM causal_edges WHERE valid_to = " + std::to_string(kNow)),
                  static_cast<int64_t>(c.forgotten));
        // The first candidate is the strongest at 0.15, so it survives exactly when something is
        // deferred; the last one is the weakest and goes in every case.
        EXPECT_EQ(scalar(s, "SELECT valid_to IS NULL FROM causal_edges WHERE id = " + std::to_string(weak.front())),
                  c.deferred > 0 ? 1 : 0);
        EXPECT_EQ(scalar(s, "SELECT valid_to FROM causal_edges WHERE id = " + std::to_string(weak.back())), kNow);
        // Deferred candidates stay live with their decayed confidence.
        EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NULL AND confidence < 0.15"),
                  static_cast<int64_t>(c.deferred));
    }
}

// The order must be fixed for ties too, or the same store could lose different edges from run to
// run.
TEST(ConsolidateDecay, EqualConfidencesForgetTheLowerIdFirst) {
    auto s = open_mem();
    const int64_t a = add_edge(s, {.decision = "tied a", .confidence = 0.05, .discovered_at = kNow - 8 * kDay});
    const int64_t b = add_edge(s, {.decision = "tied b", .confidence = 0.05, .discovered_at = kNow - 8 * kDay});
    auto config = ConsolidationConfig::sleep(false);
    // A minimum of 1 with a fraction of 0 leaves room for one of the two candidates, so the tie
    // has to be broken.
    config.gc_budget_min = 1;
    config.gc_budget_fraction = 0.0;
    const ConsolidationReport r = decay(s, {}, false, config);
    EXPECT_EQ(r.gc_invalidated, 1u);
    EXPECT_EQ(r.gc_deferred, 1u);
    EXPECT_EQ(scalar(s, "SELECT valid_to FROM causal_edges WHERE id = " + std::to_string(a)), kNow);
    EXPECT_EQ(scalar(s, "SELECT valid_to IS NULL FROM causal_edges WHERE id = " + std::to_string(b)), 1);
}

TEST(ConsolidateDecay, ForgetBudgetSaturates) {
    using consolidate::stages::forget_budget;
    EXPECT_EQ(forget_budget(50, 300, 0.2), 60u);
    // The share is cut down to a whole number: 254 * 0.2 is 50.8 and gives 50, and 255 is the
    // first count to rise above the minimum.
    EXPECT_EQ(forget_budget(50, 254, 0.2), 50u);
    EXPECT_EQ(forget_budget(50, 255, 0.2), 51u);
    // Fractions that make no sense must not wrap when turned into an unsigned count: a negative
    // one or NaN falls back to the minimum, and a huge one stops at the largest value.
    EXPECT_EQ(forget_budget(50, 300, -1.0), 50u);
    EXPECT_EQ(forget_budget(0, 300, std::nan("")), 0u);
    EXPECT_EQ(forget_budget(0, 300, 1e300), std::numeric_limits<uint64_t>::max());
}

// The stage reads its edges first and writes afterwards, so a row may be retired in between. Such
// a row must keep both its `valid_to` and its confidence.
TEST(ConsolidateDecay, ARowRetiredMeanwhileKeepsItsRetirement) {
    auto s = open_mem();
    const int64_t first = add_edge(s, {.decision = "first", .confidence = 0.8, .discovered_at = kNow - 10 * kDay});
    const int64_t gone = add_edge(s, {.decision = "second", .confidence = 0.01, .discovered_at = kNow - 10 * kDay});
    const int64_t also = add_edge(s, {.decision = "third", .confidence = 0.8, .discovered_at = kNow - 10 * kDay});
    // Another connection retires two edges after the stage has read them
    // (here: while the stage writes the first one).
    testing_rows::exec(s, "CREATE TRIGGER other_writer AFTER UPDATE OF confidence ON causal_edges WHEN NEW.id = " +
                              std::to_string(first) + " BEGIN UPDATE causal_edges SET valid_to = 42 WHERE id IN (" +
                              std::to_string(gone) + ", " + std::to_string(also) + "); END");
    const ConsolidationReport r = decay(s);
    // The one counted is `gone`, judged by the confidence that was read, although its row keeps 42
    // and not `kNow`.
    EXPECT_EQ(r.gc_invalidated, 1u);
    EXPECT_EQ(scalar(s, "SELECT valid_to FROM causal_edges WHERE id = " + std::to_string(gone)), 42);
    EXPECT_EQ(scalar(s, "SELECT valid_to FROM causal_edges WHERE id = " + std::to_string(also)), 42);
    EXPECT_DOUBLE_EQ(confidence(s, also), 0.8);
    EXPECT_DOUBLE_EQ(confidence(s, gone), 0.01);
}

// Facts halve every 2160 hours, that is 90 days. After 200 days, or 4800 hours, 0.5 falls to about
// 0.107 and the fact is retired; after 10 days 0.9 is still about 0.833.
TEST(ConsolidateDecay, FactsDecayAndAreForgotten) {
    auto s = open_mem();
    const int64_t stale = add_fact(s, "k", "stale", 0.5, kNow - 200 * kDay);
    const int64_t young = add_fact(s, "k", "young", 0.5, kNow - kHour);
    const int64_t kept = add_fact(s, "k", "kept", 0.9, kNow - 10 * kDay);
    // The dry run reports the same work but must write nothing, otherwise the real run below would
    // decay `stale` a second time and miss the expected value.
    const ConsolidationReport dry = decay(s, {}, true);
    EXPECT_EQ(dry.facts_decayed, 2u);
    EXPECT_EQ(dry.facts_gc, 1u);
    EXPECT_DOUBLE_EQ(real_of(s, "SELECT confidence FROM agent_facts WHERE id = " + std::to_string(stale)), 0.5);

    const ConsolidationReport r = decay(s);
    EXPECT_EQ(r.facts_gc, 1u);
    EXPECT_NEAR(real_of(s, "SELECT confidence FROM agent_facts WHERE id = " + std::to_string(stale)),
                0.5 * std::exp2(-4800.0 / 2160.0), 1e-12);
    EXPECT_EQ(scalar(s, "SELECT valid_to FROM agent_facts WHERE id = " + std::to_string(stale)), kNow);
    EXPECT_DOUBLE_EQ(real_of(s, "SELECT confidence FROM agent_facts WHERE id = " + std::to_string(young)), 0.5);
    EXPECT_NEAR(real_of(s, "SELECT confidence FROM agent_facts WHERE id = " + std::to_string(kept)),
                0.9 * std::exp2(-240.0 / 2160.0), 1e-12);
}

}  // namespace

/*
 * Runs whole consolidation cycles over small stores at a fixed time and checks the progress lines,
 * the report and the rows left behind. Most tests fill a store and go through one helper that
 * captures both report and progress; the live-edge test calls run_cycle itself, because it passes
 * a snapshot instead of the store. Where a dry run and a real run share a store, the dry run comes
 * first, since the real one changes the rows that both must see. The fixture keeps model settings
 * out, and one test points them at a fake server.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <bit>
#include <sstream>

#include "corelib/consolidate/cycle.h"
#include "corelib/store/edges.h"
#include "corelib/store/live_edge_snapshot.h"
#include "tests/cpp/consolidate_util.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

namespace {

using namespace qv;
using namespace qv::testing_consolidate;
using consolidate::ConsolidationConfig;
using consolidate::ConsolidationReport;
using testing_rows::open_mem;
using testing_rows::scalar;

// The cycle gets this time as an argument instead of reading a clock. Ages are therefore exact,
// and rows ended by a run can be found by valid_to equal to this value.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;

// The exact output for an empty store, in stage order. The auto and no-audit checks expect a
// beginning of this text, so a changed line or order affects them as well.
constexpr const char* kNineLines =
    "[consolidate] stage 0 done (diversity 0.00)\n"
    "[consolidate] stage 1 done (0 edges scored)\n"
    "[consolidate] stage 1.5 done (0 q-updates)\n"
    "[consolidate] stage 1.7 done (supersessions resolved)\n"
    "[consolidate] stage 2a done (0 merged)\n"
    "[consolidate] stage 2b done (mining: MineReport { similar_to: 0, repeated: 0, contradicts: 0, refines: 0, "
    "skipped_self: 0, skipped_short: 0, capped: 0, confounded: 0, simpson: 0 })\n"
    "[consolidate] stage 3 done (0 decayed, 0 gc)\n"
    "[consolidate] stage 4 done (0 rem transfers)\n"
    "[consolidate] stage 5 done (0 skewed tags, 0 low-variance patterns, 0 flagged)\n";

struct CycleRun {
    // Starts as an error, so a run that never happened cannot pass for a success.
    Result<ConsolidationReport> report = Error("not run");
    std::string progress;
};

// Progress is captured whether or not the cycle succeeds, so a test can see how far a failed run
// came.
CycleRun cycle(const store::CausalStore& s, const ConsolidationConfig& config, bool dry_run = false) {
    std::ostringstream progress;
    CycleRun r;
    r.report = consolidate::stages::run_cycle(s, config, dry_run, kNow, progress);
    r.progress = progress.str();
    return r;
}

class ConsolidateCycle : public ::testing::Test {
protected:
    qv::testing::IsolatedSettings settings_;  // no model unless a test sets one
};

// Passing true to sleep lets the cycle stop after measuring diversity. On an empty store that
// gives one line and the skipped mark, and the result is still a success.
TEST_F(ConsolidateCycle, EmptyStoreRunsEveryStageOrSkipsWithAuto) {
    auto s = open_mem();
    const CycleRun all = cycle(s, ConsolidationConfig::sleep(false));
    ASSERT_TRUE(all.report.ok()) << all.report.error().to_string();
    EXPECT_EQ(all.progress, kNineLines);
    EXPECT_FALSE(all.report->skipped);

    const CycleRun skipped = cycle(s, ConsolidationConfig::sleep(true));
    ASSERT_TRUE(skipped.report.ok());
    EXPECT_EQ(skipped.progress, "[consolidate] stage 0 done (diversity 0.00)\n");
    EXPECT_TRUE(skipped.report->skipped);

    auto no_audit = ConsolidationConfig::sleep(false);
    no_audit.bias_audit = false;
    const CycleRun four = cycle(s, no_audit);
    const std::string lines = kNineLines;
    // Cuts the expected text just before stage 5: switching off the audit must leave the eight
    // earlier lines as they were.
    EXPECT_EQ(four.progress, lines.substr(0, lines.find("[consolidate] stage 5")));
}

TEST_F(ConsolidateCycle, DiversityOfTheNewestChunks) {
    struct Case {
        std::vector<std::string> texts;
        const char* line;
    } cases[] = {
        {{"redis redis", "redis"}, "[consolidate] stage 0 done (diversity 0.00)\n"},
        {{"the a of", "!!"}, "[consolidate] stage 0 done (diversity 0.00)\n"},
        {{"alpha bravo", "charlie delta"}, "[consolidate] stage 0 done (diversity 1.00)\n"},
        // Counts 3, 1: H = -(0.75 ln 0.75 + 0.25 ln 0.25), over ln 2.
        {{"alpha alpha alpha bravo"}, "[consolidate] stage 0 done (diversity 0.81)\n"},
    };
    for (const auto& c : cases) {
        auto s = open_mem();
        int k = 0;
        for (const auto& t : c.texts) testing_rows::add_chunk(s, "c" + std::to_string(k++), t);
        const CycleRun r = cycle(s, ConsolidationConfig::sleep(true));
        // Takes just the first line, because the auto setting may or may not let the later stages
        // run.
        EXPECT_EQ(r.progress.substr(0, r.progress.find('\n') + 1), c.line);
    }
}

TEST_F(ConsolidateCycle, MergeKeepsTheStrongestDuplicate) {
    struct Edge {
        double confidence;
        int64_t event_time;
    };
    struct Case {
        const char* name;
        std::vector<Edge> edges;
        // Index into edges of the one that must stay live.
        size_t survivor;
    } cases[] = {
        {"higher confidence", {{0.7, 300}, {0.9, 100}}, 1},
        {"equal confidence: newer event", {{0.8, 300}, {0.8, 100}}, 0},
        {"equal confidence and time: higher id", {{0.8, 100}, {0.8, 100}, {0.8, 100}}, 2},
    };
    for (const auto& c : cases) {
        auto s = open_mem();
        std::vector<int64_t> ids;
        for (const auto& e : c.edges) {
            // The same two chunks and the same relation make these edges duplicates; confidence
            // and event time only decide which one stays.
            ids.push_back(add_edge(s, {.decision = "use a queue",
                                       .outcome = "fine",
                                       .confidence = e.confidence,
                                       .event_time = e.event_time,
                                       .discovered_at = kNow,
                                       .from_id = "d",
                                       .to_id = "o"}));
        }
        // Another relation between the same chunks is no duplicate.
        add_edge(s, {.decision = "use a queue",
                     .confidence = 0.1,
                     .discovered_at = kNow,
                     .relation = "enabled",
                     .from_id = "d",
                     .to_id = "o"});
        const CycleRun r = cycle(s, ConsolidationConfig::sleep(false));
        ASSERT_TRUE(r.report.ok()) << r.report.error().to_string();
        // Counts the edges retired, not the groups: three duplicates give 2.
        EXPECT_EQ(r.report->merged, c.edges.size() - 1) << c.name;
        EXPECT_EQ(scalar(s, "SELECT id FROM causal_edges WHERE valid_to IS NULL AND relation = 'caused'"),
                  ids[c.survivor])
            << c.name;
        // The losers stay in the table and are ended at the time of the run. Together with the
        // check above, this shows that the expected edge alone was spared.
        EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM causal_edges WHERE valid_to = " + std::to_string(kNow)),
                  static_cast<int64_t>(c.edges.size() - 1))
            << c.name;
    }
}

// Every chunk's q-value after a real cycle is what the loaded graph holds
// after learning, written back whole: a chunk at the default takes its first
// causal edge's confidence (in event-time order) whether it learnt or not,
// and every value passes through a 32-bit float. Learnt on the part of the
// graph around the protected edge, and on the whole graph when a live fact
// makes the store need it.
TEST_F(ConsolidateCycle, QValuesWrittenBackAreTheWholeLoadedGraphs) {
    // Both passes expect identical values, so learning on part of the graph must not be told apart
    // from learning on the whole.
    for (const bool live_fact : {false, true}) {
        SCOPED_TRACE(live_fact ? "whole graph" : "part of the graph");
        auto s = open_mem();
        // The failed outcome makes this the one protected edge, and so the only one learnt from.
        add_edge(s, {.decision = "retry the flaky job",
                     .outcome = "it failed again",
                     .confidence = 0.6,
                     .discovered_at = kNow,
                     .from_id = "dp",
                     .to_id = "op"});
        // This edge teaches nothing, yet dq must still leave the default for 0.9, while its
        // outcome chunk oq stays at 0.5.
        add_edge(s, {.decision = "cache the token",
                     .outcome = "fine",
                     .confidence = 0.9,
                     .discovered_at = kNow,
                     .from_id = "dq",
                     .to_id = "oq"});
        // The first edge at the default leaves the chunk open for the next.
        add_edge(s, {.decision = "pin the compiler", .outcome = "same", .event_time = 100, .from_id = "dt"});
        add_edge(s, {.decision = "pin the compiler",
                     .outcome = "builds",
                     .confidence = 0.8,
                     .event_time = 200,
                     .from_id = "dt"});
        // The id looks like that of a fact, but the chunk must be treated as any other and take
        // 0.7.
        add_edge(s, {.decision = "named like a fact", .outcome = "ok", .confidence = 0.7, .from_id = "fact:77"});
        // A chunk without edges keeps its value, but comes back as the 32-bit float nearest to
        // 0.3, which shows that it was written back too.
        testing_rows::exec(s, "INSERT INTO chunks (id, text, created_at, q_value) VALUES ('d3', 'no edges', 100, 0.3)");
        if (live_fact) add_fact(s, "editor", "vim");

        const CycleRun real = cycle(s, ConsolidationConfig::sleep(false));
        ASSERT_TRUE(real.report.ok()) << real.report.error().to_string();
        // The count is 1 although both dp and op move by learning, and several other chunks change
        // just by being written back.
        EXPECT_NE(real.progress.find("[consolidate] stage 1.5 done (1 q-updates)\n"), std::string::npos);
        EXPECT_EQ(real.report->replay_protected, 1u);
        // Protecting an edge also records an access at the time of the run.
        EXPECT_EQ(scalar(s, "SELECT last_accessed_at FROM causal_edges WHERE from_id = 'dp'"), kNow);

        // dp learns from 0.6 (its edge) towards op's 0.5, then op, which
        // has no successor, towards 1: q + 0.1 * (1 + 0.9 * v - q) in f32.
        const float dp = 0.6f + 0.1f * (1.0f + 0.9f * 0.5f - 0.6f);
        // Without a successor the future term is 0, so op becomes 0.5 + 0.1 * 0.5 = 0.55.
        const float op = 0.5f + 0.1f * (1.0f + 0.9f * 0.0f - 0.5f);
        // The literals are the 32-bit values written out as doubles. They are compared exactly, so
        // a plain 0.9 or 0.3 would not match.
        const std::pair<const char*, double> want[] = {
            {"d3", 0.30000001192092896},
            {"dp", dp},
            {"dq", 0.8999999761581421},
            {"dt", 0.800000011920929},
            {"fact:77", 0.699999988079071},
            {"op", op},
            {"oq", 0.5},
        };
        for (const auto& [id, q] : want) {
            const double got = real_of(s, fmt::format("SELECT q_value FROM chunks WHERE id = '{}'", id));
            EXPECT_EQ(got, q) << fmt::format("{}: {} against {}", id, got, q);
        }
        EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM chunks WHERE q_value <> 0.5 AND id LIKE 'oc%'"), 0);
    }
}

// The dry run learns and counts the same, and writes no q-value.
TEST_F(ConsolidateCycle, DryRunQValuesStayStored) {
    auto s = open_mem();
    add_edge(s, {.decision = "retry the flaky job",
                 .outcome = "it failed again",
                 .confidence = 0.6,
                 .discovered_at = kNow,
                 .from_id = "dp",
                 .to_id = "op"});
    add_edge(s, {.decision = "cache the token", .outcome = "fine", .confidence = 0.9, .from_id = "dq"});
    const CycleRun dry = cycle(s, ConsolidationConfig::sleep(false), true);
    ASSERT_TRUE(dry.report.ok());
    // The learning step runs and is counted even though its result is thrown away.
    EXPECT_EQ(dry.report->q_updates, 1u);
    // Not even dq's first value of 0.9 reaches the table; a real run would have written it back.
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM chunks WHERE q_value <> 0.5"), 0);
}

// Two duplicates and a tag whose old outcomes nearly all failed.
void add_duplicates_and_a_skewed_tag(const store::CausalStore& s) {
    // Confidences 0.5 and 0.6 on the same pair of chunks, so a cycle merges exactly one edge away.
    for (int k = 0; k < 2; ++k) {
        add_edge(s, {.decision = "merge me", .confidence = 0.5 + 0.1 * k, .from_id = "dm", .to_id = "om"});
    }
    // The number in the decision keeps these six from being duplicates of each other, while the
    // shared tag groups them. Five of the six outcomes failed, which is what makes the tag skewed.
    for (int k = 0; k < 6; ++k) {
        add_edge(s, {.decision = "deploy the api gateway build " + std::to_string(k),
                     .outcome = k < 5 ? "deploy failed" : "nothing new",
                     .confidence = 0.9,
                     .tag = "api",
                     .discovered_at = kNow - 2 * kDay});
    }
}

TEST_F(ConsolidateCycle, DryRunWritesNothingAndCountsWhatARealRunDoes) {
    // A database file instead of one in memory, because the dump opens it by path.
    testing_graph::TempDir dir;
    auto opened = store::CausalStore::open(dir.db());
    ASSERT_TRUE(opened.ok());
    auto& s = *opened;
    // Duplicates, old and weak edges, a protected failure, a skewed tag, a
    // low-variance decision, patterns and stale facts.
    add_duplicates_and_a_skewed_tag(s);
    // One decision with three outcomes that hardly differ supplies the low-variance entry expected
    // below.
    for (int k = 0; k < 3; ++k) {
        add_edge(s, {.decision = "restart the worker",
                     .outcome = "all ok " + std::to_string(k),
                     .confidence = 0.9,
                     .discovered_at = kNow - 2 * kDay});
    }
    // A failure from the day before, there to be picked for protection in the real run.
    add_edge(
        s,
        {.decision = "rotate logs nightly", .outcome = "disk error", .confidence = 0.6, .discovered_at = kNow - kDay});
    // Two nearly equal values under one name. The first is 300 days old and weak, the second
    // recent and strong, so the real run has a stale fact to collect.
    add_fact(s, "db", "postgres alpha bravo charlie", 0.3, kNow - 300 * kDay);
    add_fact(s, "db", "postgres alpha bravo delta", 0.9, kNow - 2 * kDay);

    // The dump must be taken after all rows are added and before the dry run, as both later
    // comparisons use it.
    const std::string before = sqlite_dump(dir.db());
    const CycleRun dry = cycle(s, ConsolidationConfig::sleep(false), true);
    ASSERT_TRUE(dry.report.ok()) << dry.report.error().to_string();
    EXPECT_EQ(sqlite_dump(dir.db()), before);
    EXPECT_TRUE(dry.report->dry_run);
    // These two counts stay at 0 in a dry run, whatever the data, while the real run below reports
    // more than 0 for both. They are therefore left out of the comparison between the runs.
    EXPECT_EQ(dry.report->replay_protected, 0u);
    EXPECT_EQ(dry.report->flagged, 0u);

    const CycleRun real = cycle(s, ConsolidationConfig::sleep(false));
    ASSERT_TRUE(real.report.ok()) << real.report.error().to_string();
    // Guards the comparison above: a dump that missed the changes of a real run would prove
    // nothing about the dry one.
    EXPECT_NE(sqlite_dump(dir.db()), before);
    EXPECT_EQ(dry.report->merged, real.report->merged);
    // The text form compares the counters of the mining stage in one go.
    EXPECT_EQ(patterns::debug_text(dry.report->mining), patterns::debug_text(real.report->mining));
    EXPECT_EQ(dry.report->polarity_skews.size(), real.report->polarity_skews.size());
    EXPECT_EQ(dry.report->low_variance.size(), real.report->low_variance.size());
    // Fixed numbers follow the comparisons because two runs that both found nothing would agree as
    // well.
    EXPECT_EQ(real.report->merged, 1u);
    EXPECT_EQ(real.report->polarity_skews.size(), 1u);
    EXPECT_EQ(real.report->low_variance.size(), 1u);
    EXPECT_GT(real.report->flagged, 0u);
    EXPECT_GT(real.report->replay_protected, 0u);
    EXPECT_GT(real.report->facts_gc, 0u);
}

// Every column live_edges reads, confidences bit for bit.
std::string edges_text(const std::vector<store::CausalEdge>& edges) {
    // One line per edge in the order given, so a different order of the same rows counts as a
    // difference too.
    std::string out;
    for (const auto& e : edges) {
        // The confidence is printed as its bit pattern in hex, which shows differences that
        // rounding to decimal could hide. Absent numbers print as -1 and absent texts as "-", so
        // each line has the same layout.
        out += fmt::format(
            "{} {} {} {} {} {} {:x} {} {} {} {} {} {} {} {} {} {} {} {}\n", e.id, e.from_id, e.from_text, e.to_id,
            e.to_text, e.relation, std::bit_cast<uint64_t>(e.confidence), e.task_tag.value_or("-"), e.event_time,
            e.valid_to.value_or(-1), e.access_count, e.last_accessed_at.value_or(-1), e.discovered_by, e.discovered_at,
            e.outcome_polarity.value_or("-"), e.superseded_by.value_or(-1), e.context_fingerprint.value_or("-"),
            e.context_text.value_or("-"), e.influenced_by ? fmt::format("{}", fmt::join(*e.influenced_by, ",")) : "-");
    }
    return out;
}

// The live edges the cycle keeps across its writes (merge, decay and
// forgetting, reactivation, transfers, bias flags) are the rows a new read
// gives afterwards; someone else's commit drops them.
TEST_F(ConsolidateCycle, KeptLiveEdgesAreTheRowsReadAfter) {
    // The store must be a file, since a second connection to the same data is opened later.
    testing_graph::TempDir dir;
    auto opened = store::CausalStore::open(dir.db());
    ASSERT_TRUE(opened.ok());
    auto& s = *opened;
    add_duplicates_and_a_skewed_tag(s);
    // Four edges of 40 days with confidences 0, 0.02, 0.04 and 0.06, weak and old enough for the
    // real run to forget at least one.
    for (int k = 0; k < 4; ++k) {
        add_edge(s, {.decision = "weak old guess " + std::to_string(k),
                     .confidence = k == 0 ? 0.0 : 0.02 * k,
                     .event_time = kNow - 40 * kDay,
                     .discovered_at = kNow - 40 * kDay});
    }
    // An edge with a recent access sits beside the old ones, so the kept rows also cover one with
    // last_accessed_at filled in.
    add_edge(s, {.decision = "used yesterday", .confidence = 0.4, .last_accessed_at = kNow - kDay});
    for (int k = 0; k < 3; ++k) {
        add_edge(s, {.decision = "restart the worker", .outcome = "all ok " + std::to_string(k), .confidence = 0.9});
    }
    // The dry pass goes first and leaves the prepared rows for the real one. The edge written
    // elsewhere at the end of the first pass is in the store during the second.
    for (const bool dry_run : {true, false}) {
        // Made anew in each pass, because the previous one ended with its edges dropped.
        store::LiveEdgeSnapshot live(s);
        std::ostringstream progress;
        auto report = consolidate::stages::run_cycle(live, ConsolidationConfig::sleep(false), dry_run, kNow, progress);
        ASSERT_TRUE(report.ok()) << report.error().to_string();
        // Makes sure the real pass did merge, forget, protect and flag. Otherwise the kept edges
        // would match the table without having been updated.
        if (!dry_run) {
            EXPECT_EQ(report->merged, 1u);
            EXPECT_GT(report->gc_invalidated, 0u);
            EXPECT_GT(report->replay_protected, 0u);
            EXPECT_GT(report->flagged, 0u);
        }
        auto kept = live.complete_edges();
        ASSERT_TRUE(kept.ok());
        // A null pointer inside a successful result means the edges are no longer held, so it is
        // checked apart from the error and before it is dereferenced.
        ASSERT_NE(*kept, nullptr) << "dry run " << dry_run;
        auto read = store::live_edges(s);
        ASSERT_TRUE(read.ok());
        // The kept edges are compared with a direct read of the store that does not go through the
        // snapshot.
        EXPECT_EQ(edges_text(**kept), edges_text(*read)) << "dry run " << dry_run;

        // Commits through a connection of its own, which the snapshot has to notice although none
        // of its own writes took place.
        auto other = store::CausalStore::open(dir.db());
        ASSERT_TRUE(other.ok());
        add_edge(*other, {.decision = "written elsewhere"});
        auto dropped = live.complete_edges();
        ASSERT_TRUE(dropped.ok());
        // The answer is null and not an error: the caller is told to read again instead of getting
        // outdated rows.
        EXPECT_EQ(*dropped, nullptr);
    }
}

TEST_F(ConsolidateCycle, AStageThreeErrorIsReturnedAndEarlierWritesStay) {
    auto s = open_mem();
    // Two duplicates with confidences 0.5 and 0.6. Ten days of age leave the survivor of the merge
    // due for decay, which needs an update of its confidence.
    for (int k = 0; k < 2; ++k) {
        add_edge(s, {.decision = "merge me",
                     .confidence = 0.5 + 0.1 * k,
                     .discovered_at = kNow - 10 * kDay,
                     .from_id = "dm",
                     .to_id = "om"});
    }
    // Aborts any update that sets the confidence column. The merge ends a row without touching
    // that column and gets through, while decay is stopped.
    testing_rows::exec(s,
                       "CREATE TRIGGER refuse BEFORE UPDATE OF confidence ON causal_edges BEGIN SELECT "
                       "RAISE(ABORT, 'decay refused'); END");
    const CycleRun r = cycle(s, ConsolidationConfig::sleep(false));
    ASSERT_FALSE(r.report.ok());
    // The message of the database must reach the caller, so the cause can be seen in the report's
    // error.
    EXPECT_NE(r.report.error().to_string().find("decay refused"), std::string::npos) << r.report.error().to_string();
    // The duplicate retired in stage 2a is still ended after the failure. The cycle is not one
    // transaction, and a caller must expect a failed run to leave partial work.
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM causal_edges WHERE valid_to = " + std::to_string(kNow)), 1);
    // A stage prints its line once it is finished, so the last line shows where the run stopped:
    // 2b is there and 3 is not.
    EXPECT_NE(r.progress.find("stage 2b done"), std::string::npos);
    EXPECT_EQ(r.progress.find("stage 3 done"), std::string::npos);
}

TEST_F(ConsolidateCycle, SupersessionThroughTheModelRetiresAndMayLinkTheReplacement) {
    // Gives the same verdict to the questions it is asked, so which edge gets retired is settled
    // by the cycle and not by the answer.
    qv::testing::FakeServer fake(4, R"({"supersedes": true, "reasoning": "newer evidence"})");
    // The settings must point at the fake server before the cycle runs; without them the fixture
    // offers no model.
    settings_.set("QUORVEL_LLM_API", fake.base_url());
    settings_.set("QUORVEL_LLM_KEY", "test-key");
    for (bool link : {false, true}) {
        auto s = open_mem();
        // Both edges share the decision chunk but lead to different outcome chunks, so the merge
        // stage does not take them for duplicates and leaves the pair to the model.
        const int64_t old_id = add_edge(s, {.decision = "pin the base image",
                                            .outcome = "builds drift",
                                            .discovered_at = kNow,
                                            .from_id = "d",
                                            .to_id = "o1"});
        const int64_t new_id = add_edge(s, {.decision = "pin the base image",
                                            .outcome = "builds reproducible",
                                            .event_time = 200,
                                            .discovered_at = kNow,
                                            .from_id = "d",
                                            .to_id = "o2"});
        auto config = ConsolidationConfig::sleep(false);
        // Decides whether the retired edge records its replacement; it is retired in either case.
        config.link_superseded_by = link;
        const CycleRun r = cycle(s, config);
        ASSERT_TRUE(r.report.ok()) << r.report.error().to_string();
        EXPECT_EQ(r.report->lessons_retired, 1u);
        EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NOT NULL AND id = " +
                                std::to_string(old_id)),
                  1);
        // With linking off the column must stay NULL, which text_of shows as "<null>". With it on,
        // it holds the id of the newer edge.
        EXPECT_EQ(
            testing_rows::text_of(s, "SELECT superseded_by FROM causal_edges WHERE id = " + std::to_string(old_id)),
            link ? std::to_string(new_id) : "<null>");
    }
}

}  // namespace

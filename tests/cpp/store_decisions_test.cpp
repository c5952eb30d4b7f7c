#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "corelib/sqlite/write_turn.h"
#include "corelib/store/decisions.h"
#include "corelib/store/edges.h"
#include "corelib/util/test_steps.h"
#include "corelib/util/work_label.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/support/log_capture.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using namespace qv;
using namespace qv::testing_causal;
using store::OutcomeSignal;

// What a write told of an edge it retired (ends, relation, what stays live
// around them) is what a read after its commit finds.
void expect_told_as_read(const store::CausalStore& s, int64_t edge_id, const store::RetiredEdge& told,
                         const std::string& name) {
    auto edge = store::edge_by_id(s, edge_id);
    ASSERT_TRUE(edge.ok() && edge->has_value()) << name;
    EXPECT_TRUE((*edge)->valid_to.has_value()) << name;
    EXPECT_EQ(told.from_id, (*edge)->from_id) << name;
    EXPECT_EQ(told.to_id, (*edge)->to_id) << name;
    EXPECT_EQ(told.relation, (*edge)->relation) << name;
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok()) << name;
    const auto after = store::live_around(pc->conn(), told.from_id, told.to_id);
    ASSERT_TRUE(after.ok()) << name;
    EXPECT_EQ(told.around.from_live, after->from_live) << name;
    EXPECT_EQ(told.around.to_live, after->to_live) << name;
    ASSERT_EQ(told.around.between.size(), after->between.size()) << name;
    for (size_t i = 0; i < after->between.size(); ++i) {
        EXPECT_EQ(told.around.between[i].relation, after->between[i].relation) << name;
        EXPECT_EQ(told.around.between[i].confidence, after->between[i].confidence) << name;
    }
}

TEST(StoreDecisions, OutcomePolaritySignalWords) {
    struct Case {
        const char* text;
        OutcomeSignal want;
    };
    const Case cases[] = {
        {"", OutcomeSignal::None},
        {"deployed to staging", OutcomeSignal::None},
        {"unsuccessful", OutcomeSignal::None},
        {"it fails sometimes", OutcomeSignal::Negative},
        {"two errors remain", OutcomeSignal::Negative},
        {"TIMEOUTS everywhere", OutcomeSignal::Negative},
        {"build failed", OutcomeSignal::Negative},
        {"服务崩溃了", OutcomeSignal::Negative},
        {"error in step 2 but tests passed", OutcomeSignal::Positive},
        {"crash fixed", OutcomeSignal::Positive},
        {"Successfully migrated", OutcomeSignal::Positive},
        {"success", OutcomeSignal::Positive},
        {"OK", OutcomeSignal::Positive},
        {"resolved, no panic", OutcomeSignal::Positive},
        {"部署成功", OutcomeSignal::Positive},
        {"测试通过但有报错", OutcomeSignal::Positive},
        {"fix applied, passes locally, succeeding", OutcomeSignal::None},  // not whole success words
        {"okay", OutcomeSignal::None},
        {"ok-ish result", OutcomeSignal::Positive},  // '-' separates words
        {"ok2 rollout", OutcomeSignal::None},
        {"PASSED_all checks", OutcomeSignal::Positive},  // '_' separates words
        {"café ok", OutcomeSignal::Positive},            // not ASCII: the Unicode word rules
        {"über-fixed", OutcomeSignal::Positive},
        {"naïveok", OutcomeSignal::None},
    };
    for (const auto& c : cases) EXPECT_EQ(store::outcome_polarity(c.text), c.want) << c.text;
}

TEST(StoreDecisions, PositiveOutcomeRetiresEarlierNegativeEdges) {
    struct Case {
        const char* name;
        std::optional<std::string> earlier_polarity;
        const char* earlier_outcome;
        std::optional<std::string> new_polarity;
        const char* new_outcome;
        bool retired;
    };
    const Case cases[] = {
        {"stored negative, new positive", "negative", "slow", "positive", "fast", true},
        {"stored negative, new mixed", "negative", "slow", "mixed", "fast", false},
        {"stored negative, new neutral", "negative", "slow", "neutral", "fast", false},
        {"stored negative, new without signal", "negative", "slow", std::nullopt, "latency unchanged", false},
        {"stored negative, new text passed", "negative", "slow", std::nullopt, "tests passed", true},
        {"NULL with failure word", std::nullopt, "build failed", "positive", "build green", true},
        {"NULL where success wins", std::nullopt, "crash fixed", "positive", "stable", false},
        {"stored mixed", "mixed", "build failed", "positive", "green", false},
        {"stored negative, new negative", "negative", "slow", "negative", "slower", false},
    };
    for (const auto& c : cases) {
        auto s = open_mem();
        const std::string d = "use connection pooling";
        const auto first = record(s, decision(d, c.earlier_outcome, c.earlier_polarity));
        FixedNow now(1800000000);
        const auto second = record(s, decision(d, c.new_outcome, c.new_polarity));
        EXPECT_EQ(second.decision_id, first.decision_id) << c.name;
        auto old_edge = store::edge_by_id(s, first.edge_id);
        ASSERT_TRUE(old_edge.ok() && old_edge->has_value()) << c.name;
        EXPECT_EQ((*old_edge)->valid_to, c.retired ? std::optional<int64_t>(1800000000) : std::nullopt) << c.name;
        EXPECT_EQ((*old_edge)->superseded_by, std::nullopt) << c.name;
        auto new_edge = store::edge_by_id(s, second.edge_id);
        ASSERT_TRUE(new_edge.ok() && new_edge->has_value()) << c.name;
        EXPECT_EQ((*new_edge)->outcome_polarity, c.new_polarity) << c.name;  // the heuristic is never stored
        EXPECT_EQ((*new_edge)->discovered_at, 1800000000) << c.name;
        // The write tells what a live graph needs to switch the retired edge
        // off: its ends and relation, and what stays live around it, as a
        // read after the commit finds them.
        ASSERT_EQ(second.retired_edges.size(), c.retired ? 1u : 0u) << c.name;
        if (!c.retired) continue;
        expect_told_as_read(s, first.edge_id, second.retired_edges[0], c.name);
    }
}

// A retired edge whose ends keep another live edge between them: the write
// tells that edge, and that both ends stay live.
TEST(StoreDecisions, ARetiringWriteTellsWhatStaysLiveBetweenTheEnds) {
    auto s = open_mem();
    const std::string d = "use connection pooling";
    record(s, decision(d, "slow", "mixed", std::nullopt, 0.7));  // not negative: stays live
    record(s, decision(d, "slow", "negative"));
    const auto positive = record(s, decision(d, "fast", "positive"));
    ASSERT_EQ(positive.retired_edges.size(), 1u);
    const auto& around = positive.retired_edges[0].around;
    ASSERT_EQ(around.between.size(), 1u);
    EXPECT_EQ(around.between[0].relation, "caused");
    EXPECT_EQ(around.between[0].confidence, 0.7);
    EXPECT_TRUE(around.from_live);
    EXPECT_TRUE(around.to_live);
}

// Writes that retire edges tell, for each, its ends and relation and what
// stays live around them once the write is in, as a read after the commit
// finds them: an invalidation beside a live edge and alone, and a
// supersession of both edges of one decision (read after both are retired);
// on a file, whose commits are followed, and in memory.
TEST(StoreDecisions, RetiringWritesTellWhatStaysLiveAroundEachEdge) {
    qv::testing::TempDir dir;
    for (const bool on_file : {false, true}) {
        auto s = on_file ? store::CausalStore::open(dir.path() / "m.db").value() : open_mem();
        const std::string where = on_file ? "file" : "memory";
        const std::string d = "use connection pooling";
        const auto kept = record(s, decision(d, "slow", "mixed", std::nullopt, 0.7));
        const auto parallel = record(s, decision(d, "slow", "negative"));
        const auto alone = record(s, decision("cache the index", "stale reads", "negative"));
        const auto hot = record(s, decision("shard by tenant", "hot shard", "negative"));
        const auto uneven = record(s, decision("shard by tenant", "uneven load", "negative"));

        store::RetiredEdge beside;
        ASSERT_TRUE(*store::invalidate_edge(s, parallel.edge_id, {}, &beside)) << where;
        expect_told_as_read(s, parallel.edge_id, beside, where + ", beside a live edge");
        EXPECT_EQ(beside.around.between.size(), 1u) << where;
        store::RetiredEdge lone;
        ASSERT_TRUE(*store::invalidate_edge(s, alone.edge_id, {}, &lone)) << where;
        expect_told_as_read(s, alone.edge_id, lone, where + ", alone");
        EXPECT_FALSE(lone.around.from_live) << where;
        EXPECT_FALSE(lone.around.to_live) << where;

        // The edge retired already is left out.
        auto superseded = store::retire_edges_superseded(s, {hot.edge_id, alone.edge_id, uneven.edge_id}, kept.edge_id,
                                                         1800000000, {});
        ASSERT_TRUE(superseded.ok()) << where;
        ASSERT_EQ(superseded->size(), 2u) << where;
        expect_told_as_read(s, hot.edge_id, (*superseded)[0], where + ", superseded first");
        expect_told_as_read(s, uneven.edge_id, (*superseded)[1], where + ", superseded second");
        EXPECT_FALSE((*superseded)[0].around.from_live) << where;
    }
}

// Every chunk holding exactly the decision's text has its negative edges
// retired (an import may have stored the text under an id of its own); a
// text that differs in case is another decision.
TEST(StoreDecisions, RetirementCoversEveryChunkOfTheDecisionText) {
    auto s = open_mem();
    const std::string d = "use connection pooling";
    const auto first = record(s, decision(d, "slow", "negative"));
    const int64_t imported = qv::testing_rows::add_decision(s, "-imported", d, "timeouts", 1700000001, "negative");
    const int64_t other_case =
        qv::testing_rows::add_decision(s, "-case", "Use connection pooling", "timeouts again", 1700000001, "negative");
    FixedNow now(1800000000);
    const auto second = record(s, decision(d, "fast", "positive"));
    EXPECT_EQ(second.decision_id, first.decision_id);
    std::vector<int64_t> retired = second.retired_edge_ids;
    std::sort(retired.begin(), retired.end());
    EXPECT_EQ(retired, (std::vector<int64_t>{first.edge_id, imported}));
    EXPECT_EQ(scalar(s, fmt::format("SELECT COUNT(*) FROM causal_edges WHERE valid_to = 1800000000 AND id IN ({}, {})",
                                    first.edge_id, imported)),
              2);
    EXPECT_EQ(scalar(s, fmt::format("SELECT valid_to IS NULL FROM causal_edges WHERE id = {}", other_case)), 1);
}

TEST(StoreDecisions, RefusedCallWritesNothing) {
    struct Case {
        const char* relation;
        std::optional<std::string> polarity;
        const char* error;
    };
    const Case cases[] = {
        {"causes", "positive",
         "invalid relation \"causes\": expected caused, enabled, prevented, no_effect or co_occurrence"},
        {"caused", "Positive", "invalid outcome polarity \"Positive\": expected positive, negative, mixed or neutral"},
    };
    const char* tables[] = {"chunks", "bm25_index", "causal_edges", "decision_forks"};
    for (const auto& c : cases) {
        auto s = open_mem();
        auto earlier = decision("retry with backoff", "still failing");
        earlier.context = "flaky network";
        const auto first = record(s, earlier);
        auto other = decision("drop the retries", "gave up", "negative");
        other.context = "flaky network";
        record(s, other);

        std::vector<int64_t> before;
        for (auto t : tables) before.push_back(rows(s, t));
        auto rec = decision("retry with backoff", "brand new outcome words", c.polarity);
        rec.relation = c.relation;
        rec.context = "flaky network";
        rec.influenced_by = std::vector<int64_t>{first.edge_id};
        auto got = store::record_decision_full(s, rec);
        ASSERT_FALSE(got.ok()) << c.relation;
        EXPECT_EQ(got.error().to_string(), c.error);
        for (size_t i = 0; i < std::size(tables); ++i) EXPECT_EQ(rows(s, tables[i]), before[i]) << tables[i];
        EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NOT NULL"), 0);
    }
}

TEST(StoreDecisions, FailedInsertRollsBackEverything) {
    auto s = open_mem();
    const auto first = record(s, decision("pin the version", "build failed", "negative"));
    const int64_t chunks = rows(s, "chunks"), postings = rows(s, "bm25_index");
    auto rec = decision("pin the version", "works now", "positive");
    rec.confidence = std::nan("");  // binds NULL: refused by NOT NULL after the retirement
    auto got = store::record_decision_full(s, rec);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(rows(s, "chunks"), chunks);
    EXPECT_EQ(rows(s, "bm25_index"), postings);
    EXPECT_EQ(rows(s, "causal_edges"), 1);
    EXPECT_FALSE((*store::edge_by_id(s, first.edge_id))->valid_to.has_value());
}

TEST(StoreDecisions, InfluencesKeepExistingIdsOnce) {
    auto s = open_mem();
    const auto base = record(s, decision("base decision", "base outcome"));
    struct Case {
        std::optional<std::vector<int64_t>> listed;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {std::vector<int64_t>{base.edge_id, 999, base.edge_id}, fmt::format("[{}]", base.edge_id)},
        {std::vector<int64_t>{999, 1000}, std::nullopt},
        {std::vector<int64_t>{}, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto rec = decision(fmt::format("influenced decision {}", n++), "outcome");
        rec.influenced_by = c.listed;
        const auto got = record(s, rec);
        auto pc = s.conn();
        auto stmt = (*pc)->prepare("SELECT influenced_by FROM causal_edges WHERE id = ?1");
        ASSERT_TRUE(stmt.ok());
        ASSERT_TRUE(stmt->bind(1, got.edge_id).ok());
        ASSERT_TRUE(*stmt->step());
        EXPECT_EQ(*stmt->get_opt_text(0), c.stored);
    }
}

TEST(StoreDecisions, ForksWithTenMostRecentOfTheSameContext) {
    auto s = open_mem();
    std::vector<int64_t> earlier;
    for (int i = 0; i < 12; ++i) {
        // Two edges per discovery second: ties go to the larger id.
        FixedNow now(1000 + i / 2);
        auto rec = decision(fmt::format("option number {}", i), "outcome", std::nullopt, "deploy");
        rec.context = "Friday  EVENING release";
        earlier.push_back(record(s, rec).edge_id);
    }
    FixedNow now(2000);
    auto rec = decision("the new option", "outcome", std::nullopt, " Deploy ");
    rec.context = "friday\tevening   Release ";
    const auto got = record(s, rec);

    auto edge = store::edge_by_id(s, got.edge_id);
    EXPECT_EQ((*edge)->context_fingerprint, std::string("deploy\x1f"
                                                        "friday evening release"));
    EXPECT_EQ((*edge)->context_text, rec.context);
    // Partners: the ten newest (by discovered_at, then id), i.e. all but the first two.
    auto pc = s.conn();
    auto stmt = (*pc)->prepare(
        "SELECT edge_id_a, edge_id_b, discovered_at FROM decision_forks WHERE edge_id_b = ?1"
        " ORDER BY edge_id_a");
    ASSERT_TRUE(stmt->bind(1, got.edge_id).ok());
    std::vector<int64_t> partners;
    while (*stmt->step()) {
        partners.push_back(stmt->column_int64(0));
        EXPECT_EQ(stmt->column_int64(2), 2000);
    }
    EXPECT_EQ(partners, std::vector<int64_t>(earlier.begin() + 2, earlier.end()));

    // The same decision recorded again in the same context does not fork with itself.
    const int64_t forks = rows(s, "decision_forks");
    auto again = decision("the new option", "different outcome", std::nullopt, "deploy");
    again.context = "friday evening release";
    const auto second = record(s, again);
    EXPECT_EQ(scalar(s, fmt::format("SELECT COUNT(*) FROM decision_forks WHERE edge_id_a = {} AND edge_id_b = {}",
                                    got.edge_id, second.edge_id)),
              0);
    EXPECT_EQ(rows(s, "decision_forks"), forks + 10);
}

// The edge a write returns stands in for reading the row back: every column
// must match, whether the chunks are new or reused.
TEST(StoreDecisions, ReturnedEdgeIsTheStoredRow) {
    auto s = open_mem();
    const auto base = record(s, decision("base decision", "base outcome"));
    struct Case {
        const char* name;
        store::DecisionRecord rec;
    };
    auto with = [](store::DecisionRecord r, auto change) {
        change(r);
        return r;
    };
    const Case cases[] = {
        {"new chunks, no tag", decision("split the cache per tenant", "hit rate doubled")},
        {"reused decision, new outcome", decision("base decision", "a second outcome", "positive", "infra", 0.7)},
        {"both chunks reused", decision("base decision", "base outcome", "negative", "", 0.95)},
        {"context and influences", with(decision("Ünïcode  Decision", "outcome ✅ passed", "mixed", " Deploy "),
                                        [&](store::DecisionRecord& r) {
                                            r.context = "Friday\tevening";
                                            r.influenced_by = std::vector<int64_t>{999, base.edge_id, base.edge_id};
                                            r.discovered_by = "rule";
                                            r.relation = "prevented";
                                        })},
        {"only missing influences",
         with(decision("another decision", "base outcome"),
              [](store::DecisionRecord& r) { r.influenced_by = std::vector<int64_t>{999}; })},
    };
    FixedNow now(1800000123);
    for (const auto& c : cases) {
        const auto got = record(s, c.rec);
        auto stored = store::edge_by_id(s, got.edge_id);
        ASSERT_TRUE(stored.ok() && stored->has_value()) << c.name;
        const auto& want = **stored;
        const auto& e = got.edge;
        EXPECT_EQ(e.id, want.id) << c.name;
        EXPECT_EQ(e.from_id, want.from_id) << c.name;
        EXPECT_EQ(e.from_id, got.decision_id) << c.name;
        EXPECT_EQ(e.from_text, want.from_text) << c.name;
        EXPECT_EQ(e.to_id, want.to_id) << c.name;
        EXPECT_EQ(e.to_text, want.to_text) << c.name;
        EXPECT_EQ(e.relation, want.relation) << c.name;
        EXPECT_EQ(e.confidence, want.confidence) << c.name;
        EXPECT_EQ(e.task_tag, want.task_tag) << c.name;
        EXPECT_EQ(e.event_time, want.event_time) << c.name;
        EXPECT_EQ(e.valid_to, want.valid_to) << c.name;
        EXPECT_EQ(e.access_count, want.access_count) << c.name;
        EXPECT_EQ(e.last_accessed_at, want.last_accessed_at) << c.name;
        EXPECT_EQ(e.discovered_by, want.discovered_by) << c.name;
        EXPECT_EQ(e.discovered_at, want.discovered_at) << c.name;
        EXPECT_EQ(e.outcome_polarity, want.outcome_polarity) << c.name;
        EXPECT_EQ(e.superseded_by, want.superseded_by) << c.name;
        EXPECT_EQ(e.context_fingerprint, want.context_fingerprint) << c.name;
        EXPECT_EQ(e.context_text, want.context_text) << c.name;
        EXPECT_EQ(e.influenced_by, want.influenced_by) << c.name;
    }
}

TEST(StoreDecisions, ContextFingerprint) {
    using O = std::optional<std::string>;
    EXPECT_EQ(store::context_fingerprint(O("Deploy"), std::nullopt), std::nullopt);
    EXPECT_EQ(store::context_fingerprint(std::nullopt, O("")), O("\x1f"));
    EXPECT_EQ(store::context_fingerprint(O(" A  b"), O("C\td ")), O("a b\x1f"
                                                                    "c d"));
}

// Two stores of one file, as two processes have it.
struct TwoStores {
    qv::testing::TempDir dir;
    std::filesystem::path db = dir / "memory.db";
    Result<store::CausalStore> here = store::CausalStore::open(db);
    Result<store::CausalStore> elsewhere = store::CausalStore::open(db);
};

// A decision stamped now takes its time once it holds the write lock. Here
// another process commits a later decision while this one waits for its
// turn: the file then still holds the decisions in the order of their
// times, the order a load lays them in, so a graph held elsewhere appends
// this one as it comes instead of loading whole.
TEST(StoreDecisions, ADecisionStampedNowIsNoOlderThanTheCommitsAheadOfIt) {
    constexpr int64_t kAsked = 1'800'000'000;
    constexpr int64_t kLater = kAsked + 5;
    TwoStores stores;
    auto& [dir, db, here, elsewhere] = stores;
    ASSERT_TRUE(here.ok() && elsewhere.ok());
    auto held = elsewhere->conn();
    ASSERT_TRUE(held.ok());
    sqlite::Connection& holder = **held;
    FixedNow now(kAsked);
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE").ok());

    static thread_local bool in_writer = false;
    bool other_committed = false;
    steps::set_hook_for_tests([&](std::string_view step) {
        if (!in_writer || step != sqlite::kStepTurnWait || other_committed) return;
        // While this write waits: time passes, and the holder records and commits.
        clock::set_now_for_tests(kLater);
        auto rec = decision("moved the cache to its own host", "hit rate rose");
        rec.event_time = clock::now_secs();
        EXPECT_TRUE(store::record_decision_full(holder, rec).ok());
        EXPECT_TRUE(holder.exec("COMMIT").ok());
        other_committed = true;
    });
    std::thread writer([&] {
        in_writer = true;
        auto r = store::record_decision_now(*here, decision("pinned the pool size", "timeouts vanished"), {});
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    });
    writer.join();
    steps::set_hook_for_tests(nullptr);
    ASSERT_TRUE(other_committed);

    auto reader = here->conn();
    ASSERT_TRUE(reader.ok());
    auto stmt = (*reader)->prepare("SELECT event_time FROM causal_edges ORDER BY id");
    ASSERT_TRUE(stmt.ok());
    std::vector<int64_t> times;
    while (*stmt->step()) times.push_back(stmt->column_int64(0));
    EXPECT_EQ(times, (std::vector<int64_t>{kLater, kLater}));
}

// A decision stamped now that waits behind another of its process (which
// waits for the write lock behind a holder that does not let go) fails at
// its own bound, counted from when it began to wait, not one bound after
// the other's; it fails as locked and names whom it waited behind.
TEST(StoreDecisions, AWriteQueuedBehindItsOwnProcessKeepsItsBound) {
    using namespace std::chrono_literals;
    TwoStores stores;
    auto& [dir, db, here, elsewhere] = stores;
    ASSERT_TRUE(here.ok() && elsewhere.ok());
    auto held = elsewhere->conn();
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE((*held)->exec("BEGIN IMMEDIATE").ok());
    qv::testing::LogCapture logs("warn");
    sqlite::set_write_turn_bound_for_tests(300ms);

    // The first write stays where it waits for the write lock until the
    // second has returned (a holder that outlasts the second's bound).
    static thread_local bool first = false;
    std::mutex mu;
    std::condition_variable cv;
    bool first_waits = false, second_returned = false;
    steps::set_hook_for_tests([&](std::string_view step) {
        if (!first || step != sqlite::kStepTurnWait) return;
        std::unique_lock lock(mu);
        first_waits = true;
        cv.notify_all();
        cv.wait_for(lock, 120s, [&] { return second_returned; });
    });
    std::thread one([&] {
        first = true;
        const WorkLabel label("record_decision");
        (void)store::record_decision_now(*here, decision("pinned the pool size", "timeouts vanished"), {});
    });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 120s, [&] { return first_waits; }));
    }
    auto second = store::record_decision_now(*here, decision("moved the cache", "hit rate rose"), {});
    {
        std::lock_guard lock(mu);
        second_returned = true;
    }
    cv.notify_all();
    ASSERT_TRUE((*held)->exec("COMMIT").ok());
    one.join();
    steps::set_hook_for_tests(nullptr);
    sqlite::set_write_turn_bound_for_tests(-1ms);

    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, ErrorKind::Locked);
    EXPECT_EQ(second.error().to_string(), db.string() + ": database is locked");
    const auto events = logs.events(sqlite::kMsgTurnWaited);
    ASSERT_FALSE(events.empty());
    const auto& fields = events[0]["fields"];
    EXPECT_EQ(fields["holder_pid"], static_cast<int64_t>(::getpid()));
    EXPECT_EQ(fields["holder"], "record_decision");
    EXPECT_GE(fields["waited_ms"].get<int64_t>(), 300);
}

}  // namespace

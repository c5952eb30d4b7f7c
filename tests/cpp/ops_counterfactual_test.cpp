// counterfactual_query: the pooled verdict table, the worked run with its
// prediction row, no row without evidence, and fork evidence outranking the
// pooled tallies (verdict and confidence).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corelib/embed/embed.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/options.h"
#include "corelib/store/decisions.h"
#include "tests/cpp/support/scoped_env.h"

namespace qv {
namespace {

using memory::ops::counterfactual_query;
using memory::ops::PolarityTally;
using memory::ops::pooled_verdict;

// Takes the counts in the order in which the report prints them: positive, negative, mixed,
// neutral.
PolarityTally tally(uint64_t pos, uint64_t neg, uint64_t mixed, uint64_t neutral) {
    PolarityTally t;
    t.positive = pos;
    t.negative = neg;
    t.mixed = mixed;
    t.neutral = neutral;
    return t;
}

// The net is positive minus negative minus half of mixed, so tally(2, 0, 1, 0) gives 2 - 0.5 =
// +1.5. Neutral episodes leave the net alone but still count as evidence: two options with nothing
// but neutral episodes are a tie at +0.0, not a case of missing episodes.
TEST(OpsCounterfactual, PooledVerdictTable) {
    struct Case {
        PolarityTally a, b;
        std::string verdict;
    };
    // The winner's net is printed first, so the second row reads +0.5 vs -1.0 although A is the
    // one at -1.0. An option without episodes is reported before any nets are compared: in the
    // fifth row, 0 against -1 would otherwise favor A.
    const Case cases[] = {
        {tally(2, 0, 1, 0), tally(1, 1, 0, 0), "recorded evidence favors A (net +1.5 vs +0.0)"},
        {tally(0, 1, 0, 0), tally(1, 0, 1, 3), "recorded evidence favors B (net +0.5 vs -1.0)"},
        {tally(1, 0, 0, 0), tally(2, 1, 0, 0), "insufficient evidence to distinguish (both net +1.0)"},
        {tally(0, 0, 0, 2), tally(0, 0, 0, 1), "insufficient evidence to distinguish (both net +0.0)"},
        {tally(0, 0, 0, 0), tally(0, 1, 0, 0), "insufficient evidence: no recorded episodes matching option A."},
        {tally(3, 0, 0, 0), tally(0, 0, 0, 0), "insufficient evidence: no recorded episodes matching option B."},
        {tally(0, 0, 0, 0), tally(0, 0, 0, 0),
         "📭 insufficient evidence: no recorded episodes for either option — record outcomes with record_decision to "
         "build it."},
    };
    for (const auto& c : cases) EXPECT_EQ(pooled_verdict(c.a, c.b), c.verdict);
}

// Each test gets its own fixture object and with it an empty in-memory store, so row counts start
// from zero. The tests fill the store through record, run the query on m_ and look at the
// resulting rows through count.
class OpsCounterfactualRun : public ::testing::Test {
protected:
    void SetUp() override {
        embed::testing::reinit();  // no embeddings endpoint: keyword search
        auto m = memory::Memory::open_in_memory("core");
        // A fatal failure in SetUp keeps the test body from running, so tests can use m_ without
        // checking it.
        ASSERT_TRUE(m.ok());
        m_ = *m;
    }
    void TearDown() override { embed::testing::reinit(); }

    // Writes one decision and outcome pair. Relation and event time are fixed, so records differ
    // just in their texts, confidence, polarity, context and tag. The assertion inside returns
    // from this helper alone; the calling test goes on after a failed write.
    void record(const std::string& decision, const std::string& outcome, double confidence, const std::string& polarity,
                std::optional<std::string> context = std::nullopt) {
        store::DecisionRecord r;
        r.decision = decision;
        r.outcome = outcome;
        r.relation = "caused";
        r.confidence = confidence;
        r.event_time = 1700000000;
        r.outcome_polarity = polarity;
        r.context = std::move(context);
        r.task_tag = tag_;
        auto w = store::record_decision_full(m_->store(), r);
        ASSERT_TRUE(w.ok()) << w.error().to_string();
    }
    // Runs a query that yields a single integer. It uses EXPECT because the ASSERT macros need a
    // function returning void, and it returns -1 on failure, a value no COUNT can produce.
    int64_t count(const std::string& sql) {
        auto pc = m_->store().conn();
        auto v = pc->conn().query_int64(sql);
        EXPECT_TRUE(v.ok());
        return v.ok() ? *v : -1;
    }

    // As a member this exists before SetUp runs and until after TearDown, so both embedding
    // re-initialisations happen while it is in place.
    testing::IsolatedSettings settings_;
    std::shared_ptr<memory::Memory> m_;
    // Copied into each record at the time of writing, so a test that needs a tag must set it
    // before its first call to record.
    std::optional<std::string> tag_;
};

TEST_F(OpsCounterfactualRun, WorkedRunLogsOnePrediction) {
    // A ends with one positive and one negative, net 0, and B with one negative, net -1. None of
    // the records has a context, so the expected text has no section on same-context branches.
    record("use redis cache", "latency dropped", 0.9, "positive");
    record("use redis cache", "cache stampede", 0.7, "negative");
    record("use memcached", "evictions spiked", 0.8, "negative");

    const std::string out =
        counterfactual_query(m_, {.decision = "use redis cache", .alternative = "use memcached", .limit = 5});
    // Read after the query, which is what inserts the row; the id then becomes part of the
    // expected text.
    const int64_t id = count("SELECT MAX(id) FROM pending_predictions");
    EXPECT_EQ(out,
              "⚠️ contrastive/empirical counterfactual over recorded alternatives — not a Pearl Rung-3 SCM "
              "counterfactual\n"
              "[bm25] Comparing recorded evidence:\n"
              "\n"
              "A. \"use redis cache\" (n=2): 1 positive / 1 negative / 0 mixed / 0 neutral\n"
              "   → \"cache stampede\" (conf 70%, negative)\n"  // repeats a query word: ranked first
              "   → \"latency dropped\" (conf 90%, positive)\n"
              "B. \"use memcached\" (n=1): 0 positive / 1 negative / 0 mixed / 0 neutral\n"
              "   → \"evictions spiked\" (conf 80%, negative)\n"
              "\n"
              "Conclusion: recorded evidence favors A (net +0.0 vs -1.0)\n"
              "📐 Prediction #" +
                  std::to_string(id) + " logged — resolved automatically when either option is recorded.\n");
    // All columns are tested in a single WHERE, so one wrong value brings the count to 0. The nets
    // 0 and -1 are 1 apart and are logged with confidence 0.25. The tag is null because neither
    // the records nor the query set one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_predictions WHERE option_a = 'use redis cache' AND option_b = "
                    "'use memcached' AND task_tag IS NULL AND verdict = 'prefer_a' AND method = 'contrastive' AND "
                    "confidence = 0.25 AND evidence IS NULL AND resolved_at IS NULL"),
              1);
}

// Each edge counts once, for the option that ranks it higher (A on a tie);
// an option without hits takes nothing from the other.
TEST_F(OpsCounterfactualRun, EdgesAreSharedOutByRank) {
    // Holds both queries, the exact tally line expected for each option, and the conclusion.
    struct Case {
        const char* decision;
        const char* alternative;
        std::string a_line, b_line, conclusion;
    };
    // The first two rows swap the options. "try memcached" shares no word with the recorded cache
    // edges, so the other option keeps all three, even as B, where it would lose a tie. In the
    // last row "latency" matches the outcome of the redis edge for both options, and "evictions"
    // matches the memcached edge for B alone, which leaves one edge each.
    const Case cases[] = {
        {"use redis cache", "try memcached",
         "A. \"use redis cache\" (n=3): 2 positive / 1 negative / 0 mixed / 0 neutral\n",
         "B. \"try memcached\" (n=0): 0 positive / 0 negative / 0 mixed / 0 neutral\n",
         "insufficient evidence: no recorded episodes matching option B."},
        {"try memcached", "use redis cache",
         "A. \"try memcached\" (n=0): 0 positive / 0 negative / 0 mixed / 0 neutral\n",
         "B. \"use redis cache\" (n=3): 2 positive / 1 negative / 0 mixed / 0 neutral\n",
         "insufficient evidence: no recorded episodes matching option A."},
        // The cache edge is found by both; it stays with A.
        {"redis latency", "latency evictions",
         "A. \"redis latency\" (n=1): 1 positive / 0 negative / 0 mixed / 0 neutral\n",
         "B. \"latency evictions\" (n=1): 0 positive / 1 negative / 0 mixed / 0 neutral\n",
         "recorded evidence favors A (net +1.0 vs -1.0)"},
    };
    for (const auto& c : cases) {
        // A new store for each case, because edges left from the previous one would change both
        // hits and tallies.
        auto fresh = memory::Memory::open_in_memory("core");
        ASSERT_TRUE(fresh.ok());
        m_ = *fresh;
        // Converted to std::string so that the text is compared and not the pointer.
        if (std::string(c.decision) == "redis latency") {
            record("use redis", "latency dropped", 0.9, "positive");
            record("switch to memcached", "evictions spiked", 0.8, "negative");
        } else {
            record("use redis cache", "latency dropped", 0.9, "positive");
            record("use redis cache", "p99 improved", 0.8, "positive");
            record("use redis cache", "cache stampede", 0.7, "negative");
        }
        const std::string out =
            counterfactual_query(m_, {.decision = c.decision, .alternative = c.alternative, .limit = 5});
        EXPECT_NE(out.find(c.a_line), std::string::npos) << out;
        EXPECT_NE(out.find(c.b_line), std::string::npos) << out;
        // The leading and trailing newlines tie the match to the whole conclusion line, with
        // nothing added after the verdict.
        EXPECT_NE(out.find("\nConclusion: " + c.conclusion + "\n"), std::string::npos) << out;
    }
}

TEST_F(OpsCounterfactualRun, NoEvidenceWritesNoRow) {
    // Nothing has been recorded, so both tallies are zero and line B follows line A directly, with
    // no outcome lines between them.
    const std::string out =
        counterfactual_query(m_, {.decision = "use redis cache", .alternative = "use memcached", .limit = 5});
    EXPECT_NE(out.find("A. \"use redis cache\" (n=0): 0 positive / 0 negative / 0 mixed / 0 neutral\n"
                       "B. \"use memcached\" (n=0): 0 positive / 0 negative / 0 mixed / 0 neutral\n\n"
                       "Conclusion: 📭 insufficient evidence: no recorded episodes for either option — record "
                       "outcomes with record_decision to build it.\n"),
              std::string::npos)
        << out;
    // This symbol opens the line that announces a logged prediction. Its absence and the empty
    // table together show that nothing was announced and nothing was written.
    EXPECT_EQ(out.find("📐"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_predictions"), 0);
}

// Pooled, B looks better (net +1 vs -1); in the same contexts A won two of
// three branches. The fork evidence decides, and sets the confidence too.
TEST_F(OpsCounterfactualRun, ForkEvidenceDecidesVerdictAndConfidence) {
    // Set before the first record so that all ten rows carry the tag.
    tag_ = "Bench";
    // Contexts one and two pair a positive redis outcome with a negative memcached one, and
    // context three is the reverse, so A wins 2 of 3. The records without a context add to the
    // pooled tallies alone: redis has 2 positive and 3 negative, memcached 3 positive and 2
    // negative.
    record("use redis cache", "latency dropped", 0.9, "positive", "ctx one");
    record("use redis cache", "p99 improved", 0.9, "positive", "ctx two");
    record("use redis cache", "cache stampede", 0.9, "negative", "ctx three");
    record("use redis cache", "stale reads", 0.9, "negative");
    record("use redis cache", "split brain", 0.9, "negative");
    record("use memcached", "hit rate up", 0.9, "positive", "ctx three");
    record("use memcached", "cpu calmer", 0.9, "positive");
    record("use memcached", "simpler ops", 0.9, "positive");
    record("use memcached", "evictions spiked", 0.9, "negative", "ctx one");
    record("use memcached", "memory blew up", 0.9, "negative", "ctx two");
    // The forks already exist before the query runs, so they come from recording both options
    // under the same context. There is one for each of the three shared contexts.
    ASSERT_EQ(count("SELECT COUNT(*) FROM decision_forks"), 3);

    // The tag is passed explicitly here, since tag_ affects what record writes and not the query.
    const std::string out = counterfactual_query(
        m_,
        {.decision = "use redis cache", .alternative = "use memcached", .task_tag = std::string("Bench"), .limit = 5});
    EXPECT_NE(out.find("\n🔀 Same-context branches (natural experiments, 3 pair(s)):\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nConclusion: same-context evidence favors A (2/3 contrasting pair(s)) (outranks the pooled "
                       "distribution)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_predictions WHERE verdict = 'prefer_a' AND confidence = 0.25"), 1)
        << "the pooled nets (+1 vs -1) would have given 0.5 for the option they favour";
    // Closed-world task tags (any case) get the replay hint, with the tag as given.
    EXPECT_NE(out.find(" logged — resolved automatically when either option is recorded.\n🧪 Closed-world decision "
                       "(task_tag=Bench): instead of estimating — replay it."),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace qv

// intervention_query: the no-precedent answer, verdicts of chains, and the
// stratified summary with its Simpson's paradox warning.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corelib/embed/embed.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/decisions.h"
#include "tests/cpp/support/scoped_env.h"

namespace qv {
namespace {

using memory::ops::intervention_query;

// Every test starts on its own empty in-memory memory. Records go straight into the store through
// record, and the tests then compare the text intervention_query gives back, so a change of
// wording in that answer has to be carried over here.
class OpsIntervention : public ::testing::Test {
protected:
    void SetUp() override {
        embed::testing::reinit();  // no embeddings endpoint: keyword and text seeds only
        auto m = memory::Memory::open_in_memory("core");
        ASSERT_TRUE(m.ok());
        m_ = *m;
    }
    void TearDown() override { embed::testing::reinit(); }

    // Writes through the store call rather than the record_decision operation, so the polarity is
    // stored just as the case gives it, and nullopt leaves it unset. A failed ASSERT in here ends
    // only this helper, not the calling test.
    void record(const std::string& decision, const std::string& outcome, std::optional<std::string> polarity,
                std::optional<std::string> tag = std::nullopt, const std::string& relation = "caused") {
        store::DecisionRecord r;
        r.decision = decision;
        r.outcome = outcome;
        r.relation = relation;
        r.task_tag = std::move(tag);
        // The verdict test depends on this value: a chain of one hop has the confidence of its
        // edge, so both print as 90%.
        r.confidence = 0.9;
        r.event_time = 1700000000;
        r.outcome_polarity = std::move(polarity);
        auto w = store::record_decision_full(m_->store(), r);
        ASSERT_TRUE(w.ok()) << w.error().to_string();
    }

    testing::IsolatedSettings settings_;
    std::shared_ptr<memory::Memory> m_;
};

TEST_F(OpsIntervention, EmptyStoreHasNoPrecedent) {
    EXPECT_EQ(intervention_query(m_, {.action = "deploy on friday"}),
              "[keyword] 📭 No precedent found for \"deploy on friday\" — absence of evidence is not evidence of "
              "safety. Proceed with caution, and record the outcome afterward with record_decision.");
}

TEST_F(OpsIntervention, VerdictOfAChainComesFromItsLastHop) {
    struct Case {
        std::optional<std::string> polarity;
        std::string outcome;
        std::string relation;
        std::string verdict;
    };
    // The first five rows give a polarity. In the last two it is unset and the verdict follows the
    // outcome's wording: "build failed" reads as danger, "tests passed" as safe. The two "latency
    // rose" rows differ only in relation, which alone turns danger into unknown.
    const Case cases[] = {
        {"positive", "latency dropped", "caused", "✅ SAFE"},
        {"negative", "latency rose", "caused", "⚠️ DANGER"},
        {"negative", "latency rose", "prevented",
         "ℹ️ UNKNOWN (failure outcome, but a prevented edge on this path blocked it before)"},
        {"mixed", "latency varied", "caused", "⚠️ WARNING (mixed outcome)"},
        {"neutral", "latency same", "caused", "ℹ️ UNKNOWN"},
        {std::nullopt, "build failed", "caused", "⚠️ DANGER"},
        {std::nullopt, "tests passed", "caused", "✅ SAFE"},
    };
    for (const auto& c : cases) {
        // Replaces m_ with a fresh memory, so the record of the case before is gone and the chain
        // under test is again number 1.
        SetUp();
        record("enable the warm cache", c.outcome, c.polarity, std::nullopt, c.relation);
        const std::string out = intervention_query(m_, {.action = "warm cache"});
        EXPECT_NE(out.find("Chain 1 " + c.verdict +
                           " (chain confidence: 90%):\n  hop 1: \"enable the warm cache\"\n"
                           "         →(" +
                           c.relation + ")→ \"" + c.outcome + "\"\n         edge confidence: 90%\n"),
                  std::string::npos)
            << out;
    }
}

// Depths 0 and 1 walk one hop; the header shows the bound asked for, up to
// the cap of 10.
TEST_F(OpsIntervention, DepthBoundInTheHeader) {
    record("enable cache", "latency dropped", "positive");
    // This decision repeats the first outcome word for word, which is what joins the two records
    // into a path. A bound of one hop gives one chain; a deeper one also counts the path of two
    // hops, which makes 2.
    record("latency dropped", "users happy", "positive");
    const std::pair<std::optional<uint64_t>, std::string> cases[] = {
        {0, "1 chain(s) (showing 1, max_depth=0)"},
        {1, "1 chain(s) (showing 1, max_depth=1)"},
        {std::nullopt, "2 chain(s) (showing 2, max_depth=3)"},
        {50, "2 chain(s) (showing 2, max_depth=10)"},
    };
    for (const auto& [depth, header] : cases) {
        const std::string out = intervention_query(m_, {.action = "enable cache", .max_depth = depth});
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(out.rfind("[bm25] Predicted effect(s) of \"enable cache\" — " + header + ":\n\n", 0), 0u) << out;
    }
}

// Pooled the chains end badly, within task_tag=t mostly well.
TEST_F(OpsIntervention, SimpsonsParadoxIsFlagged) {
    // Tag t gets 2 positive and 1 negative, tag u gets 2 negative. Pooled that is 2 against 3, so
    // the majority turns over between the stratum and the whole.
    record("deploy service", "users happy", "positive", "t");
    record("deploy service", "latency fine", "positive", "t");
    record("deploy service", "pager fired", "negative", "t");
    record("deploy service", "queue backed up", "negative", "u");
    record("deploy service", "disk filled", "negative", "u");

    // The tag narrows the chains shown to 3, while the summary still counts all 5.
    const std::string out = intervention_query(m_, {.action = "deploy service", .task_tag = std::string("t")});
    EXPECT_EQ(
        out.rfind("[bm25] Predicted effect(s) of \"deploy service\" — 3 chain(s) (showing 3, max_depth=3):\n\n", 0), 0u)
        << out;
    const std::string summary =
        "Stratified by task_tag (terminal outcomes):\n"
        "  pooled (n=5): 2 positive / 3 negative / 0 other → negative\n"
        "  task_tag=t (n=3): 2 positive / 1 negative / 0 other → positive\n"
        "  other strata (n=2): 0 positive / 2 negative / 0 other → negative\n"
        "  ⚠️ Simpson's paradox: pooled result is negative but within task_tag=t it is positive — pooled estimate "
        "likely confounded\n";
    // Without this check a shorter answer would make the unsigned subtraction below wrap.
    ASSERT_GE(out.size(), summary.size());
    EXPECT_EQ(out.substr(out.size() - summary.size()), summary);

    // A tag no chain carries: nothing shown, every chain in the other strata.
    const std::string none =
        intervention_query(m_, {.action = "deploy service", .task_tag = std::string("zzz"), .limit = 2});
    EXPECT_NE(none.find("— 0 chain(s) (showing 0, max_depth=3):\n\n(no chains within task_tag=zzz — see the "
                        "stratified summary below)\n\n"),
              std::string::npos)
        << none;
    // An empty stratum ties at 0 against 0 and reads as mixed. The limit of 2 does not cut the
    // counts, which still add up to 5.
    EXPECT_NE(none.find("  task_tag=zzz (n=0): 0 positive / 0 negative / 0 other → mixed\n"
                        "  other strata (n=5): 2 positive / 3 negative / 0 other → negative\n"),
              std::string::npos);
    // Pooled is negative but the stratum is mixed, not positive, so no reversal is reported.
    EXPECT_EQ(none.find("Simpson"), std::string::npos);
}

}  // namespace
}  // namespace qv

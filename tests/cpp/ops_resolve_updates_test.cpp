/*
 * Checks how resolve_updates looks for lessons that newer evidence has overturned. Edges that
 * share a decision are paired old against new, the model judges each pair, and a superseded old
 * edge gets valid_to set when apply is true. The tests build decisions with outcomes at chosen
 * event times and count retired edges and requests. A fake server gives the verdicts; use_model
 * must point the settings at it before the call.
 */
#include <gtest/gtest.h>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/supersession.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/memory_ops_fixture.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

using namespace qv;
using namespace qv::testing_graph;
using memory::ops::resolve_updates;

namespace {

// The fake's standing answer, so each request that is not scripted otherwise counts as superseded.
constexpr const char* kSupersedes = R"({"supersedes": true, "reasoning": "newer evidence"})";
// Follows the reply after a preview and after an applied run alike.
constexpr const char* kHint =
    "\nRe-run with apply=true to write, or `quorvel sleep` folds this into the next consolidation cycle.";

class OpsResolveUpdates : public MemoryOpsTest {
protected:
    int64_t retired() { return scalar("SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NOT NULL"); }
    // Takes the server as an argument because one test must run without any.
    void use_model(const qv::testing::FakeServer& fake) {
        settings_.set("QUORVEL_LLM_API", fake.base_url());
        settings_.set("QUORVEL_LLM_KEY", "test-key");
    }
    // One decision with outcomes recorded at the given event times (edge ids 1, 2, ...).
    void one_decision(const std::string& id, const std::vector<int64_t>& times) {
        // The shared decision chunk is what makes the outcomes comparable. For id "d" and two
        // times the outcomes are "d-o0" and "d-o1".
        add_chunk(s(), id, "decision " + id, 1);
        for (size_t i = 0; i < times.size(); ++i) {
            const std::string out = id + "-o" + std::to_string(i);
            add_chunk(s(), out, "outcome " + out, 2);
            // Edge ids follow the order of insertion across calls, so a second decision after two
            // outcomes starts at edge 3.
            add_edge(s(), id, out, "caused", 0.7, times[i]);
        }
    }

    qv::testing::IsolatedSettings settings_;
};

}  // namespace

TEST_F(OpsResolveUpdates, WithoutModelNothingIsJudged) {
    // Two outcomes form a candidate pair, so the reply comes from the missing model and not from a
    // lack of work.
    one_decision("d", {10, 20});
    for (bool apply : {false, true}) {
        EXPECT_EQ(resolve_updates(m_, {.limit = 5, .apply = apply}),
                  "⚠ No LLM configured (set QUORVEL_LLM_API + QUORVEL_LLM_KEY). Only the rule-based contradiction "
                  "pass on the write path runs; there is nothing for this tool to judge.");
    }
    EXPECT_EQ(retired(), 0);
}

TEST_F(OpsResolveUpdates, PreviewThenApplySkippingSupersededOldEdges) {
    qv::testing::FakeServer fake(4, kSupersedes);
    use_model(fake);
    one_decision("d", {10, 20, 30});  // pairs (1,3), (2,3), then (1,2)

    // Edges 1 and 2 each lose to edge 3, hence 2. The pass must remember edge 1 as superseded by
    // itself, because a preview writes no valid_to that could rule out (1,2).
    EXPECT_EQ(resolve_updates(m_, {.apply = false}),
              std::string("👀 Would supersede 2 lesson(s) (preview — nothing written) — superseded edges exit "
                          "retrieval (valid_to set).") +
                  kHint);
    EXPECT_EQ(retired(), 0);
    // Edge 1 is superseded by its first pair, so (1,2) is never sent.
    EXPECT_EQ(fake.requests().size(), 2u);

    // The preview stored no verdicts, so this run finds and judges the same pairs again.
    EXPECT_EQ(resolve_updates(m_, {.apply = true}),
              std::string("✓ Superseded 2 lesson(s) — superseded edges exit retrieval (valid_to set).") + kHint);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NOT NULL AND id IN (1, 2)"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NULL AND id = 3"), 1);

    // With edges 1 and 2 retired the decision has one live outcome left, so there is no pair to
    // judge.
    EXPECT_EQ(resolve_updates(m_, {.limit = 0, .apply = true}),
              "✓ No falsifications found: scanned repeated-decision pairs (limit 0) with the LLM judge; every old "
              "lesson held up. Nothing was applied.");
}

TEST_F(OpsResolveUpdates, FailedJudgmentsAreReportedNotHidden) {
    qv::testing::FakeServer fake(4, kSupersedes);
    use_model(fake);
    one_decision("a", {1, 10});  // pair (1,2), judged second
    one_decision("b", {2, 20});  // pair (3,4), judged first

    // The first request fails: one lesson superseded, one pair unjudged.
    fake.script({{"path", "chat"}, {"status", 500}});
    // The pair of b, with the newest event, takes the 500; the pair of a gets the standing
    // verdict. A judge request is not repeated: a second attempt for b would have succeeded and
    // made the count 2.
    EXPECT_EQ(resolve_updates(m_, {.apply = false}),
              std::string("👀 Would supersede 1 lesson(s) (preview — nothing written) — superseded edges exit "
                          "retrieval (valid_to set).") +
                  kHint + "\n⚠ 1 candidate pair(s) could not be judged (LLM request failed); re-run to judge them.");

    // Every request fails: a failure, never "no falsifications".
    fake.script(nlohmann::json::array({{{"path", "chat"}, {"status", 500}}, {{"path", "chat"}, {"content", "maybe"}}}));
    // An answer that arrives but holds no verdict, here "maybe", counts as a failure like the HTTP
    // error. The reply quotes this later error rather than the 500.
    auto text = resolve_updates(m_, {.apply = true});
    EXPECT_EQ(text.rfind("❌ resolve_updates failed: the LLM judge failed on all 2 candidate pair(s), so no lesson "
                         "was judged: Failed to parse supersession verdict",
                         0),
              0u)
        << text;
    EXPECT_EQ(retired(), 0);

    // The pass itself reports the counts for the consolidation cycle.
    memory::ops::SupersessionReport report;
    fake.script({{"path", "chat"}, {"status", 503}});
    // Loaded after use_model, so it holds the fake's address and key.
    auto settings = llm::LlmSettings::load();
    ASSERT_TRUE(memory::ops::resolve_updates_pass(s(), 20, true, report, settings, false).ok());
    EXPECT_EQ(report.superseded, 1u);
    // A pair whose request failed counts under failed and not under judged, so two pairs split
    // into 1 and 1.
    EXPECT_EQ(report.judged, 1u);
    EXPECT_EQ(report.failed, 1u);
}

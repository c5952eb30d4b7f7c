/*
 * Exercises record_decision from the call down to the rows it leaves behind: the reply text, the
 * stored edge, pending predictions that the decision settles, and older lessons that a good
 * outcome retires. The fixture supplies an isolated memory, and tests that need a model or
 * embeddings point the settings at a fake server. Most checks compare the reply with the database,
 * reading the newest edge right after the call. Polarity links the later tests: it decides whether
 * a prediction was right and whether an old lesson gives way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "corelib/embed/embed.h"
#include "corelib/memory/graph_patches.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/edges.h"
#include "corelib/store/vectors.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

using namespace qv;
using namespace qv::testing_causal;
using nlohmann::json;
using qv::testing::FakeServer;
using qv::testing::IsolatedSettings;

namespace {

using qv::testing::EmbedderReset;

// Isolates settings, embedder and memory for each test. The members are destroyed in reverse
// order, so the memory goes first, then the settings are restored, and the embedder is reset last.
class OpsRecordDecision : public ::testing::Test {
protected:
    OpsRecordDecision() {
        // Clears the switch that would keep the model from judging polarity, so that a value in
        // the surrounding environment cannot change the results.
        iso_.set("QUORVEL_NO_LLM_POLARITY", std::nullopt);
        embed::testing::reinit();
        auto m = memory::Memory::open_in_memory("core");
        EXPECT_TRUE(m.ok());
        mem_ = *m;
    }

    // Wraps record_decision with defaults for what a test does not care about. Omitted source and
    // influences are passed on as nullopt, which the operation treats differently from an unknown
    // source or a list of unknown ids.
    std::string rec(const std::string& d, const std::string& o, std::optional<std::string> source = std::nullopt,
                    std::optional<std::vector<int64_t>> influenced = std::nullopt,
                    const std::string& relation = "caused", const std::string& tag = "concurrency") {
        return memory::ops::record_decision(mem_, {.decision = d,
                                                   .outcome = o,
                                                   .relation = relation,
                                                   .task_tag = tag,
                                                   .confidence_source = source,
                                                   .influenced_by = influenced});
    }
    const store::CausalStore& s() const { return mem_->store(); }
    // Finds the edge of the latest call by its highest id, so it must be read before anything else
    // is recorded.
    int64_t last_edge() { return scalar(s(), "SELECT MAX(id) FROM causal_edges"); }

    EmbedderReset reset_;  // first member: runs last, after iso_ restored the settings
    IsolatedSettings iso_;
    memory::ops::MemoryPtr mem_;
};

// Adds an open prediction. The texts go into the SQL unescaped, so they must not contain a single
// quote.
void add_prediction(const store::CausalStore& s, const std::string& a, const std::string& b,
                    const std::string& verdict) {
    exec(s,
         "INSERT INTO pending_predictions (created_at, option_a, option_b, verdict, method, confidence) VALUES (1, '" +
             a + "', '" + b + "', '" + verdict + "', 'contrastive', 0.5)");
}

}  // namespace

TEST_F(OpsRecordDecision, WorkedResultConfidenceAndInfluences) {
    // The seed provides a real edge id for the influence lists below.
    ASSERT_EQ(rec("seed decision", "seed outcome").rfind("✅ Recorded: ", 0), 0u);
    const int64_t k = last_edge();
    const auto ks = std::to_string(k);
    struct Case {
        std::optional<std::string> source;
        std::optional<std::vector<int64_t>> influenced;
        std::string confidence;
        std::string stored_source;
        std::string tail;
    };
    // The source picks the confidence: 0.60 when absent, 0.70 for rule, 0.95 for user_feedback and
    // 0.40 for temporal. Matching is case-sensitive, so "Rule" gets the default 0.60 yet is stored
    // as given. Influence ids are deduplicated, so {k, k, 99999} links k once and reports 99999 as
    // skipped. An empty list adds no line, while a list with only unknown ids says that none was
    // recorded.
    const Case cases[] = {
        {std::nullopt, std::vector<int64_t>{k, k, 99999}, "0.60", "llm_inferred",
         "\n🔗 Influenced by: #" + ks + " (skipped unknown id(s): #99999)"},
        {"rule", std::vector<int64_t>{k, k}, "0.70", "rule", "\n🔗 Influenced by: #" + ks},
        {"Rule", std::vector<int64_t>{}, "0.60", "Rule", ""},
        {"user_feedback", std::nullopt, "0.95", "user_feedback", ""},
        {"temporal", std::vector<int64_t>{998, 999, 998}, "0.40", "temporal",
         "\n🔗 Influenced by: none recorded (skipped unknown id(s): #998, #999)"},
    };
    for (const auto& c : cases) {
        const uint64_t writes = mem_->pending_writes();
        const std::string got = rec("used Redis mutex", "deadlock under load", c.source, c.influenced);
        const int64_t id = last_edge();
        EXPECT_EQ(got, "✅ Recorded: [concurrency] used Redis mutex →(caused)→ deadlock under load (confidence: " +
                           c.confidence + ", id: " + std::to_string(id) + ")" + c.tail);
        EXPECT_EQ(mem_->pending_writes(), writes + 1);
        auto edge = store::edge_by_id(s(), id);
        ASSERT_TRUE(edge.ok() && edge->has_value());
        EXPECT_EQ((*edge)->discovered_by, c.stored_source);
        // No chat endpoint is set in this test, so the polarity is derived from the outcome text
        // alone.
        EXPECT_EQ((*edge)->outcome_polarity, std::optional<std::string>("negative"));
    }
    EXPECT_EQ(rows(s(), "edge_embeddings"), 0);  // no embeddings endpoint

    // Long texts are cut for display only.
    const std::string long_d(70, 'd');
    const std::string got = rec(long_d, "fine");
    // The display keeps 59 characters and adds an ellipsis, 60 in all. The leading space in the
    // pattern ties the match to the start of the decision, so a longer run of d's would not pass.
    EXPECT_NE(got.find(" " + std::string(59, 'd') + "… →(caused)→ fine "), std::string::npos) << got;
    // The chunk still holds all 70 characters.
    EXPECT_EQ(scalar(s(), "SELECT COUNT(*) FROM chunks WHERE length(text) = 70"), 1);
}

TEST_F(OpsRecordDecision, RefusedRelationWritesNothing) {
    const uint64_t writes = mem_->pending_writes();
    // "causes" is not an accepted relation, although "caused" is. The refusal must leave edges,
    // chunks and the text index empty, so that no chunk remains without its edge.
    const std::string got = rec("try it", "went fine", std::nullopt, std::nullopt, "causes");
    EXPECT_EQ(got.rfind("❌ Failed to record: ", 0), 0u) << got;
    EXPECT_EQ(rows(s(), "causal_edges"), 0);
    EXPECT_EQ(rows(s(), "chunks"), 0);
    EXPECT_EQ(rows(s(), "bm25_index"), 0);
    // The write counter goes up by one even though nothing was stored, so it cannot be read as a
    // count of saved decisions.
    EXPECT_EQ(mem_->pending_writes(), writes + 1);
    EXPECT_EQ(rec("try it", "went fine", std::nullopt, std::nullopt, "co_occurrence").rfind("✅", 0), 0u);
}

TEST_F(OpsRecordDecision, ResolvesPendingPredictions) {
    FakeServer fake;
    iso_.set("QUORVEL_LLM_API", fake.base_url());
    iso_.set("QUORVEL_LLM_KEY", "k");
    const std::string line = "\n📐 Resolved 3 pending prediction(s) about this decision — see prediction_report.";
    struct Case {
        std::string judged;                           // the model's polarity word
        std::vector<std::optional<int64_t>> correct;  // per prediction below
    };
    // A good outcome proves a prediction right if it preferred the option taken: the first row
    // took a and gets 1, the second took b and gets 0. A negative outcome swaps the two. A
    // no_difference verdict, or a mixed outcome, leaves correct NULL while the row is still
    // resolved.
    const Case cases[] = {
        {"positive", {1, 0, std::nullopt}},
        {"negative", {0, 1, std::nullopt}},
        {"mixed", {std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        // Starts each case with four open rows, which keeps the count in the reply at 3 and lets
        // the query below read them in insertion order.
        exec(s(), "DELETE FROM pending_predictions");
        add_prediction(s(), "use redis", "use memcached", "prefer_a");   // taken: a
        add_prediction(s(), "use memcached", "use redis", "prefer_a");   // taken: b
        add_prediction(s(), "use redis", "use redis", "no_difference");  // taken: a
        add_prediction(s(), "use memcached", "Use Redis", "prefer_b");   // other case: untouched
        // The model's reply is itself JSON text, hence the inner dump before it is placed in the
        // content field.
        fake.script(json{{"path", "chat"}, {"content", json{{"polarity", c.judged}}.dump()}});
        const std::string got = rec("use redis", "it went somehow");
        EXPECT_NE(got.find(line), std::string::npos) << c.judged << ": " << got;
        auto pc = s().conn();
        ASSERT_TRUE(pc.ok());
        auto st =
            (*pc)->prepare("SELECT resolved_option, actual_polarity, correct FROM pending_predictions ORDER BY id");
        ASSERT_TRUE(st.ok());
        const char* options[] = {"a", "b", "a"};
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(*st->step());
            EXPECT_EQ(st->column_text(0), options[i]);
            EXPECT_EQ(st->column_text(1), c.judged);
            EXPECT_EQ(*st->get_opt_int64(2), c.correct[i]) << c.judged << " row " << i;
        }
        ASSERT_TRUE(*st->step());
        // The fourth row differs only in letter case from the decision and must remain open.
        EXPECT_TRUE(st->is_null(0));
    }

    // The switch skips the model even when set empty; the heuristic decides.
    iso_.set("QUORVEL_NO_LLM_POLARITY", "");
    // Forgets the requests made by the cases above, so the emptiness check covers just the next
    // call.
    fake.reset();
    rec("unrelated", "nothing notable");
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(*store::edge_by_id(s(), last_edge())->value().outcome_polarity, "neutral");
}

TEST_F(OpsRecordDecision, PositiveOutcomeRetiresNearNegativeLessons) {
    FakeServer fake;
    iso_.set("QUORVEL_EMBED_API", fake.base_url());
    iso_.set("QUORVEL_EMBED_KEY", "k");
    embed::testing::reinit();
    const std::vector<float> q = {1, 0, 0, 0, 0};
    // 17 / |(17, 9, 5, 2, 1)| = 17 / 20 = 0.85 exactly.
    const std::vector<float> at = {17, 9, 5, 2, 1};
    // Completes a unit vector: with 0.8499 as first component, the second is about 0.527, which
    // makes the cosine with q equal to 0.8499.
    const float y = static_cast<float>(std::sqrt(1.0 - 0.8499 * 0.8499));
    const std::vector<float> below = {0.8499f, y, 0, 0, 0};
    // Confirms that the two vectors really fall on either side of the limit after float rounding.
    // The first case retires at exactly 0.85, so the limit is inclusive, and a slight drift here
    // would test something else.
    ASSERT_EQ(store::cosine_similarity(q, at), 0.85);
    ASSERT_LT(store::cosine_similarity(q, below), 0.85);

    struct Case {
        std::vector<float> other;
        std::string other_outcome;
        std::string new_outcome;
        bool retired;
    };
    const Case cases[] = {
        {at, "requests failed", "tests passed", true},         {below, "requests failed", "tests passed", false},
        {at, "requests fixed", "tests passed", false},          // a positive lesson stays
        {at, "requests failed", "it crashed", false},           // a negative new outcome retires nothing
        {{1, 0, 0}, "requests failed", "tests passed", false},  // other length: ignored
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        // A separate tag per case keeps the decision texts distinct between rounds.
        const std::string tag = "t" + std::to_string(n);
        iso_.set("QUORVEL_NO_LLM_POLARITY", "1");
        ASSERT_EQ(
            memory::ops::record_decision(
                mem_, {.decision = "old way " + tag, .outcome = c.other_outcome, .relation = "caused", .task_tag = tag})
                .rfind("✅", 0),
            0u);
        const int64_t old_id = last_edge();
        // Sets the old lesson's vector explicitly, under the same model name that the new edge's
        // vector is stored with.
        ASSERT_TRUE(store::upsert_edge_embedding(s(), old_id, "shared", c.other).ok());
        // The graph is loaded before the second decision, so a retirement has to reach the live
        // graph as well as the table.
        mem_->ensure_graph();
        // Queued only after the old lesson was recorded, since that call could otherwise use up
        // the reply meant for the new decision.
        fake.script(json{{"path", "embeddings"}, {"embedding", q}});
        const std::string got = memory::ops::record_decision(
            mem_, {.decision = "new way " + tag, .outcome = c.new_outcome, .relation = "caused", .task_tag = tag});
        const int64_t new_id = last_edge();
        EXPECT_EQ(got.find('\n'), std::string::npos) << got;  // the pass adds no line
        auto old_edge = store::edge_by_id(s(), old_id);
        ASSERT_TRUE(old_edge.ok() && old_edge->has_value());
        EXPECT_EQ((*old_edge)->valid_to.has_value(), c.retired) << n;
        EXPECT_EQ((*old_edge)->superseded_by, c.retired ? std::optional<int64_t>(new_id) : std::nullopt) << n;
        // A retired edge is already off in the live graph; a kept one is still on.
        EXPECT_EQ(hippocampus::deactivate_causal_edge(*mem_, (*old_edge)->from_id, (*old_edge)->to_id, "caused",
                                                      store::LiveAround{}) > 0,
                  !c.retired)
            << n;
        // The new edge keeps its own vector in each case, whether or not it retired anything.
        EXPECT_EQ(scalar(s(), "SELECT COUNT(*) FROM edge_embeddings WHERE edge_id = " + std::to_string(new_id) +
                                  " AND model = 'shared'"),
                  1);
        // Retire whatever is left so later cases see only their own lesson.
        exec(s(), "UPDATE causal_edges SET valid_to = 1 WHERE valid_to IS NULL");
    }
}

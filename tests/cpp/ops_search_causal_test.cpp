/*
 * Takes search_causal through its ways of answering and pins the rendered text, whose leading tag
 * names the path taken. A query found inside a node's text is answered by graph recall; otherwise
 * keyword search answers, or semantic search once an embeddings endpoint is set. Without a query
 * it lists live edges. The tests insert chunks and edges by hand and rely on edge ids counting up
 * from 1, since later SQL updates and the expected "(#1)" marks refer to them.
 */
#include <gtest/gtest.h>

#include "corelib/embed/embed.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/vectors.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/memory_ops_fixture.h"
#include "tests/cpp/support/fake_server.h"
#include "tests/cpp/support/scoped_env.h"

using namespace qv;
using namespace qv::testing_graph;
using memory::ops::search_causal;

namespace {

class OpsSearchCausal : public MemoryOpsTest {
protected:
    // Runs before the base fixture sets up its memory. The member settings_ already exists at this
    // point, so the embedder starts from the isolated settings.
    void SetUp() override {
        embed::testing::reinit();  // no embeddings endpoint: the semantic step is skipped
        MemoryOpsTest::SetUp();
    }
    // The embedder is reached through free functions and its state outlives a fixture, so it is
    // initialised again on the way out as well.
    void TearDown() override { embed::testing::reinit(); }

    qv::testing::IsolatedSettings settings_;
};

}  // namespace

// The query equals the decision's text, which makes d1 the start node at 100%. Activation that
// passes over a prevented edge changes sign, so the outcome shows with a minus.
TEST_F(OpsSearchCausal, GraphRecallShowsSignedActivations) {
    add_chunk(s(), "d1", "add retries", 10);
    add_chunk(s(), "o1", "retry storm", 11);
    add_edge(s(), "d1", "o1", "prevented", 1.0, 20);
    EXPECT_EQ(search_causal(m_, {.query = "add retries"}),
              "[hippocampus/forward/l2] Activated 2/2 nodes via spreading activation:\n\n"
              "1. [100%+] \"add retries\"\n"
              "2. [21%-] \"retry storm\"\n");
}

TEST_F(OpsSearchCausal, KeywordPathRendersByDetailLevelAndBudget) {
    add_chunk(s(), "d1", "raise timeout budget", 1);
    add_chunk(s(), "o1", "requests succeed", 2);
    add_chunk(s(), "d2", "lower timeout budget", 3);
    add_chunk(s(), "o2", "requests fail", 4);
    add_chunk(s(), "d3", "drop timeout budget entirely for the background import job", 5);
    add_chunk(s(), "o3", "imports hang", 6);
    // Edges 1 and 2 carry the tag net and edge 3 has none, which the listing by task_tag and the
    // "[untagged]" mark rely on.
    add_edge(s(), "d1", "o1", "caused", 0.9, 10, "net");
    add_edge(s(), "d2", "o2", "caused", 0.8, 11, "net");
    add_edge(s(), "d3", "o3", "enabled", 0.7, 12);
    // Sets superseded_by but leaves valid_to empty, so edge 1 is still found and is shown with a
    // warning instead of disappearing.
    exec(s(), "UPDATE causal_edges SET superseded_by = 2 WHERE id = 1");

    // "budget timeout" is no node's substring, so the graph recall yields nothing.
    const std::string q = "budget timeout";
    struct Case {
        std::optional<std::string> detail;
        // 0 means no budget, and the heading then leaves out the budget note.
        uint64_t max_tokens;
        uint64_t limit;
        std::string want_prefix;
        std::string want_suffix;
    };
    // An absent detail level renders as l2. With a budget the heading still counts the 3 matches,
    // while the last line tells that 1 was cut, so two are shown: 250 is enough for two at full,
    // and 50 for two at l0.
    const Case cases[] = {
        {std::nullopt, 0, 1, "[bm25/l2] Found 1 past episode(s):\n\n",
         "1. (#1) [net] \"raise timeout budget\"\n   →(caused)→ \"requests succeed\"\n   confidence: 90%\n"
         "   ⚠ superseded later by a newer memory — check it before relying on this\n\n"},
        {"l1", 0, 1, "[bm25/l1] Found 1 past episode(s):\n\n",
         "1. (#1) [net] \"raise timeout budget\"\n   →(caused)→ \"requests succeed\" (confidence: 90%)\n"
         "   ⚠ superseded later by a newer memory — check it before relying on this\n"},
        {"full", 250, 3, "[bm25/full] Found 3 past episode(s) (token budget: 250):\n\n",
         "… 1 more result(s) truncated (token budget)\n"},
        {"l0", 50, 3, "[bm25/l0] Found 3 past episode(s) (token budget: 50):\n\n",
         "… 1 more result(s) truncated (token budget)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want_prefix);
        auto text =
            search_causal(m_, {.query = q, .limit = c.limit, .detail_level = c.detail, .max_tokens = c.max_tokens});
        EXPECT_EQ(text.substr(0, c.want_prefix.size()), c.want_prefix) << text;
        // Must stop the case on failure: with a shorter text the unsigned subtraction below would
        // wrap around and substr would throw.
        ASSERT_GE(text.size(), c.want_suffix.size()) << text;
        EXPECT_EQ(text.substr(text.size() - c.want_suffix.size()), c.want_suffix) << text;
    }
    // l0 cuts both texts to 40 characters and shows no confidence.
    auto l0 = search_causal(m_, {.query = "entirely background", .limit = 1, .detail_level = "l0"});
    // The decision keeps 39 characters plus the ellipsis, which makes 40. The outcome is shorter
    // and stays whole. This level also drops the quotation marks.
    EXPECT_EQ(l0,
              "[bm25/l0] Found 1 past episode(s):\n\n"
              "1. (#3) [untagged] drop timeout budget entirely for the ba… →(enabled)→ imports hang\n");
    // An empty answer names just the path in its tag, without a detail level.
    EXPECT_EQ(search_causal(m_, {.query = "zebra quantum"}),
              "[bm25] 📭 No past causal episodes found matching your query.");
    // Without a query: every live edge best confidence first, the limit cuts the list.
    EXPECT_EQ(search_causal(m_, {.task_tag = "net", .limit = 1, .explain = true}),
              "[keyword] Found 2 past episode(s) (showing 1):\n\n"
              "1. (#1) [net] \"raise timeout budget\"\n   →(caused)→ \"requests succeed\"\n   confidence: 90%\n"
              "   ↳ [seed]\n\n");
    // Returned edges count as accessed at the next checkout.
    EXPECT_GE(scalar("SELECT access_count FROM causal_edges WHERE id = 3"), 1);
}

// With explain set, the reply ends with an audit that looks for episodes whose outcome polarity
// opposes that of the best hit. Here the top belief is positive, so the negative episode is
// listed, while the mixed one does not count as opposition.
TEST_F(OpsSearchCausal, ExplainAuditsEvidenceAgainstTheTopBelief) {
    // Must rank first for the audit to start from a positive belief. It holds both query words
    // twice and its edge has the highest confidence.
    add_chunk(s(), "d1", "cache warmup before deploy cache warmup", 1);
    add_chunk(s(), "o1", "latency fine", 2);
    add_chunk(s(), "d2", "cache warmup skipped", 3);
    add_chunk(s(), "o2", "cold start", 4);
    add_chunk(s(), "d3", "cache warmup twice", 5);
    add_chunk(s(), "o3", "nothing notable", 6);
    add_edge(s(), "d1", "o1", "caused", 0.9, 10);
    add_edge(s(), "d2", "o2", "caused", 0.5, 11);
    add_edge(s(), "d3", "o3", "caused", 0.5, 12);
    exec(s(), "UPDATE causal_edges SET outcome_polarity = 'positive' WHERE id = 1");
    exec(s(), "UPDATE causal_edges SET outcome_polarity = 'negative' WHERE id = 2");
    exec(s(), "UPDATE causal_edges SET outcome_polarity = 'mixed' WHERE id = 3");

    // The words are in reverse order, so no node contains the query as a substring and the keyword
    // path answers.
    auto text = search_causal(m_, {.query = "warmup cache", .limit = 5, .explain = true});
    const std::string audit =
        "\n⚠️ contradicting history (1 episode(s) opposing the top belief):\n\n"
        "1. (#2) [untagged] \"cache warmup skipped\"\n   →(caused)→ \"cold start\"\n   confidence: 50%\n"
        "   ↳ [contradiction: opposes the success-belief of your top hit (no task_tag scope)]\n\n";
    ASSERT_GE(text.size(), audit.size());
    EXPECT_EQ(text.substr(text.size() - audit.size()), audit) << text;

    // Nothing opposes once the failing episode is gone.
    exec(s(), "UPDATE causal_edges SET valid_to = 1 WHERE id = 2");
    // The mixed episode is still live, so this also shows that mixed alone gives "none found".
    text = search_causal(m_, {.query = "warmup cache", .limit = 5, .explain = true});
    const std::string none = "\n⚠️ contradicting history: none found in top evidence pool.\n";
    EXPECT_EQ(text.substr(text.size() - none.size()), none) << text;
    // Without explain there is no audit.
    text = search_causal(m_, {.query = "warmup cache", .limit = 5, .explain = false});
    EXPECT_EQ(text.find("contradicting history"), std::string::npos);
}

// Once an endpoint is configured, an empty semantic result is final, although keyword search would
// find the edge by "timeout" and "budget".
TEST_F(OpsSearchCausal, EmbeddedEdgesAnswerSemanticallyWithoutKeywordFallback) {
    qv::testing::FakeServer fake(4);
    settings_.set("QUORVEL_EMBED_API", fake.base_url());
    settings_.set("QUORVEL_EMBED_KEY", "test-key");
    // SetUp has already initialised the embedder without an endpoint, so the new settings need
    // another pass.
    embed::testing::reinit();
    add_chunk(s(), "d1", "raise timeout budget", 1);
    add_chunk(s(), "o1", "requests succeed", 2);
    add_edge(s(), "d1", "o1", "caused", 0.9, 10);

    // An endpoint but no embedded edge: the semantic empty answer, no keyword search.
    EXPECT_EQ(search_causal(m_, {.query = "budget timeout"}),
              "[semantic] 📭 No past causal episodes found matching your query.");
    // Embeds the text of the later query instead of the edge's own text, so the stored and the
    // searched vector stand for the same words.
    auto vec = embed::embed_query("budget timeout");
    // Two layers to check: the call may fail, or succeed without a vector. That is why the vector
    // is reached with a double dereference below.
    ASSERT_TRUE(vec.ok() && vec->has_value());
    ASSERT_TRUE(store::upsert_edge_embedding(s(), 1, "shared", **vec).ok());
    EXPECT_EQ(search_causal(m_, {.query = "budget timeout", .detail_level = "l1"}),
              "[semantic/l1] Found 1 past episode(s):\n\n"
              "1. (#1) [untagged] \"raise timeout budget\"\n   →(caused)→ \"requests succeed\" (confidence: 90%)\n");
}

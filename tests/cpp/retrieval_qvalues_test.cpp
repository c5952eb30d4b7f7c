/*
 * Checks the scores a recall learns for graph nodes, along with the word-overlap and adjacency
 * reads beside them. Most tests assemble a small graph in memory from node and edge rows and
 * compare results with hand-worked numbers. Learning changes only the graph's own score array; a
 * separate write-back copies the scores to the chunk rows, so a learned value reaches the store
 * only if that call follows. The last two tests cover this second step, including a write that
 * fails partway.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "corelib/hippocampus/graph.h"
#include "corelib/hippocampus/load.h"
#include "corelib/retrieval/qvalues.h"
#include "corelib/retrieval/similarity.h"
#include "corelib/store/consolidation.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/store_rows_util.h"

using namespace qv;
using hippocampus::EdgeInput;
using hippocampus::EdgeKind;
using hippocampus::NodeInput;

namespace {

NodeInput node(const std::string& id, float q = 0.5f, int64_t created_at = 0) {
    NodeInput n;
    n.id = id;
    n.text = id;
    n.q_value = q;
    n.created_at = created_at;
    return n;
}

EdgeInput edge(const std::string& from, const std::string& to, bool active = true) {
    return EdgeInput{from, to, 1.0f, active, EdgeKind::Caused};
}

// Dereferences the lookup unchecked, so the id must be one the graph was assembled with.
uint32_t idx(const hippocampus::HippocampusGraph& g, const std::string& id) { return *g.find(id); }

}  // namespace

// Similarity is shared distinct words over all distinct words. "cache warmup" and "cache flush"
// share one of three, giving 1/3; "delta" is one of four, giving 0.25. Two empty sets count as
// equal, which avoids 0/0.
TEST(RetrievalSimilarity, TokenSetJaccard) {
    struct Case {
        const char* a;
        const char* b;
        float want;
    };
    const Case cases[] = {
        {"", "", 1.0f},
        {"the and of", "a an", 1.0f},  // stop words only: two empty sets
        {"", "cache warmup", 0.0f},
        {"cache warmup", "cache warmup", 1.0f},
        {"Cache WARMUP", "cache warmup", 1.0f},
        {"cache cache cache warmup", "cache warmup", 1.0f},
        {"cache warmup", "cache flush", 1.0f / 3.0f},
        {"alpha beta gamma delta", "delta", 0.25f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(retrieval::token_set_similarity(c.a, c.b), c.want) << c.a << " | " << c.b;
    }
}

TEST(RetrievalSimilarity, NeighbourLookupsReadTheCompressedRows) {
    auto g = hippocampus::assemble_graph({node("a"), node("b"), node("c")},
                                         {edge("a", "b", false), edge("c", "b"), edge("c", "b"), edge("b", "c")});
    auto nb = retrieval::neighbour_set(g, idx(g, "a"));
    EXPECT_EQ(nb, std::vector<uint32_t>{idx(g, "b")});  // the invalidated edge still counts
    auto in_b = retrieval::in_edges(g, idx(g, "b"));
    EXPECT_EQ(in_b, (std::vector<uint32_t>{idx(g, "c"), idx(g, "c")}));  // parallel edges repeat, a's is off
    // Node b has a incoming and c on both sides, through three edges, yet c must appear once. The
    // order isn't part of the contract, so both lists are sorted before comparing.
    auto nb_b = retrieval::neighbour_set(g, idx(g, "b"));
    std::sort(nb_b.begin(), nb_b.end());
    std::vector<uint32_t> want{idx(g, "a"), idx(g, "c")};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(nb_b, want);
    auto out_c = retrieval::out_edges(g, idx(g, "c"));
    ASSERT_EQ(out_c.size(), 2u);
    EXPECT_EQ(out_c[0].first, idx(g, "b"));
    // The second member numbers the edge, and parallel edges from one node take consecutive
    // numbers.
    EXPECT_EQ(out_c[1].second, out_c[0].second + 1);
}

// The rule is q + alpha * (1 + gamma * best - q), where best is the highest score among active
// successors. The worked example gives 0.5 + 0.1 * (1 + 0.72 - 0.5) = 0.622; counting the inactive
// edge to "off" would give 0.64. The clamp rows reach 2.7 and -0.5 before being stored as 1 and 0.
TEST(RetrievalQValues, UpdateRuleAndClamp) {
    struct Case {
        const char* name;
        float q;
        float alpha, gamma;
        float want;
    };
    // Node "n" has an active edge to "best" (q 0.8) and an inactive one to "off" (q 1.0).
    const Case with_successor[] = {
        {"worked example", 0.5f, 0.1f, 0.9f, 0.622f},
        {"alpha 0 keeps q", 0.3f, 0.0f, 0.9f, 0.3f},
        {"above 1 stored as 1", 0.9f, 2.0f, 1.0f, 1.0f},
        {"below 0 stored as 0", 0.5f, -2.0f, 0.0f, 0.0f},
    };
    for (const auto& c : with_successor) {
        auto g = hippocampus::assemble_graph({node("n", c.q), node("best", 0.8f), node("off", 1.0f)},
                                             {edge("n", "best"), edge("n", "off", false)});
        ASSERT_TRUE(retrieval::learn_q_value(g, "n", c.alpha, c.gamma)) << c.name;
        EXPECT_NEAR(g.q_values[idx(g, "n")], c.want, 1e-6) << c.name;
        // The successor's score is only read; learning on n must not alter it.
        EXPECT_FLOAT_EQ(g.q_values[idx(g, "best")], 0.8f) << c.name;
    }
    auto lone = hippocampus::assemble_graph({node("n", 0.2f)}, {});
    ASSERT_TRUE(retrieval::learn_q_value(lone, "n", 1.0f, 0.9f));
    EXPECT_FLOAT_EQ(lone.q_values[0], 1.0f);  // no successor: target 1 + gamma * 0
    // An unknown id is reported as false and leaves the scores untouched.
    EXPECT_FALSE(retrieval::learn_q_value(lone, "missing", 1.0f, 0.9f));
    EXPECT_FLOAT_EQ(lone.q_values[0], 1.0f);
}

TEST(RetrievalQValues, ValuesOutOfRangeAreClampedFirst) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float q, successor, want;
    };
    // alpha 0.1, gamma 0.9: q + 0.1 * (1 + 0.9 * v - q) with q and v in [0, 1].
    const Case cases[] = {
        {inf, 0.5f, 1.0f + 0.1f * (1.0f + 0.45f - 1.0f)}, {-inf, 0.5f, 0.1f * 1.45f},      {nan, 0.5f, 0.1f * 1.45f},
        {0.5f, inf, 0.5f + 0.1f * (1.0f + 0.9f - 0.5f)},  {0.5f, nan, 0.5f + 0.1f * 0.5f},
    };
    for (const auto& c : cases) {
        auto g = hippocampus::assemble_graph({node("n", c.q), node("next", c.successor)}, {edge("n", "next")});
        ASSERT_TRUE(retrieval::learn_q_value(g, "n", 0.1f, 0.9f));
        // The first case works out to 1.045, so the expectation needs the same upper cap as the
        // stored result.
        EXPECT_NEAR(g.q_values[idx(g, "n")], std::min(c.want, 1.0f), 1e-6) << c.q << " " << c.successor;
    }
}

TEST(RetrievalQValues, WriteBackUpdatesChunks) {
    auto s = store::CausalStore::open_in_memory();
    ASSERT_TRUE(s.ok());
    testing_graph::add_chunk(*s, "d1", "tune cache", 1);
    testing_graph::add_chunk(*s, "o1", "faster", 2);
    testing_graph::add_edge(*s, "d1", "o1", "caused", 0.9, 10);
    testing_graph::add_fact(*s, 1, "editor", "vim", "user", 0.8);
    auto g = hippocampus::load_graph_from_store(*s);
    ASSERT_TRUE(g.ok()) << g.error().to_string();
    ASSERT_TRUE(retrieval::learn_q_value(*g, "d1", 0.1f, 0.9f));
    ASSERT_TRUE(retrieval::persist_q_values(*g, *s).ok());
    auto pc = s->conn();
    ASSERT_TRUE(pc.ok());
    // Rounding to five decimals as an integer avoids comparing a float with the stored number
    // exactly.
    auto q = pc->conn().query_int64("SELECT CAST(ROUND(q_value * 100000) AS INTEGER) FROM chunks WHERE id = 'd1'");
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(*q, static_cast<int64_t>(std::lround(g->q_values[*g->find("d1")] * 100000.0)));
    // 50000 is the starting score of 0.5; without this check, a run that learned and wrote nothing
    // would still pass.
    EXPECT_NE(*q, 50000);
}

// A failing write ends the write-back with its error; the values written
// before it (in id order) stay, as they do when each write commits on its
// own, and nothing from it on is written.
TEST(RetrievalQValues, AFailedWriteKeepsTheWritesBeforeIt) {
    using Write = std::function<Status(const store::CausalStore&)>;
    const std::pair<const char*, Write> writes[] = {
        {"graph write-back",
         [](const store::CausalStore& s) {
             // The nodes are out of id order on purpose: without sorting, d would be written
             // before c is refused. The scores for a and b are exact in binary, so they print
             // unchanged.
             auto g = hippocampus::assemble_graph(
                 {node("d", 0.4f), node("b", 0.25f), node("c", 0.75f), node("a", 0.125f), node("scope:user")}, {});
             return retrieval::persist_q_values(g, s);
         }},
        {"store write",
         [](const store::CausalStore& s) {
             return store::write_chunk_q_values(s, {{"c", 0.75}, {"a", 0.125}, {"d", 0.375}, {"b", 0.25}});
         }},
    };
    for (const auto& [name, write] : writes) {
        auto s = store::CausalStore::open_in_memory();
        ASSERT_TRUE(s.ok());
        for (const char* id : {"a", "b", "c", "d"}) testing_graph::add_chunk(*s, id, id, 1);
        // ABORT undoes only the refused statement, so updates already committed to a and b survive
        // it.
        testing_graph::exec(*s,
                            "CREATE TRIGGER refuse_c BEFORE UPDATE ON chunks WHEN NEW.id = 'c' "
                            "BEGIN SELECT RAISE(ABORT, 'c refused'); END");
        const Status st = write(*s);
        ASSERT_FALSE(st.ok()) << name;
        EXPECT_NE(st.error().to_string().find("c refused"), std::string::npos)
            << name << ": " << st.error().to_string();
        // c and d still hold the 0.5 they were added with: c was refused and d comes after it.
        EXPECT_EQ(testing_rows::text_of(
                      *s, "SELECT group_concat(id || '=' || q_value, ' ') FROM (SELECT * FROM chunks ORDER BY id)"),
                  "a=0.125 b=0.25 c=0.5 d=0.5")
            << name;
    }
}

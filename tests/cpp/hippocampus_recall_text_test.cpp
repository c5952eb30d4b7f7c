/*
 * Checks the text that a recall returns, character by character, from the header line to the
 * truncation note. One small store is built and queried in both directions with different limits,
 * detail levels and token budgets. All runs share one memory, so the graph built by the first
 * query serves the rest, and the id pairs they queue add up until the end.
 */
#include <gtest/gtest.h>

#include "corelib/memory/memory.h"
#include "corelib/memory/recall_text.h"
#include "tests/cpp/graph_rows_util.h"

using namespace qv;
using namespace qv::testing_graph;

namespace {

std::shared_ptr<memory::Memory> scenario() {
    auto m = memory::Memory::open_in_memory("core");
    EXPECT_TRUE(m.ok());
    const auto& s = (*m)->store();
    add_chunk(s, "s", "deploy canary", 1);
    add_chunk(s, "o", "canary stable", 2);
    add_chunk(s, "h", "hub decision", 3);
    for (int i = 1; i <= 4; ++i) add_chunk(s, "t" + std::to_string(i), "target " + std::to_string(i), 3 + i);
    add_chunk(s, "d", "add retries", 10);
    add_chunk(s, "x", "retry storm", 11);
    add_cooccurrence(s, "s", "o", 1.0);
    // Four equal edges make the targets tie at 70%, so a limit of 2 also shows which of them is
    // listed first.
    for (int i = 1; i <= 4; ++i) add_edge(s, "h", "t" + std::to_string(i), "caused", 1.0, i);
    add_edge(s, "d", "x", "prevented", 1.0, 20);
    // Seeds at 0.665f and 0.515f: times 100 in 32-bit floats both land on a
    // half (66.5f, 51.5f), which rounds to even.
    add_chunk(s, "p1", "pct high", 30, "0.33");
    // With q-values 0.33 and 0.03 the seeds are (1 + q) / 2, or 0.665 and 0.515. They must print
    // as 66% and 52%; rounding halves up would give 67% for the first.
    add_chunk(s, "p2", "pct low", 31, "0.03");
    return *m;
}

}  // namespace

TEST(HippocampusRecallText, RendersRankedLinesWithBudgetAndNotes) {
    auto m = scenario();
    // A query that matches nothing gives no text at all and queues no pairs. That differs from a
    // limit of 0 below, which still gives the header.
    EXPECT_FALSE(hippocampus::render_recall(*m, "nothing like this", std::nullopt, false, 5, "l2", 0, false));
    EXPECT_TRUE(m->pending_pairs().empty());
    EXPECT_TRUE(m->graph_installed());  // built on the way

    struct Case {
        std::string query;
        bool reverse;
        uint64_t limit;
        std::string detail;
        uint64_t max_tokens;
        bool explain;
        std::string want;
    };
    // In a header such as "3/5", 3 is what the limit left of 5 activated nodes. The token budget
    // is applied afterwards, so that count stays 3 when only one line fits and the note reports
    // the other two. The reverse case goes from the outcome back over a prevented edge, and its
    // result is marked with a minus.
    const Case cases[] = {
        {"deploy", false, 5, "l2", 0, true,
         "[hippocampus/forward/l2] Activated 2/2 nodes via spreading activation:\n\n"
         "1. [75%+] \"deploy canary\"\n   ↳ [seed]\n"
         "2. [52%+] \"canary stable\"\n   ↳ [spread hop=1 via co_occurrence←\"deploy canary\"]\n"},
        {"hub", false, 3, "l2", 100, false,
         "[hippocampus/forward/l2] Activated 3/5 nodes via spreading activation (token budget: 100):\n\n"
         "1. [100%+] \"hub decision\"\n"
         "… 2 more result(s) truncated (token budget)\n"},
        {"hub", false, 2, "l0", 50, false,
         "[hippocampus/forward/l0] Activated 2/5 nodes via spreading activation (token budget: 50):\n\n"
         "1. [100%+] \"hub decision\"\n2. [70%+] \"target 1\"\n"},
        {"retry storm", true, 5, "l1", 0, false,
         "[hippocampus/reverse/l1] Activated 2/2 nodes via spreading activation:\n\n"
         "1. [75%+] \"retry storm\"\n2. [16%-] \"add retries\"\n"},
        {"hub", false, 0, "l2", 0, false, "[hippocampus/forward/l2] Activated 0/5 nodes via spreading activation:\n\n"},
        {"pct", false, 5, "l2", 0, false,
         "[hippocampus/forward/l2] Activated 2/2 nodes via spreading activation:\n\n"
         "1. [66%+] \"pct high\"\n2. [52%+] \"pct low\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto text = hippocampus::render_recall(*m, c.query, std::nullopt, c.reverse, c.limit, c.detail, c.max_tokens,
                                               c.explain);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, c.want);
    }
    // Every run queued the pairs of its activated ids (here all chunks).
    auto pairs = m->pending_pairs();
    ASSERT_FALSE(pairs.empty());
    // The deploy case ran first and ranked s above o, so their pair leads the queue.
    EXPECT_EQ(pairs.front(), (memory::IdPair{"s", "o"}));
}

// Searches of a ready memory never read the whole store on their own thread:
// the copies they keep between calls (the live edges, the keyword index) are
// read beside them, and they answer the same before and after.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/edge_keyword_index.h"
#include "corelib/store/refresh_beside.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/graph_rows_util.h"

namespace qv::memory {
namespace {

using testing_causal::decision;
using testing_causal::record;

const char* const kWords[] = {"kettle", "brew", "filter", "grind", "steam"};
const char* const kQueries[] = {"kettle", "brew filter", "grind 7", "steam result", "kettle grind outcome"};

// Both searches' answers to every query, in one text.
std::string answers(const std::shared_ptr<Memory>& m) {
    std::string out;
    for (const char* q : kQueries) {
        out += ops::search_memory(m, {.query = q});
        out += ops::search_causal(m, {.query = q});
    }
    return out;
}

TEST(SearchRefresh, NoSearchOfAReadyMemoryReadsTheWholeStoreOnItsThread) {
    testing_graph::TempDir dir;
    auto opened = Memory::open(dir.db(), "core");
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    auto m = std::move(opened).value();
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        record(m->store(), decision(std::string(kWords[i % 5]) + " step " + n + " " + kWords[(i + 2) % 5],
                                    "result " + n + " outcome", std::nullopt, std::nullopt, 0.9 - 0.01 * i));
    }
    m->ensure_graph();
    ASSERT_TRUE(m->graph_installed());

    const auto before = store::refresh_counts();
    const std::string first = answers(m);
    // Enough searches of the unchanged store that both copies fall due.
    for (uint32_t round = 0; round <= kQuietLookupsBeforeCopy; ++round) EXPECT_EQ(answers(m), first);
    EXPECT_EQ(store::refresh_counts().on_callers, before.on_callers);

    store::wait_for_refreshes();
    EXPECT_GE(store::refresh_counts().beside, before.beside + 2);
    EXPECT_TRUE(m->live_edges().holds_copy());
    EXPECT_TRUE(store::edge_keywords(m->store()).holds_index());
    // Answered from the copies now, the same bytes.
    EXPECT_EQ(answers(m), first);
    EXPECT_TRUE(m->live_edges().holds_copy());
    EXPECT_TRUE(store::edge_keywords(m->store()).holds_index());
    EXPECT_EQ(store::refresh_counts().on_callers, before.on_callers);
}

}  // namespace
}  // namespace qv::memory

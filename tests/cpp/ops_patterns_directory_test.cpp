/*
 * Pins down the exact text that search_patterns and causal_directory return for small in-memory
 * stores. Both tests first ask an empty store, then write chunks and edges straight into it, so
 * the output depends on rows chosen here. The pattern ids in the expected text follow insertion
 * order, so adding or moving an upsert changes those strings.
 */
#include <gtest/gtest.h>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/meta_edges.h"
#include "tests/cpp/graph_rows_util.h"

using namespace qv;
using namespace qv::testing_graph;
using memory::ops::causal_directory;
using memory::ops::search_patterns;

namespace {

std::shared_ptr<memory::Memory> fresh() {
    auto mem = memory::Memory::open_in_memory("core");
    // EXPECT is used because gtest's ASSERT macros only compile in functions that return void.
    EXPECT_TRUE(mem.ok());
    return *mem;
}

}  // namespace

TEST(OpsPatterns, ShowsKindsAndStratificationWarnings) {
    auto m = fresh();
    const auto& s = m->store();
    EXPECT_EQ(search_patterns(m, {}), "📭 No cross-task patterns found matching your query.");
    add_chunk(s, "a", "use blue deploys", 1);
    add_chunk(s, "b", "use canary deploys", 2);
    add_chunk(s, "c", "pin versions", 3);
    ASSERT_TRUE(store::upsert_meta_edge(s, "a", "b", "similar_to", "both stage rollouts", 0.7,
                                        std::vector<std::string>{"build", "deploy"}, true, true)
                    .ok());
    // Strata left as nullopt print as "?", while the first edge's list is joined with ", ". The
    // last flag is false here, so only the first edge gets the Simpson line.
    ASSERT_TRUE(store::upsert_meta_edge(s, "a", "c", "contradicts", "", 0.9, std::nullopt, true, false).ok());
    ASSERT_TRUE(
        store::upsert_meta_edge(s, "b", "c", "refines", "", 0.1, std::nullopt, std::nullopt, std::nullopt).ok());

    // Higher confidence comes first, so edge #2 at 0.9 precedes edge #1 at 0.7. The refines edge
    // also touches a matching chunk, but at 0.1 it falls outside the limit of 2. An empty
    // explanation still prints its indented line.
    EXPECT_EQ(search_patterns(m, {.query = "deploys", .limit = 2}),
              "Found 2 cross-task pattern(s):\n\n"
              "1. \"use blue deploys\" --[⚡ contradicts]--> \"pin versions\" (#2)\n   \n   confidence: 90%\n"
              "   ⚠️ confounded: 仅见于 task_tag=?，可能是该领域特有\n\n"
              "2. \"use blue deploys\" --[🔗 similar_to]--> \"use canary deploys\" (#1)\n   both stage rollouts\n"
              "   confidence: 70%\n"
              "   ⚠️ confounded: 仅见于 task_tag=build, deploy，可能是该领域特有\n"
              "   ⚠️ Simpson warning: 该模式在不同 task_tag 分层中 outcome 方向相反\n\n");
    // An empty strata list leaves the full-width comma right after "task_tag=".
    add_chunk(s, "d", "shard the queue", 4);
    ASSERT_TRUE(
        store::upsert_meta_edge(s, "c", "d", "repeated", "", 0.5, std::vector<std::string>{}, true, false).ok());
    EXPECT_EQ(search_patterns(m, {.query = "shard"}),
              "Found 1 cross-task pattern(s):\n\n"
              "1. \"pin versions\" --[🔁 repeated]--> \"shard the queue\" (#4)\n   \n   confidence: 50%\n"
              "   ⚠️ confounded: 仅见于 task_tag=，可能是该领域特有\n\n");
    EXPECT_EQ(search_patterns(m, {.query = "zebra"}), "📭 No cross-task patterns found matching your query.");
    // A limit of 0 yields the same message as a query without matches, although four edges exist.
    EXPECT_EQ(search_patterns(m, {.limit = 0}), "📭 No cross-task patterns found matching your query.");
}

TEST(OpsDirectory, ListsRecentDecisionsRetiredOnesToo) {
    auto m = fresh();
    const auto& s = m->store();
    EXPECT_EQ(causal_directory(m, {}), "📭 No decisions recorded yet — the quorvel directory is empty.");
    add_chunk(s, "d1", std::string(100, 'x'), 1);
    add_chunk(s, "o1", "fine", 2);
    add_chunk(s, "d2", "switch to ssd", 3);
    add_chunk(s, "o2", "faster builds", 4);
    add_edge(s, "d1", "o1", "caused", 0.5, 10, std::nullopt, 50);
    add_edge(s, "d2", "o2", "enabled", 0.5, 20, "infra");
    // The edge given 20 is listed before the one given 10. A missing tag prints as [?], and the
    // 100-character decision is cut to 80 characters plus three ASCII dots.
    EXPECT_EQ(causal_directory(m, {}),
              "# Your recent decisions (quorvel)\n\n"
              "- [infra] switch to ssd →(enabled)→ faster builds\n"
              "- [?] " +
                  std::string(80, 'x') +
                  "... →(caused)→ fine\n"
                  "\nUse trace_cause/search_causal/intervention_query with these decision texts for details.\n");
    EXPECT_EQ(causal_directory(m, {.limit = 0}), "📭 No decisions recorded yet — the quorvel directory is empty.");
}

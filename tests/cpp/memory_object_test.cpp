/*
 * Exercises a Memory's graph builds, its rebuild policy, its buffer of co-occurring id pairs and
 * the flush made when the last handle goes, plus the helpers truncate_chars and block_on. The
 * graph tests read graph_epoch, which rises by one with a build, to tell a rebuild from a call
 * that did nothing. Clock and load hook are set by the tests, so no case depends on sleeping.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "corelib/memory/memory.h"
#include "corelib/util/clock.h"
#include "tests/cpp/graph_rows_util.h"

using namespace qv;
using namespace qv::testing_graph;

namespace {

constexpr int64_t kT0 = 1'800'000'000;

// Leaves exactly one build behind, so callers start from epoch 1. The checks are EXPECT because
// ASSERT macros need a function that returns void.
std::shared_ptr<memory::Memory> built_memory() {
    auto r = memory::Memory::open_in_memory("core");
    EXPECT_TRUE(r.ok());
    add_chunk((*r)->store(), "d1", "a decision", 1);
    (*r)->ensure_graph();
    EXPECT_EQ((*r)->graph_epoch(), 1u);
    return *r;
}

std::vector<std::string> ids(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("c" + std::to_string(i));
    return out;
}

}  // namespace

TEST(MemoryObject, NewMemoryStartsEmpty) {
    auto m = memory::Memory::open_in_memory("core");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ((*m)->server(), "core");
    EXPECT_TRUE((*m)->graph_missing());
    EXPECT_FALSE((*m)->graph_installed());
    EXPECT_EQ((*m)->graph_node_count(), 0u);
    EXPECT_EQ((*m)->graph_epoch() + (*m)->graph_generation() + (*m)->pending_writes(), 0u);
    EXPECT_EQ((*m)->last_build_at(), 0);
    EXPECT_FALSE((*m)->graph_lacks_ids({"x"}));  // no graph: nothing to rebuild for
    (*m)->ensure_graph();
    (*m)->ensure_graph();
    EXPECT_EQ((*m)->graph_epoch(), 1u);
    EXPECT_TRUE((*m)->graph_lacks_ids({"x"}));  // empty id map
}

TEST(MemoryObject, RebuildPolicy) {
    struct Case {
        uint64_t pending;
        int64_t age;
        bool rebuilds;
    };
    // The cases sit on both sides of two limits: 512 pending writes rebuild at any age, fewer need
    // a graph at least 900 s old. With nothing pending, even a day-old graph stays.
    const Case cases[] = {
        {511, 899, false}, {512, 0, true}, {1, 900, true}, {0, 86400, false}, {511, 900, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pending << " pending, " << c.age << " s");
        auto m = built_memory();
        clock::set_now_for_tests(kT0);
        m->set_last_build_at_for_tests(kT0 - c.age);
        // Set after the build in built_memory, since a build clears the pending count.
        m->set_pending_writes_for_tests(c.pending);
        m->ensure_graph_fresh();
        EXPECT_EQ(m->graph_epoch(), c.rebuilds ? 2u : 1u);
        EXPECT_EQ(m->pending_writes(), c.rebuilds ? 0u : c.pending);
        clock::reset_now();
    }
}

TEST(MemoryObject, ConcurrentCallersBuildOnce) {
    auto m = memory::Memory::open_in_memory("core");
    ASSERT_TRUE(m.ok());
    auto mem = *m;
    std::mutex mu;
    std::condition_variable cv;
    bool loading = false, release = false;
    // Holds the building thread after its load and before the graph is installed. The wait gives
    // up mu, so the main thread can lock it to set release.
    mem->set_after_load_hook_for_tests([&] {
        std::unique_lock<std::mutex> lock(mu);
        loading = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    std::thread first([&] { mem->ensure_graph(); });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return loading; });
    }
    // The second caller finds the rebuild lock taken and returns at once.
    mem->ensure_graph();
    EXPECT_TRUE(mem->graph_missing());
    {
        // Setting the flag under mu keeps the notification from falling between the waiter's check
        // of release and its sleep.
        std::lock_guard<std::mutex> lock(mu);
        release = true;
    }
    cv.notify_all();
    first.join();
    EXPECT_EQ(mem->graph_epoch(), 1u);
    EXPECT_TRUE(mem->graph_installed());
}

TEST(MemoryObject, QueueCooccurrenceKeepsTheFirstPairs) {
    auto m = memory::Memory::open_in_memory("core");
    ASSERT_TRUE(m.ok());
    auto& mem = **m;
    mem.queue_cooccurrence({}, *store::read_content_id(mem.store()));
    mem.queue_cooccurrence({"a"}, *store::read_content_id(mem.store()));
    EXPECT_TRUE(mem.pending_pairs().empty());
    mem.queue_cooccurrence({"a", "b", "c"}, *store::read_content_id(mem.store()));
    EXPECT_EQ(mem.pending_pairs(), (std::vector<memory::IdPair>{{"a", "b"}, {"a", "c"}, {"b", "c"}}));
    mem.flush_cooccurrence();  // a, b, c are no chunks: skipped, buffer emptied
    EXPECT_TRUE(mem.pending_pairs().empty());

    // 91 ids make 4095 pairs; the first 4000 stay.
    mem.queue_cooccurrence(ids(91), *store::read_content_id(mem.store()));
    auto pairs = mem.pending_pairs();
    ASSERT_EQ(pairs.size(), 4000u);
    EXPECT_EQ(pairs.front(), (memory::IdPair{"c0", "c1"}));
    // Pairs of c0 .. c49 number 90 + 89 + ... + 41 = 3275; then c50 pairs with c51..c90 (40) ...
    size_t k = 0;
    memory::IdPair last;
    // Walks the pairs in queue order. After c49 there are 725 left: c50 to c75 take 715 (40 + ...
    // + 15), and the last 10 join c76 to c77..c86, so last ends as {c76, c86}.
    for (int i = 0; i < 91 && k < 4000; ++i) {
        for (int j = i + 1; j < 91 && k < 4000; ++j, ++k) last = {"c" + std::to_string(i), "c" + std::to_string(j)};
    }
    EXPECT_EQ(pairs.back(), last);
    mem.queue_cooccurrence({"x", "y"}, *store::read_content_id(mem.store()));
    // A full buffer drops the newcomer and evicts nothing.
    EXPECT_EQ(mem.pending_pairs(), pairs);
}

TEST(MemoryObject, ReleasingTheLastHandleWritesPendingPairs) {
    TempDir dir;
    {
        auto m = memory::Memory::open(dir.db(), "core");
        ASSERT_TRUE(m.ok()) << m.error().to_string();
        // The chunks must exist, as a flush skips pairs whose ids are no chunks.
        for (int i = 0; i < 91; ++i) add_chunk((*m)->store(), "c" + std::to_string(i), "chunk", i);
        (*m)->queue_cooccurrence(ids(91), *store::read_content_id((*m)->store()));
        // Released on another thread, as the last holder may be any thread.
        std::thread([mem = std::move(*m)]() mutable { mem.reset(); }).join();
    }
    // The join has returned, so the release and its flush are over before the file is opened
    // again.
    auto s = store::CausalStore::open(dir.db());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(count_rows(*s, "SELECT COUNT(*) FROM cooccurrence_edges"), 4000);
    EXPECT_EQ(count_rows(*s, "SELECT COUNT(*) FROM cooccurrence_edges WHERE from_id = 'c0' AND to_id = 'c1'"), 1);
}

TEST(MemoryObject, TruncateChars) {
    struct Case {
        std::string text;
        size_t max;
        std::string want;
    };
    // The limit counts characters, not bytes, and includes the ellipsis: "abcdef" at 4 keeps three
    // and adds the mark, while seven Japanese characters fit in 7.
    const Case cases[] = {
        {"abcdef", 4, "abc…"}, {"abcd", 4, "abcd"},  {"", 0, ""},
        {"ab", 0, "…"},        {"äöüßéè", 3, "äö…"}, {"日本語テキスト", 7, "日本語テキスト"},
    };
    for (const auto& c : cases) EXPECT_EQ(memory::truncate_chars(c.text, c.max), c.want) << c.text;
    EXPECT_EQ(memory::block_on([] { return 41 + 1; }), 42);
}

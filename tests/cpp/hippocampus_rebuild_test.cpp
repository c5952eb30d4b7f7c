#include <gtest/gtest.h>

#include "corelib/memory/graph_patches.h"
#include "corelib/memory/memory.h"
#include "corelib/util/clock.h"
#include "corelib/util/log.h"
#include "tests/cpp/graph_rows_util.h"

using namespace qv;
using namespace qv::testing_graph;

namespace {

constexpr int64_t kT0 = 1'800'000'000;

struct Fixture {
    std::shared_ptr<memory::Memory> m;
    Fixture() {
        clock::set_now_for_tests(kT0);
        auto r = memory::Memory::open_in_memory("mcp-http");
        EXPECT_TRUE(r.ok());
        m = *r;
        add_chunk(m->store(), "d1", "first decision", 1);
    }
    ~Fixture() { clock::reset_now(); }
    void rebuild() {
        auto lock = m->try_rebuild_lock();
        ASSERT_TRUE(lock.owns_lock());
        m->rebuild_graph();
    }
};

std::string captured_warnings(const std::function<void()>& body) {
    log::configure("warn", true, false);
    ::testing::internal::CaptureStderr();
    body();
    std::string out = ::testing::internal::GetCapturedStderr();
    log::init_from_env();
    return out;
}

}  // namespace

TEST(HippocampusRebuild, InstallsAndLowersPendingWritesByTheCountSeen) {
    struct Case {
        uint64_t at_start;
        std::function<void(memory::Memory&)> during_load;
        uint64_t after;
    };
    const Case cases[] = {
        {10, [](memory::Memory& m) { m.add_pending_writes(3); }, 3},
        {5, [](memory::Memory& m) { m.set_pending_writes_for_tests(2); }, 0},  // never below 0
        {0, [](memory::Memory&) {}, 0},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.m->set_pending_writes_for_tests(c.at_start);
        f.m->set_after_load_hook_for_tests([&] {
            clock::set_now_for_tests(kT0 + 50);  // installing later than the load began
            c.during_load(*f.m);
        });
        f.rebuild();
        EXPECT_TRUE(f.m->graph_installed());
        EXPECT_EQ(f.m->graph_epoch(), 1u);
        EXPECT_EQ(f.m->last_build_at(), kT0);
        EXPECT_EQ(f.m->pending_writes(), c.after);
        EXPECT_EQ(f.m->graph_node_count(), 1u);
    }
}

TEST(HippocampusRebuild, PatchDuringLoadDiscardsTheBuild) {
    Fixture f;
    f.rebuild();
    add_chunk(f.m->store(), "d2", "second decision", 2);
    f.m->set_pending_writes_for_tests(8);
    const int64_t built_at = f.m->last_build_at();
    clock::set_now_for_tests(kT0 + 100);
    f.m->set_after_load_hook_for_tests([&] { hippocampus::add_fact_node(*f.m, 3, "k", "v", "user", 0.5); });
    f.rebuild();
    EXPECT_EQ(f.m->graph_epoch(), 1u);
    EXPECT_EQ(f.m->last_build_at(), built_at);
    EXPECT_EQ(f.m->pending_writes(), 8u);
    EXPECT_TRUE(f.m->graph_has_node("fact:3"));  // the patched graph stays
    EXPECT_FALSE(f.m->graph_has_node("d2"));     // the discarded load had it
    f.m->set_after_load_hook_for_tests(nullptr);
    f.rebuild();
    EXPECT_TRUE(f.m->graph_has_node("d2"));
    EXPECT_EQ(f.m->graph_epoch(), 2u);
}

TEST(HippocampusRebuild, FailedBuildWarnsKeepsGraphAndRetriesAfterBackOff) {
    // With a graph installed: the warning, and the graph stays.
    {
        Fixture f;
        f.rebuild();
        add_chunk(f.m->store(), "bad", "broken", 5, "'x'");
        std::string err = captured_warnings([&] { f.rebuild(); });
        EXPECT_NE(err.find("graph build failed"), std::string::npos) << err;
        EXPECT_NE(err.find("\"server\":\"mcp-http\""), std::string::npos) << err;
        EXPECT_NE(err.find("Invalid column type"), std::string::npos) << err;
        EXPECT_TRUE(f.m->graph_installed());
        EXPECT_EQ(f.m->graph_node_count(), 1u);
    }
    // Without one: the slot is marked failed, not missing; a later ensure builds after the back-off.
    Fixture f;
    add_chunk(f.m->store(), "bad", "broken", 5, "'x'");
    captured_warnings([&] { f.m->ensure_graph(); });
    EXPECT_EQ(f.m->graph_state(), memory::GraphState::Failed);
    EXPECT_FALSE(f.m->graph_missing());
    exec(f.m->store(), "UPDATE chunks SET q_value = 0.5 WHERE id = 'bad'");
    clock::set_now_for_tests(kT0 + memory::kFailedBuildRetrySecs - 1);
    f.m->ensure_graph();
    EXPECT_EQ(f.m->graph_state(), memory::GraphState::Failed);
    clock::set_now_for_tests(kT0 + memory::kFailedBuildRetrySecs);
    f.m->ensure_graph();
    EXPECT_EQ(f.m->graph_state(), memory::GraphState::Ready);
    EXPECT_EQ(f.m->graph_node_count(), 2u);
}

// A freshness rebuild that a patch landing during its load discarded is not
// tried again by every recall while patches keep landing (a load slower than
// the gap between writes would be discarded each time, and each recall would
// wait for it): only once as many writes again are pending, or once no patch
// landed since the discard.
TEST(HippocampusRebuild, ADiscardedRefreshWaitsWhilePatchesKeepLanding) {
    Fixture f;
    f.rebuild();
    int64_t loads = 0;
    f.m->set_after_load_hook_for_tests([&] {
        ++loads;
        hippocampus::add_fact_node(*f.m, 100 + loads, "k", "during", "user", 0.5);
    });
    f.m->set_pending_writes_for_tests(memory::kRebuildPendingWrites + 1);
    f.m->ensure_graph_fresh();
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(f.m->graph_epoch(), 1u);
    for (int64_t i = 0; i < 100; ++i) {
        hippocampus::add_fact_node(*f.m, 1000 + i, "k", "between", "user", 0.5);
        f.m->add_pending_writes(1);
        f.m->ensure_graph_fresh();
    }
    EXPECT_EQ(loads, 1);
    f.m->add_pending_writes(memory::kRebuildPendingWrites);
    f.m->ensure_graph_fresh();
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(f.m->graph_epoch(), 1u);
    // No patch since that discard: the next recall's build stands.
    f.m->set_after_load_hook_for_tests(nullptr);
    f.m->ensure_graph_fresh();
    EXPECT_EQ(f.m->graph_epoch(), 2u);
    EXPECT_EQ(f.m->pending_writes(), 0u);
}

TEST(HippocampusRebuild, ADiscardedRefreshIsTriedAgainOncePatchesStop) {
    Fixture f;
    f.rebuild();
    int64_t loads = 0;
    f.m->set_after_load_hook_for_tests([&] {
        if (++loads == 1) hippocampus::add_fact_node(*f.m, 100, "k", "during", "user", 0.5);
    });
    f.m->set_pending_writes_for_tests(memory::kRebuildPendingWrites + 1);
    f.m->ensure_graph_fresh();  // discarded for the patch during its load
    hippocampus::add_fact_node(*f.m, 1000, "k", "after", "user", 0.5);
    f.m->add_pending_writes(1);
    // Seconds without a patch since the last one -> loads so far, installs.
    struct Quiet {
        int64_t secs;
        int64_t loads;
        uint64_t epoch;
    };
    for (const Quiet& q : {Quiet{0, 1, 1}, Quiet{1, 1, 1}, Quiet{2, 2, 2}}) {
        clock::set_now_for_tests(kT0 + q.secs);
        f.m->ensure_graph_fresh();
        EXPECT_EQ(loads, q.loads) << q.secs;
        EXPECT_EQ(f.m->graph_epoch(), q.epoch) << q.secs;
    }
}

// The prewarm thread: named "memory-prewarm", builds the graph of a file
// memory and reports it; never started for an in-memory memory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/prewarm.h"
#include "corelib/util/log.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/support/temp_dir.h"

namespace qv {
namespace {

bool prewarm_thread_running() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == memory::kPrewarmThreadName) return true;
    }
    return false;
}

class MemoryPrewarm : public ::testing::Test {
protected:
    void TearDown() override {
        log::set_sink_for_tests({});
        log::reinit_from_env_for_tests();
    }
    const qv::testing::TempDir tmp_{"qv-prewarm-"};
    const std::filesystem::path& dir_ = tmp_.path();
};

TEST_F(MemoryPrewarm, FileMemoryBuildsOnANamedThread) {
    auto m = memory::Memory::open(dir_ / "p.db", "core");
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    std::promise<void> loading, release, finished;
    auto release_future = release.get_future().share();
    (*m)->set_after_load_hook_for_tests([&loading, release_future] {
        loading.set_value();
        release_future.wait();
    });
    log::configure("quorvel_core::memory=debug", true, false);
    std::string event;
    log::set_sink_for_tests([&](std::string_view line) {
        if (line.find("graph prewarm finished") == std::string_view::npos) return;
        event = std::string(line);
        finished.set_value();
    });

    ASSERT_TRUE(memory::start_prewarm(*m));
    ASSERT_EQ(loading.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(prewarm_thread_running());
    release.set_value();
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(event.find("\"nodes\":0"), std::string::npos) << event;
    EXPECT_NE(event.find("\"server\":\"core\""), std::string::npos) << event;
    EXPECT_TRUE((*m)->graph_installed());
    (*m)->set_after_load_hook_for_tests({});
    // The thread is detached: let it end so later tests see no stray thread.
    for (int i = 0; i < 3000 && prewarm_thread_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(prewarm_thread_running());
}

// A search that arrives before the prewarm thread has taken the build
// answers from the keyword fallback and leaves the build to the thread.
TEST_F(MemoryPrewarm, PendingPrewarmLeavesTheBuildToTheThread) {
    auto m = memory::Memory::open(dir_ / "p.db", "core");
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    auto& mem = **m;
    testing_graph::add_chunk(mem.store(), "d1", "used redis mutex", 1);
    testing_graph::add_chunk(mem.store(), "o1", "deadlock under load", 2);
    testing_graph::add_edge(mem.store(), "d1", "o1", "caused", 0.9, 10);
    memory::ops::SearchMemoryParams args;
    args.query = "redis";

    mem.note_prewarm_started();
    EXPECT_EQ(memory::ops::search_memory(*m, args).rfind("[unified/bm25] Found 1 memories", 0), 0u);
    EXPECT_TRUE(mem.graph_missing());

    memory::Memory::run_graph_prewarm(*m);
    EXPECT_FALSE(mem.prewarm_pending());
    EXPECT_EQ(memory::ops::search_memory(*m, args).rfind("[unified/spread] Found 1 memories", 0), 0u);

    // Without a prewarm on its way the first recall builds, as before.
    auto again = memory::Memory::open(dir_ / "p.db", "core");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(memory::ops::search_memory(*again, args).rfind("[unified/spread] Found 1 memories", 0), 0u);
}

TEST_F(MemoryPrewarm, InMemoryMemoryIsNotPrewarmed) {
    auto m = memory::Memory::open_in_memory("core");
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE(memory::start_prewarm(*m));
    EXPECT_FALSE(prewarm_thread_running());
    EXPECT_FALSE((*m)->graph_installed());
}

}  // namespace
}  // namespace qv

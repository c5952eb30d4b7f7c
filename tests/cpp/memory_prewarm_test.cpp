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
#include "corelib/memory/prewarm.h"
#include "corelib/util/log.h"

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
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("qv-prewarm-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        log::set_sink_for_tests({});
        log::reinit_from_env_for_tests();
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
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

TEST_F(MemoryPrewarm, InMemoryMemoryIsNotPrewarmed) {
    auto m = memory::Memory::open_in_memory("core");
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE(memory::start_prewarm(*m));
    EXPECT_FALSE(prewarm_thread_running());
    EXPECT_FALSE((*m)->graph_installed());
}

}  // namespace
}  // namespace qv

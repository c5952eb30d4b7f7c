// A store in a process that forks: the child refuses what it inherited, lets
// it go without touching the file or the parent's threads, and opens the same
// file anew with locks of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

#include "corelib/store/checkpointer.h"
#include "corelib/store/store.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using qv::store::CausalStore;

constexpr unsigned kChildAlarmSecs = 30;

bool exec(const CausalStore& s, const std::string& sql) {
    auto pc = s.conn();
    return pc.ok() && (*pc)->exec(sql).ok();
}

bool insert_fact(const CausalStore& s, const std::string& key) {
    return exec(s, "INSERT INTO agent_facts (key, value, scope, source, confidence, created_at, updated_at) VALUES ('" +
                       key + "', 'v', 'user', 'test', 0.8, 1, 1)");
}

int64_t count_facts(const CausalStore& s, const std::string& key) {
    auto pc = s.conn();
    if (!pc.ok()) return -1;
    auto n = (*pc)->query_int64("SELECT COUNT(*) FROM agent_facts WHERE key = '" + key + "'");
    return n.ok() ? *n : -1;
}

// What the child does; its exit code is the first step that failed.
int child_body(std::optional<CausalStore>& inherited, const std::filesystem::path& path, int ready_w, int go_r) {
    alarm(kChildAlarmSecs);  // a hang kills the child: the parent sees a signal
    auto refused = inherited->conn();
    if (refused.ok() || refused.error().to_string() != qv::store::kMsgInheritedStore) return 10;
    auto own = CausalStore::open(path);
    if (!own.ok() || !insert_fact(*own, "child-1")) return 11;
    if (write(ready_w, "1", 1) != 1) return 12;
    char go = 0;
    if (read(go_r, &go, 1) != 1) return 13;
    // The parent has closed every connection it had to the file by now.
    if (!insert_fact(*own, "child-2")) return 14;
    inherited.reset();  // its checkpoint thread is the parent's: not joined here
    return 0;
}

TEST(StoreFork, ChildRefusesTheInheritedStoreAndKeepsItsWritesToTheSameFile) {
    const qv::testing::TempDir tmp("qv-fork-");
    const auto path = tmp / "m.db";
    std::optional<CausalStore> store;
    {
        auto opened = CausalStore::open(path);
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        store = std::move(opened).value();
    }
    ASSERT_TRUE(insert_fact(*store, "parent"));
    // A log past the wake-up threshold starts the checkpoint thread.
    ASSERT_TRUE(exec(*store, "CREATE TABLE scratch(x BLOB)"));
    ASSERT_TRUE(exec(*store,
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
                     "INSERT INTO scratch SELECT randomblob(4000) FROM n"));
    store->pool()->checkpointer()->wait_idle_for_tests();
    ASSERT_EQ(store->pool()->checkpointer()->checkpoints_run(), 1u);

    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    if (child == 0) _exit(child_body(store, path, ready[1], go[0]));
    ASSERT_GT(child, 0);
    close(ready[1]);
    close(go[0]);

    char ready_byte = 0;
    const bool child_ready = read(ready[0], &ready_byte, 1) == 1;
    // The parent's last connection goes: a close that could take the file
    // alone would checkpoint and delete the log the child writes to.
    store.reset();
    EXPECT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    close(ready[0]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(child_ready);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

    auto reopened = CausalStore::open(path);
    ASSERT_TRUE(reopened.ok());
    for (const char* key : {"parent", "child-1", "child-2"}) EXPECT_EQ(count_facts(*reopened, key), 1) << key;
}

}  // namespace

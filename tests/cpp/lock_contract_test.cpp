// The asserts of the lock contract fire in builds with assertions (the
// sanitizer build); elsewhere the same calls simply run.
#include <gtest/gtest.h>

#include "corelib/memory/memory.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/util/mutex.h"

using namespace qv;

TEST(LockContract, MutexKnowsItsHolder) {
    Mutex mu;
    {
        MutexLock lock(mu);
        mu.assert_held();
    }
    mu.assert_not_held();
    // try_lock takes the mutex without a guard object, so the unlock below must be explicit; it
    // also leaves the mutex free for the death check.
    ASSERT_TRUE(mu.try_lock());
    mu.assert_held();
    mu.unlock();
    // With assertions on, the statement runs in a child process that must die, and the empty
    // pattern accepts any message.
    EXPECT_DEBUG_DEATH(mu.assert_held(), "");
}

TEST(LockContract, NoSqlInsideANoSqlScope) {
    auto conn = sqlite::Connection::open_uri("file::memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn.ok());
    EXPECT_TRUE(conn->exec("CREATE TABLE t (x)").ok());
    // Prepared before the scope opens, since prepare is itself refused inside it; this lets step()
    // be checked on its own.
    auto stmt = conn->prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(stmt.ok());
    {
        const sqlite::NoSqlScope no_sql;
        EXPECT_TRUE(sqlite::NoSqlScope::active());
        EXPECT_DEBUG_DEATH((void)conn->exec("SELECT 1"), "");
        EXPECT_DEBUG_DEATH((void)conn->prepare("SELECT 1"), "");
        EXPECT_DEBUG_DEATH((void)stmt->step(), "");
    }
    EXPECT_FALSE(sqlite::NoSqlScope::active());
    EXPECT_TRUE(conn->query_int64("SELECT 1").ok());
}

TEST(LockContract, RebuildOnlyUnderTheRebuildLock) {
    auto m = memory::Memory::open_in_memory("core");
    ASSERT_TRUE(m.ok());
    EXPECT_DEBUG_DEATH((*m)->rebuild_graph(), "");
    {
        auto lock = (*m)->try_rebuild_lock();
        // Ownership is required before going on, because rebuilding without the lock is what the
        // check above expects to die.
        ASSERT_TRUE(lock.owns_lock());
        (*m)->rebuild_graph();
    }
    EXPECT_TRUE((*m)->graph_installed());
}

// The connection pool, the store handle's shared parts and the SQLite layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/checkpointer.h"
#include "corelib/store/chunks.h"
#include "corelib/store/store.h"
#include "corelib/util/clock.h"
#include "corelib/util/test_steps.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::sqlite::Connection;
using qv::sqlite::Transaction;
using qv::store::CausalStore;
using qv::store::PooledConn;

// A file store's directory is removed when the test program ends.
CausalStore open_store(bool in_memory) {
    static std::deque<qv::testing::TempDir> dirs;
    auto s = in_memory ? CausalStore::open_in_memory() : CausalStore::open(dirs.emplace_back("qv-pool-") / "m.db");
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return std::move(s).value();
}

// How many times the log at `wal` has started over since it was made: the
// checkpoint sequence of its header (big-endian, bytes 12..15), which SQLite
// raises at each start, whoever starts it (a restart checkpoint, or a writer
// that finds the log wholly copied and no reader in it), and writes with the
// first frame after it.
uint32_t log_starts(const fs::path& wal) {
    std::ifstream in(wal, std::ios::binary);
    unsigned char header[16] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
    return (uint32_t{header[12]} << 24) | (uint32_t{header[13]} << 16) | (uint32_t{header[14]} << 8) | header[15];
}

int64_t count(Connection& c, const char* sql) {
    auto n = c.query_int64(sql);
    EXPECT_TRUE(n.ok()) << n.error().to_string();
    return n.ok() ? *n : -1;
}

// Two chunks and two edges between them.
void seed_edges(CausalStore& s) {
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    ASSERT_TRUE(pc->conn()
                    .exec("INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'a', 1), ('o1', 'b', 1);"
                          "INSERT INTO causal_edges (id, from_id, to_id, relation, event_time, discovered_at)"
                          " VALUES (1, 'd1', 'o1', 'caused', 1, 1), (2, 'd1', 'o1', 'enabled', 1, 1);")
                    .ok());
}

// Makes every update of edge 2 fail, as a broken access count would.
void refuse_updates_of_edge_two(CausalStore& s) {
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    ASSERT_TRUE(pc->conn()
                    .exec("CREATE TRIGGER refuse_two BEFORE UPDATE ON causal_edges WHEN NEW.id = 2"
                          " BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
}

struct PoolCase {
    bool in_memory;
    size_t max_idle;
};

TEST(StorePool, IdleConnectionsBeyondTheCapAreClosedAndEveryConnectionEnforcesForeignKeys) {
    for (const PoolCase& k : {PoolCase{false, 8}, PoolCase{true, 4}}) {
        SCOPED_TRACE(k.in_memory ? "memory" : "file");
        CausalStore s = open_store(k.in_memory);
        EXPECT_EQ(s.pool()->max_idle(), k.max_idle);
        {
            std::vector<PooledConn> held;
            for (size_t i = 0; i < k.max_idle + 1; ++i) {
                auto pc = s.conn();
                ASSERT_TRUE(pc.ok()) << pc.error().to_string();
                EXPECT_EQ(count(pc->conn(), "PRAGMA foreign_keys"), 1);
                held.push_back(std::move(pc).value());
            }
            EXPECT_EQ(s.pool()->idle_count(), 0u);
        }
        EXPECT_EQ(s.pool()->idle_count(), k.max_idle);
    }
}

TEST(StorePool, ReturnedConnectionIsRolledBackAndReusedLastInFirstOut) {
    for (bool mem : {false, true}) {
        SCOPED_TRACE(mem ? "memory" : "file");
        CausalStore s = open_store(mem);
        sqlite3* first = nullptr;
        {
            auto pc = s.conn();
            ASSERT_TRUE(pc.ok());
            first = pc->raw();
            ASSERT_TRUE(pc->conn().exec("BEGIN; INSERT INTO chunks (id, text, created_at) VALUES ('c1', 'x', 1)").ok());
            EXPECT_FALSE(pc->conn().autocommit());
        }
        auto pc = s.conn();
        ASSERT_TRUE(pc.ok());
        EXPECT_EQ(pc->raw(), first);
        EXPECT_TRUE(pc->conn().autocommit());
        EXPECT_EQ(count(pc->conn(), "SELECT COUNT(*) FROM chunks"), 0);
    }
}

TEST(StorePool, InMemoryStoreIsOneDatabaseForEveryThreadAndConnection) {
    CausalStore s = open_store(true);
    CausalStore other = open_store(true);
    constexpr int kPerThread = 50;
    auto writer = [&](char prefix) {
        for (int i = 0; i < kPerThread; ++i) {
            auto pc = s.conn();
            ASSERT_TRUE(pc.ok());
            auto st = pc->conn().prepare_cached("INSERT INTO chunks (id, text, created_at) VALUES (?1, 'x', 1)");
            ASSERT_TRUE(st.ok());
            ASSERT_TRUE(st->bind(1, std::string(1, prefix) + std::to_string(i)).ok());
            auto n = st->execute();
            ASSERT_TRUE(n.ok()) << n.error().to_string();
        }
    };
    // Connections held open meanwhile force fresh ones to be opened.
    std::vector<PooledConn> held;
    for (int i = 0; i < 6; ++i) held.push_back(std::move(s.conn()).value());
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    for (auto& pc : held) EXPECT_EQ(count(pc.conn(), "SELECT COUNT(*) FROM chunks"), 2 * kPerThread);
    held.clear();
    std::optional<int64_t> seen;
    std::thread reader([&] {
        auto pc = s.conn();
        seen = count(pc->conn(), "SELECT COUNT(*) FROM chunks");
    });
    reader.join();
    EXPECT_EQ(seen, 2 * kPerThread);
    // A second in-memory store is a database of its own.
    EXPECT_EQ(count(std::move(other.conn()).value().conn(), "SELECT COUNT(*) FROM chunks"), 0);
}

TEST(StorePool, QueuedEdgeAccessesAreCountedOnceAtTheNextCheckout) {
    CausalStore s = open_store(true);
    seed_edges(s);
    qv::clock::set_now_for_tests(1000);
    const auto content = *qv::store::read_content_id(s);
    s.queue_access(content, 1);
    s.queue_access(content, 1);
    const int64_t more[] = {1, 999};  // 999 is no edge and stops nothing
    s.queue_access(content, more);
    EXPECT_EQ(s.pending_access_count(), 2u);
    qv::clock::set_now_for_tests(2000);
    {
        auto pc = s.conn();
        ASSERT_TRUE(pc.ok());
        EXPECT_EQ(s.pending_access_count(), 0u);
        EXPECT_TRUE(pc->conn().autocommit());
        EXPECT_EQ(count(pc->conn(), "SELECT access_count FROM causal_edges WHERE id = 1"), 1);
        EXPECT_EQ(count(pc->conn(), "SELECT last_accessed_at FROM causal_edges WHERE id = 1"), 2000);
        EXPECT_EQ(count(pc->conn(), "SELECT access_count FROM causal_edges WHERE id = 2"), 0);
    }
    // An empty set changes nothing.
    qv::clock::set_now_for_tests(3000);
    {
        auto pc = s.conn();
        EXPECT_EQ(count(pc->conn(), "SELECT last_accessed_at FROM causal_edges WHERE id = 1"), 2000);
    }
    qv::clock::reset_now();
}

TEST(StorePool, FailedAccessDrainIsRolledBackWholeAndTheCheckoutStillWorks) {
    CausalStore s = open_store(false);
    seed_edges(s);
    refuse_updates_of_edge_two(s);
    const int64_t ids[] = {1, 2};
    s.queue_access(*qv::store::read_content_id(s), ids);
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    EXPECT_EQ(s.pending_access_count(), 0u);
    EXPECT_TRUE(pc->conn().autocommit());
    EXPECT_EQ(count(pc->conn(), "SELECT SUM(access_count) FROM causal_edges"), 0);
    EXPECT_TRUE(pc->conn().exec("DROP TRIGGER refuse_two").ok());
}

TEST(StorePool, AWriteCommitsWithThePendingAccessesAndNeitherFailureTakesTheOtherAlong) {
    struct Case {
        const char* what;
        const char* write;         // the write's one statement
        bool refuse_access;        // a trigger fails the update of edge 2
        bool queue;                // accesses pending at the checkout
        bool write_lands;          // the chunk row it inserts
        int64_t accesses_counted;  // sum of access_count afterwards
    };
    const Case cases[] = {
        {"both", "INSERT INTO chunks (id, text, created_at) VALUES ('w', 'x', 1)", false, true, true, 2},
        {"failed write", "INSERT INTO chunks (id, text, created_at) VALUES ('d1', 'dup', 1)", false, true, false, 2},
        {"failed accesses", "INSERT INTO chunks (id, text, created_at) VALUES ('w', 'x', 1)", true, true, true, 0},
        {"nothing pending", "INSERT INTO chunks (id, text, created_at) VALUES ('w', 'x', 1)", false, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CausalStore s = open_store(false);
        seed_edges(s);
        if (c.refuse_access) refuse_updates_of_edge_two(s);
        const int64_t ids[] = {1, 2};
        if (c.queue) s.queue_access(*qv::store::read_content_id(s), ids);
        const auto written = s.write_with_accesses([&](Connection& conn) -> qv::Status { return conn.exec(c.write); });
        EXPECT_EQ(written.ok(), c.write_lands);
        EXPECT_EQ(s.pending_access_count(), 0u);
        auto pc = s.conn();
        ASSERT_TRUE(pc.ok());
        EXPECT_TRUE(pc->conn().autocommit());
        EXPECT_EQ(count(pc->conn(), "SELECT COUNT(*) FROM chunks WHERE id = 'w'"), c.write_lands ? 1 : 0);
        EXPECT_EQ(count(pc->conn(), "SELECT COUNT(*) FROM chunks WHERE text = 'dup'"), 0);
        EXPECT_EQ(count(pc->conn(), "SELECT SUM(access_count) FROM causal_edges"), c.accesses_counted);
    }
}

TEST(StorePool, ChunkCounterIsSeededFromLegacyChunkIdsOfFilesOnly) {
    struct Case {
        const char* what;
        const char* ids;  // rows for chunks, or nullptr for an in-memory store
        uint64_t expected;
    };
    const Case cases[] = {
        {"decision, outcome and distilled ids count; c and letters do not",
         "('d17', 'a', 1), ('d2', 'b', 1), ('o3', 'c', 1), ('distill:5:1', 'd', 1), ('c9', 'e', 1), ('dx', 'f', 1)", 5},
        {"ids at the edges of the digit ranges; distill: in any ASCII case",
         "('d0', 'a', 1), ('d9zz', 'a', 1), ('d:', 'a', 1), ('d/', 'a', 1), ('D1', 'a', 1), ('o0', 'a', 1),"
         " ('o:', 'a', 1), ('DISTILL:x', 'a', 1), ('Distill:1', 'a', 1), ('dIsTiLl:', 'a', 1), ('distill', 'a', 1),"
         " ('distil:', 'a', 1)",
         7},
        {"ids in every key range around the counted ones, a number and a NULL id",
         "(NULL, 'a', 1), (7, 'a', 1), ('', 'a', 1), ('C5', 'a', 1), ('e1', 'a', 1), ('n9', 'a', 1), ('p', 'a', 1),"
         " ('~', 'a', 1), ('d5x', 'a', 1), ('o12', 'a', 1), ('o9', 'a', 1), ('distill:9', 'a', 1)",
         5},
        {"empty file", "", 1},
        {"in-memory store", nullptr, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        qv::store::CHUNK_ID_COUNTER.store(0);
        if (k.ids == nullptr) {
            ASSERT_TRUE(CausalStore::open_in_memory().ok());
        } else {
            const qv::testing::TempDir tmp("qv-pool-");
            const fs::path db = tmp.path() / "m.db";
            if (*k.ids) {
                auto s = CausalStore::open(db);
                auto pc = s->conn();
                ASSERT_TRUE(
                    pc->conn().exec(std::string("INSERT INTO chunks (id, text, created_at) VALUES ") + k.ids).ok());
            }
            qv::store::CHUNK_ID_COUNTER.store(0);
            ASSERT_TRUE(CausalStore::open(db).ok());
        }
        EXPECT_EQ(qv::store::CHUNK_ID_COUNTER.load(), k.expected);
    }
    // Opening never lowers the counter.
    qv::store::CHUNK_ID_COUNTER.store(100);
    const qv::testing::TempDir tmp("qv-pool-");
    ASSERT_TRUE(CausalStore::open(tmp.path() / "m.db").ok());
    EXPECT_EQ(qv::store::CHUNK_ID_COUNTER.load(), 100u);
}

// A deferring open leaves the count to later; whichever comes first, the
// prewarm's raise or the next chunk id taken anywhere in the process, the
// ids are those an eager open gives, and the raise runs once.
TEST(StorePool, DeferredChunkCounterRaiseRunsBeforeTheNextChunkId) {
    struct Case {
        const char* what;
        bool prewarm_raises;  // seed_deferred_chunk_counter before the write
        bool other_store;     // the chunk goes to another (in-memory) store
    };
    const Case cases[] = {
        {"the first chunk id taken raises it", false, false},
        {"a chunk id taken for another store raises it too", false, true},
        {"the prewarm raised it first", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qv::testing::TempDir tmp("qv-pool-");
        const fs::path db = tmp.path() / "m.db";
        {
            auto eager = CausalStore::open(db);
            ASSERT_TRUE(eager.ok());
            auto pc = eager->conn();
            ASSERT_TRUE(pc->conn()
                            .exec("INSERT INTO chunks (id, text, created_at) VALUES "
                                  "('d1', 'a', 1), ('d2', 'b', 1), ('o1', 'c', 1), ('o2', 'd', 1)")
                            .ok());
        }
        qv::store::CHUNK_ID_COUNTER.store(0);
        auto s = CausalStore::open_for_prewarm(db);
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        if (c.prewarm_raises) {
            s->seed_deferred_chunk_counter();
            EXPECT_EQ(qv::store::CHUNK_ID_COUNTER.load(), 5u);
            // Once per open: a second call counts nothing again.
            qv::store::CHUNK_ID_COUNTER.store(0);
            s->seed_deferred_chunk_counter();
            EXPECT_EQ(qv::store::CHUNK_ID_COUNTER.load(), 0u);
            qv::store::CHUNK_ID_COUNTER.store(5);
        }
        auto other = CausalStore::open_in_memory();
        ASSERT_TRUE(other.ok());
        auto pc = (c.other_store ? *other : *s).conn();
        ASSERT_TRUE(pc.ok());
        auto id = qv::store::insert_chunk_row(pc->conn(), "x", "text", 1, std::nullopt);
        ASSERT_TRUE(id.ok()) << id.error().to_string();
        EXPECT_EQ(*id, "x5");
    }
}

// A path is a plain file name: neither an SQLite URI nor SQLite's in-memory
// name, and never cut short at a NUL.
TEST(StorePool, PathsArePlainFileNames) {
    const qv::testing::TempDir tmp("qv-pool-");
    const fs::path dir = tmp.path();
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    for (const char* name : {"file:m.db?mode=memory", "file:2024.db", ":memory:"}) {
        SCOPED_TRACE(name);
        {
            auto s = CausalStore::open(name);
            ASSERT_TRUE(s.ok()) << s.error().to_string();
            auto pc = s->conn();
            ASSERT_TRUE(pc.ok());
            ASSERT_TRUE(pc->conn().exec("INSERT INTO chunks (id, text, created_at) VALUES ('c1', 'kept', 1)").ok());
        }
        auto again = CausalStore::open(dir / name);
        ASSERT_TRUE(again.ok()) << again.error().to_string();
        auto pc = again->conn();
        ASSERT_TRUE(pc.ok());
        EXPECT_EQ(count(pc->conn(), "SELECT COUNT(*) FROM chunks WHERE text = 'kept'"), 1);
    }
    EXPECT_FALSE(fs::exists(dir / "2024.db"));
    auto nul = CausalStore::open(std::string("a.db\0evil", 10));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().to_string(), "database path contains a NUL character");
    EXPECT_FALSE(fs::exists(dir / "a.db"));
    fs::current_path(cwd);
}

TEST(StorePool, EntityCacheIsSharedByCopiesAndEmptiedWhenFull) {
    CausalStore s = open_store(true);
    CausalStore copy = s;
    EXPECT_EQ(s.entity_cache_capacity(), 50000u);
    auto words = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"postgres"});
    for (int64_t id = 0; id < 50000; ++id) s.cache_entities(id, words);
    EXPECT_EQ(copy.entity_cache_size(), 50000u);
    EXPECT_EQ(copy.cached_entities(7), words);
    copy.cache_entities(50000, words);
    EXPECT_EQ(s.entity_cache_size(), 1u);
    EXPECT_EQ(s.cached_entities(7), nullptr);
    EXPECT_NE(s.cached_entities(50000), nullptr);
}

TEST(StorePool, LogCheckpointsRunOffTheCommittingThreadAndLoseNothing) {
    const qv::testing::TempDir tmp("qv-pool-");
    auto dir = tmp.path();
    auto s = CausalStore::open(dir / "m.db");
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    qv::store::Checkpointer* checkpointer = s->pool()->checkpointer();
    ASSERT_NE(checkpointer, nullptr);
    EXPECT_EQ(CausalStore::open_in_memory()->pool()->checkpointer(), nullptr);
    {
        auto pc = s->conn();
        ASSERT_TRUE(pc.ok());
        // Small commits stay in the log; one past the threshold wakes the thread.
        ASSERT_TRUE((*pc)->exec("CREATE TABLE scratch(x BLOB)").ok());
        ASSERT_TRUE((*pc)->exec("INSERT INTO scratch VALUES (randomblob(100))").ok());
        checkpointer->wait_idle_for_tests();
        EXPECT_EQ(checkpointer->checkpoints_run(), 0u);
        ASSERT_TRUE((*pc)
                        ->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
                               "INSERT INTO scratch SELECT randomblob(4000) FROM n")
                        .ok());
    }
    checkpointer->wait_idle_for_tests();
    EXPECT_EQ(checkpointer->checkpoints_run(), 1u);
    // The pages went back into the database file itself.
    EXPECT_GT(fs::file_size(dir / "m.db"), 1100u * 4000u);
    auto other = qv::store::open_connection(dir / "m.db");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(count(*other, "SELECT COUNT(*) FROM scratch"), 1101);
}

// Past its restart threshold the thread starts the log over itself once the
// readers in it are gone; a reader that stays in it past the restart's wait
// only delays that.
TEST(StorePool, LogPastTheRestartThresholdStartsOver) {
    const qv::testing::TempDir tmp("qv-pool-");
    auto dir = tmp.path();
    auto s = CausalStore::open(dir / "m.db");
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    qv::store::Checkpointer* checkpointer = s->pool()->checkpointer();
    const auto fill = [&](int rows) {
        auto pc = s->conn();
        ASSERT_TRUE(pc.ok());
        ASSERT_TRUE(
            (*pc)
                ->exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                   "INSERT INTO scratch SELECT randomblob(4000) FROM n",
                                   rows))
                .ok());
    };
    {
        auto pc = s->conn();
        ASSERT_TRUE(pc.ok());
        ASSERT_TRUE((*pc)->exec("CREATE TABLE scratch(x BLOB)").ok());
    }
    auto reader = qv::store::open_connection(dir / "m.db");
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(reader->exec("BEGIN").ok());
    EXPECT_EQ(count(*reader, "SELECT COUNT(*) FROM scratch"), 0);
    fill(qv::store::kCheckpointRestartPages + 100);
    checkpointer->wait_idle_for_tests();
    EXPECT_EQ(checkpointer->restarts(), 0u);
    ASSERT_TRUE(reader->exec("COMMIT").ok());
    fill(qv::store::kCheckpointWakePages + 100);
    checkpointer->wait_idle_for_tests();
    EXPECT_EQ(checkpointer->restarts(), 1u);
    // The next commit writes at the start of the log.
    fill(1);
    auto other = qv::store::open_connection(dir / "m.db");
    ASSERT_TRUE(other.ok());
    int log = -1, copied = -1;
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(other->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied), SQLITE_OK);
    EXPECT_LT(log, 10);
    EXPECT_EQ(count(*other, "SELECT COUNT(*) FROM scratch"),
              qv::store::kCheckpointRestartPages + qv::store::kCheckpointWakePages + 201);
}

struct ReaderCase {
    const char* name;
    int readers;
    // How long each read transaction stays open past its first read: 0, a
    // reader that never pauses; else a long read, back to back.
    std::chrono::milliseconds held;
};

// Writers commit a fixed amount of log (twice the hard cap) beside readers
// that are always in the log: readers that never pause, each on a
// connection of its own, or one that holds its transactions 1.5 s back to
// back. What holds whatever the machine, counted as the checkpointer's
// events rather than as the file's size (how long copying and syncing the
// log takes depends on the disk; the sizes are benchmarked): each cap's
// worth of log meets a wait at the cap or a start over, writers wait at the
// cap once per stretch of writes (never at every commit) and for a reader
// in vain a few times per read transaction at most, and the log is emptied
// once the writes stop.
TEST(StorePool, LogStaysBoundedBesideReadersAndShrinksAfterwards) {
    const ReaderCase cases[] = {
        {"readers that never pause", 6, std::chrono::milliseconds(0)},
        {"a reader of 1.5 s transactions", 1, std::chrono::milliseconds(1500)},
    };
    for (const ReaderCase& k : cases) {
        SCOPED_TRACE(k.name);
        const qv::testing::TempDir tmp("qv-pool-");
        const fs::path db = tmp.path() / "m.db";
        auto s = CausalStore::open(db);
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        qv::store::Checkpointer* checkpointer = s->pool()->checkpointer();
        {
            auto pc = s->conn();
            ASSERT_TRUE(pc.ok());
            // A read of `small` takes a moment, so the readers overlap.
            ASSERT_TRUE((*pc)
                            ->exec("CREATE TABLE scratch(x BLOB); CREATE TABLE small(i);"
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000)"
                                   " INSERT INTO small SELECT i FROM n")
                            .ok());
        }
        constexpr int kWriters = 2, kRowsPerWriter = 1000, kRowBytes = 100000;
        // A row's commit writes its overflow pages and a few of the tree's;
        // the log holds a frame for each.
        constexpr uint64_t kCommitFrames = kRowBytes / 4096 + 8;
        constexpr uint64_t kLeastFrames = uint64_t{kWriters} * kRowsPerWriter * (kRowBytes / 4096);
        constexpr uint64_t kMostFrames = uint64_t{kWriters} * kRowsPerWriter * kCommitFrames + 1000;
        // A wait at the cap begins at most one commit of each writer past it.
        constexpr uint64_t kStretch = qv::store::kCheckpointHoldPages + kWriters * kCommitFrames;
        std::atomic<bool> stop{false};
        std::atomic<int> failures{0}, transactions{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < k.readers; ++r) {
            readers.emplace_back([&] {
                auto conn = qv::store::open_connection(db);
                if (!conn.ok()) {
                    ++failures;
                    return;
                }
                while (!stop.load()) {
                    bool ok = conn->exec("BEGIN; SELECT SUM(i % 7) FROM small").ok();
                    // The long read's work, as a graph load's: the snapshot stays.
                    if (k.held.count() > 0) std::this_thread::sleep_for(k.held);
                    ok = ok && conn->exec("SELECT MAX(rowid) FROM scratch; COMMIT").ok();
                    if (!ok) ++failures;
                    ++transactions;
                }
            });
        }
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&] {
                for (int i = 0; i < kRowsPerWriter; ++i) {
                    auto pc = s->conn();
                    if (!pc.ok() ||
                        !(*pc)->exec(fmt::format("INSERT INTO scratch VALUES (randomblob({}))", kRowBytes)).ok()) {
                        ++failures;
                    }
                }
            });
        }
        for (auto& t : writers) t.join();
        stop = true;
        for (auto& t : readers) t.join();
        EXPECT_EQ(failures.load(), 0);
        const uint64_t restarts = checkpointer->restarts(), holds = checkpointer->holds();
        const uint64_t holds_in_vain = checkpointer->holds_in_vain();
        // Between two starts over of the log, a wait at the cap comes each
        // time the log has grown by a stretch since the last one (the first
        // from the start): the stretches of the log written add up to fewer
        // than the waits in vain and the starts over, plus the one the load
        // ended in. A start over is the checkpointer's restart or, when its
        // copies keep up and the readers begin after them, the writer's own
        // (which the checkpointer never sees): the log's header counts both,
        // once a write follows them.
        const uint64_t starts = std::max<uint64_t>(log_starts(db.string() + "-wal"), restarts);
        EXPECT_GE(starts + holds_in_vain + 1, (kLeastFrames + kStretch - 1) / kStretch);
        // A wait at the cap that starts the log over needs the cap's worth
        // of log since the last start.
        EXPECT_LE(holds - holds_in_vain, kMostFrames / qv::store::kCheckpointHoldPages);
        if (k.held.count() > 0) {
            // A wait in vain is tried again once the reader it met is gone
            // (by the thread and each writer at most, for the short wait and
            // the hard cap's), or at the hard cap once the log has grown by
            // the cap again.
            EXPECT_LE(checkpointer->waits_in_vain(),
                      uint64_t{2 * (kWriters + 1)} * (transactions.load() + 1) + kMostFrames / kStretch);
        }
        const uint64_t emptied = checkpointer->logs_emptied();
        checkpointer->truncate_when_idle_for_tests();
        EXPECT_EQ(checkpointer->logs_emptied(), emptied + 1);
        EXPECT_EQ(fs::file_size(db.string() + "-wal"), 0u);
        auto pc = s->conn();
        ASSERT_TRUE(pc.ok());
        EXPECT_EQ(count(pc->conn(), "SELECT COUNT(*) FROM scratch"), kWriters * kRowsPerWriter);
    }
}

// The log is emptied after a pause without commits: a commit of this process
// made in the thread's pause puts the emptying off to the next quiet pause,
// so a trickle of small commits does not meet a fresh log (and sync its
// header) after every pause.
TEST(StorePool, ACommitInTheIdlePausePutsOffEmptyingTheLog) {
    const qv::testing::TempDir tmp("qv-pool-");
    const fs::path db = tmp.path() / "m.db";
    auto s = CausalStore::open(db);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    qv::store::Checkpointer* checkpointer = s->pool()->checkpointer();
    const uint64_t before = checkpointer->truncations();
    std::atomic<int> pauses{0};
    std::atomic<bool> committed{false};
    std::atomic<uint64_t> at_second_pause{UINT64_MAX};  // set at the second pause
    qv::steps::set_hook_for_tests([&](std::string_view step) {
        if (step != qv::store::kStepLogIdlePause) return;
        const int n = ++pauses;
        if (n == 1) {
            auto pc = s->conn();
            committed = pc.ok() && (*pc)->exec("INSERT INTO scratch VALUES (x'01')").ok();
        } else if (n == 2) {
            at_second_pause = checkpointer->truncations();
        }
    });
    qv::testing_rows::wake_checkpointer(*s);  // the log holds pages: an emptying is due
    for (int i = 0; i < 6000 && checkpointer->truncations() == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    qv::steps::set_hook_for_tests(nullptr);
    EXPECT_TRUE(committed);
    EXPECT_GE(pauses.load(), 2);
    EXPECT_EQ(at_second_pause.load(), before);  // the first pause emptied nothing
    EXPECT_EQ(checkpointer->truncations(), before + 1);
    EXPECT_EQ(count(s->conn()->conn(), "SELECT COUNT(*) FROM scratch"), 3001);
}

// The log emptied after a pause is no change to the store's witness: a copy
// held against it stays, while a commit it has not seen moves it as ever.
TEST(StorePool, EmptyingTheLogKeepsTheWitnessedState) {
    struct Case {
        const char* name;
        bool commit_unseen;  // another connection commits after the mark
    };
    for (const Case& k : {Case{"the emptying alone", false}, Case{"a commit unseen before it", true}}) {
        SCOPED_TRACE(k.name);
        const qv::testing::TempDir tmp("qv-pool-");
        const fs::path db = tmp.path() / "m.db";
        auto s = CausalStore::open(db);
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        qv::store::Checkpointer* checkpointer = s->pool()->checkpointer();
        qv::testing_rows::wake_checkpointer(*s);
        const auto before = s->witness()->now();
        ASSERT_TRUE(before);
        if (k.commit_unseen) {
            auto other = Connection::open(qv::sqlite::FileName::of(db).value(), SQLITE_OPEN_READWRITE);
            ASSERT_TRUE(other.ok());
            ASSERT_TRUE(other->exec("INSERT INTO scratch VALUES (x'00')").ok());
        }
        const uint64_t truncations = checkpointer->truncations();
        checkpointer->truncate_when_idle_for_tests();
        EXPECT_EQ(checkpointer->truncations(), truncations + 1);
        EXPECT_EQ(fs::file_size(db.string() + "-wal"), 0u);
        const auto after = s->witness()->now();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->epoch != before->epoch, k.commit_unseen);
        auto pc = s->conn();
        ASSERT_TRUE(pc.ok());
        EXPECT_EQ(count(pc->conn(), "SELECT COUNT(*) FROM scratch"), k.commit_unseen ? 3001 : 3000);
    }
}

TEST(StoreSqlite, StatementsBindReadAndReportErrorsWithTheirCodes) {
    auto db = Connection::open_uri("file::memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.ok());
    Connection& c = *db;
    ASSERT_TRUE(c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB)").ok());
    {
        auto ins = c.prepare_cached("INSERT INTO t (id, i, r, s, b) VALUES (?1, ?2, ?3, ?4, ?5)");
        ASSERT_TRUE(ins.ok());
        const uint8_t bytes[] = {0, 1, 255};
        ASSERT_TRUE(ins->bind_all(int64_t{1}, 42, 2.5, "héllo", qv::sqlite::Blob(bytes, 3)).ok());
        EXPECT_EQ(*ins->execute(), 1);
        ASSERT_TRUE(
            ins->bind_all(2, std::optional<int64_t>(), std::optional<double>(), nullptr, qv::sqlite::Blob(nullptr, 0))
                .ok());
        EXPECT_EQ(*ins->execute(), 1);
        // The same primary key again: a uniqueness conflict with SQLite's text.
        ASSERT_TRUE(ins->bind(1, 1).ok());
        auto dup = ins->execute();
        ASSERT_FALSE(dup.ok());
        EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.id");
        EXPECT_TRUE(qv::sqlite::is_unique_violation(c.last_error_code()));
    }
    EXPECT_EQ(c.cached_statement_count(), 1u);
    auto again = c.prepare_cached("INSERT INTO t (id, i, r, s, b) VALUES (?1, ?2, ?3, ?4, ?5)");
    EXPECT_EQ(c.cached_statement_count(), 0u);  // checked out again, not re-prepared beside it

    auto q = c.prepare("SELECT i, r, s, b FROM t ORDER BY id");
    ASSERT_TRUE(*q->step());
    EXPECT_EQ(*q->get_int64(0), 42);
    EXPECT_EQ(*q->get_double(1), 2.5);
    EXPECT_EQ(*q->get_double(0), 42.0);  // an integer reads as a real
    EXPECT_EQ(*q->get_text(2), "héllo");
    EXPECT_EQ(*q->get_blob(3), (std::vector<uint8_t>{0, 1, 255}));
    auto wrong = q->get_int64(2);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message, "Invalid column type Text at index: 2, name: s");
    ASSERT_TRUE(*q->step());
    EXPECT_EQ(*q->get_opt_int64(0), std::nullopt);
    EXPECT_EQ(*q->get_opt_text(2), std::nullopt);
    EXPECT_EQ(q->column_type(3), qv::sqlite::ColumnType::Blob);  // an empty blob stays a blob
    EXPECT_FALSE(q->get_text(2).ok());
    EXPECT_FALSE(*q->step());

    auto bad = c.prepare("SELEC 1");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");
}

TEST(StoreSqlite, TransactionsAndSavepointsCommitOrRollBack) {
    auto db = Connection::open_uri("file::memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.ok());
    Connection& c = *db;
    ASSERT_TRUE(c.exec("CREATE TABLE t (v INTEGER)").ok());
    {
        auto outer = Transaction::begin(c, Transaction::Kind::Immediate);
        ASSERT_TRUE(outer.ok());
        ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1)").ok());
        {
            auto inner = Transaction::savepoint(c);  // dropped: rolled back to the savepoint
            ASSERT_TRUE(inner.ok());
            ASSERT_TRUE(c.exec("INSERT INTO t VALUES (2)").ok());
        }
        {
            auto inner = Transaction::savepoint(c);
            ASSERT_TRUE(c.exec("INSERT INTO t VALUES (3)").ok());
            ASSERT_TRUE(inner->commit().ok());
        }
        EXPECT_FALSE(Transaction::begin(c).ok());  // already inside one
        ASSERT_TRUE(outer->commit().ok());
    }
    auto st = c.prepare("SELECT group_concat(v) FROM t");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), "1,3");
    {
        auto tx = Transaction::begin(c);
        ASSERT_TRUE(c.exec("INSERT INTO t VALUES (4)").ok());
    }
    {
        auto sp = Transaction::savepoint(c);  // outside a transaction it is one of its own
        ASSERT_TRUE(c.exec("INSERT INTO t VALUES (5)").ok());
        EXPECT_FALSE(c.autocommit());
    }
    EXPECT_TRUE(c.autocommit());
    EXPECT_EQ(*c.query_int64("SELECT COUNT(*) FROM t"), 2);
}

}  // namespace

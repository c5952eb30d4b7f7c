// The pool of tenant memories: database file names, the capacity setting,
// opening once under concurrency, least-recently-used eviction with its
// flush, and a tenant database the store refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/tenant/tenant_pool.h"
#include "corelib/memory/memory.h"
#include "corelib/sqlite/sqlite.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/support/log_capture.h"

namespace qv::tenant {
namespace {

namespace fs = std::filesystem;
using testing_graph::TempDir;

TEST(TenantPool, DatabaseFileNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"north", "north.e115b719d2d6304.db"},  // no leading zero in the hash
        {"a/b", "a_b.e620c3190468cf61.db"},
        {"a_b", "a_b.e6c4a31904f4ad51.db"},
        {"../x", "___x.7132eda6838c62fa.db"},
        {"team a/b", "team_a_b.e38cf9236a67416.db"},
        {"\xC3\x9Cn\xC3\xAF"
         "code",
         "_n_code.2b3811cdd503dfcb.db"},  // one "_" per character
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(tenant_db_file_name(id), name) << id;
}

TEST(TenantPool, CapacitySetting) {
    const std::vector<std::pair<std::optional<std::string>, size_t>> cases = {
        {std::nullopt, 64},           {"", 64}, {" 12 ", 12}, {"+7", 7}, {"0", 1}, {"-3", 64}, {"1e3", 64}, {"+", 64},
        {"99999999999999999999", 64},
    };
    for (const auto& [setting, capacity] : cases) EXPECT_EQ(parse_pool_capacity(setting), capacity) << *setting;
}

TEST(TenantPool, OpensEachTenantOnceUnderConcurrency) {
    TempDir dir;
    testing::LogCapture logs;
    TenantPool pool(dir.path / "nested" / "tenants", 8);
    std::vector<std::shared_ptr<memory::Memory>> got(32);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&pool, &got, i] {
            auto m = pool.get_or_open("north");
            if (m.ok()) got[i] = *m;
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& m : got) EXPECT_EQ(m, got[0]);
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0]->server(), "mcp-http");
    auto opened = logs.events("opened tenant memory");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["fields"]["tenant"], "north");
    const fs::path db = dir.path / "nested" / "tenants" / "north.e115b719d2d6304.db";
    EXPECT_EQ(opened[0]["fields"]["db"], db.string());
    EXPECT_TRUE(fs::exists(db));
    for (const char* id : {"a/b", "../x"}) ASSERT_TRUE(pool.get_or_open(id).ok());
    EXPECT_TRUE(fs::exists(dir.path / "nested" / "tenants" / "a_b.e620c3190468cf61.db"));
    EXPECT_TRUE(fs::exists(dir.path / "nested" / "tenants" / "___x.7132eda6838c62fa.db"));
}

TEST(TenantPool, EvictsTheLeastRecentlyUsedAndFlushesIt) {
    TempDir dir;
    testing::LogCapture logs;
    TenantPool pool(dir.path / "tenants", 2);
    auto north = pool.get_or_open("north");
    ASSERT_TRUE(north.ok());
    (*north)->queue_cooccurrence({"d1", "o1"}, *qv::store::read_content_id((*north)->store()));
    ASSERT_TRUE(pool.get_or_open("south").ok());
    ASSERT_TRUE(pool.get_or_open("north").ok());  // north is now the most recent
    ASSERT_TRUE(pool.get_or_open("west").ok());   // so south goes
    auto evicted = logs.events("evicted tenant memory (flushed + dropped)");
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0]["fields"]["tenant"], "south");
    ASSERT_TRUE(pool.get_or_open("east").ok());  // then north, whose pairs are written
    evicted = logs.events("evicted tenant memory (flushed + dropped)");
    ASSERT_EQ(evicted.size(), 2u);
    EXPECT_EQ(evicted[1]["fields"]["tenant"], "north");
    EXPECT_TRUE((*north)->pending_pairs().empty());
    EXPECT_EQ(pool.size(), 2u);
    // The evicted memory lives on while held; the next request opens a fresh one.
    auto again = pool.get_or_open("north");
    ASSERT_TRUE(again.ok());
    EXPECT_NE(*again, *north);
    EXPECT_EQ(logs.events("opened tenant memory").size(), 5u);
}

TEST(TenantPool, CapacityOneAlternates) {
    TempDir dir;
    testing::LogCapture logs;
    TenantPool pool(dir.path / "tenants", 1);
    for (const char* id : {"north", "south", "north", "south"}) ASSERT_TRUE(pool.get_or_open(id).ok());
    EXPECT_EQ(logs.events("opened tenant memory").size(), 4u);
    EXPECT_EQ(logs.events("evicted tenant memory (flushed + dropped)").size(), 3u);
    EXPECT_EQ(pool.size(), 1u);
}

TEST(TenantPool, ARefusedDatabaseIsNotPooled) {
    TempDir dir;
    TenantPool pool(dir.path / "tenants", 4);
    fs::create_directories(dir.path / "tenants");
    {
        auto conn =
            sqlite::Connection::open(sqlite::FileName::of(dir.path / "tenants" / tenant_db_file_name("future")).value(),
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn->exec("PRAGMA user_version = 99").ok());
    }
    for (int i = 0; i < 2; ++i) {
        auto m = pool.get_or_open("future");
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error().to_string(), "DB schema version 99 is newer than supported 19");
    }
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_TRUE(pool.get_or_open("north").ok());
}

}  // namespace
}  // namespace qv::tenant

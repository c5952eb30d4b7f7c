// Finding chunks and edges by their texts, on a file store (the table digest)
// and an in-memory one.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corelib/share/share_rows.h"
#include "corelib/store/chunks.h"
#include "corelib/store/store.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

using Ids = std::vector<std::vector<std::string>>;

// Needs a store with no chunks or edges, because the results are compared in full.
void lookups(const store::CausalStore& s) {
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    auto& conn = **pc;
    ASSERT_TRUE(conn.exec("INSERT INTO chunks (id, text, created_at) VALUES ('b', 'same', 2), ('a', 'same', 1), "
                          "('c', 'other', 1)")
                    .ok());
    const std::string_view texts[] = {"same", "other", "none"};
    auto ids = store::chunk_ids_with_texts(conn, texts);
    ASSERT_TRUE(ids.ok()) << ids.error().to_string();
    // 'b' comes before 'a' because it was inserted first, although both its id and its created_at
    // (2 against 1) are higher. A text that no chunk holds still gets an empty entry, so results
    // line up with texts by position.
    EXPECT_EQ(*ids, (Ids{{"b", "a"}, {"c"}, {}})) << "table order";

    // Rows of the caller's open transaction count; a rolled-back one is gone.
    {
        // Nothing commits tx, so leaving the block rolls it back.
        auto tx = sqlite::Transaction::begin(conn);
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(store::insert_chunk_if_absent(conn, "imp1", "none", 5).ok());
        // The id imp1 is already taken, so this succeeds without changing the row: its text stays
        // "none".
        ASSERT_TRUE(store::insert_chunk_if_absent(conn, "imp1", "ignored", 5).ok());
        auto inside = store::chunk_ids_with_texts(conn, texts);
        ASSERT_TRUE(inside.ok());
        EXPECT_EQ((*inside)[2], std::vector<std::string>{"imp1"});
    }
    auto after = store::chunk_ids_with_texts(conn, texts);
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE((*after)[2].empty());

    // Edges are found through any chunk holding their texts, ascending.
    ASSERT_TRUE(conn.exec("INSERT INTO causal_edges (id, from_id, to_id, relation, event_time, discovered_at) VALUES "
                          "(7, 'a', 'c', 'caused', 10, 1), (5, 'b', 'c', 'caused', 10, 1), "
                          "(9, 'b', 'c', 'enabled', 10, 1), (3, 'a', 'c', 'caused', 10, 1)")
                    .ok());
    // Chunks a and b both hold "same", so edges 7, 5 and 3 match and come back sorted; 9 joins the
    // same texts but has the relation 'enabled'.
    auto found = store::edge_ids_by_texts(conn, "same", "other", "caused", 10);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, (std::vector<int64_t>{3, 5, 7}));
    // Time and direction must match exactly: 11 misses the edges at 10, and swapped texts find
    // nothing.
    EXPECT_TRUE(store::edge_ids_by_texts(conn, "same", "other", "caused", 11)->empty());
    EXPECT_TRUE(store::edge_ids_by_texts(conn, "other", "same", "caused", 10)->empty());
}

TEST(StoreShareRows, LookupsInMemory) {
    auto s = store::CausalStore::open_in_memory();
    ASSERT_TRUE(s.ok());
    lookups(*s);
}

TEST(StoreShareRows, LookupsOnAFile) {
    const qv::testing::TempDir tmp("qv-share-rows-");
    auto s = store::CausalStore::open(tmp / "m.db");
    ASSERT_TRUE(s.ok());
    lookups(*s);
}

}  // namespace

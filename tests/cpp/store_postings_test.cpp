#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/postings.h"
#include "corelib/store/store.h"
#include "tests/cpp/store_rows_util.h"

namespace {

using namespace qv;

// A token's ids, from `cursor` as it stands, at most `most` of them.
std::vector<std::string> read_ids(store::PostingCursor& cursor, size_t most) {
    std::vector<std::string> ids;
    while (cursor.live() && ids.size() < most) {
        ids.push_back(cursor.current());
        EXPECT_TRUE(cursor.advance().ok());
    }
    return ids;
}

// One cursor reopened for token after token streams each token's ids as a
// cursor opened for it alone does: after a stream read whole, one left
// midway, a token without postings, the same token again; inside a read
// transaction of the connection and outside one.
TEST(StorePostings, ACursorReopenedPerTokenStreamsWhatAFreshOneDoes) {
    auto s = store::CausalStore::open_in_memory();
    ASSERT_TRUE(s.ok());
    qv::testing_rows::exec(*s,
                           "INSERT INTO bm25_index (token, chunk_id) VALUES ('alpha', 'd1'), ('alpha', 'o10'), "
                           "('alpha', 'o9'), ('alpha', 'fact:3'), ('beta', 'o9'), ('gamma', 'd2'), ('gamma', 'd1')");
    struct Read {
        std::string token;
        size_t most;  // ids read before the next token
    };
    const std::vector<Read> reads = {
        {"alpha", 99}, {"zeta", 99}, {"gamma", 1}, {"alpha", 2}, {"beta", 99}, {"", 99}, {"gamma", 99},
    };
    for (const bool in_transaction : {false, true}) {
        SCOPED_TRACE(in_transaction ? "in a read transaction" : "each read alone");
        auto pc = s->conn();
        ASSERT_TRUE(pc.ok());
        auto read = in_transaction ? sqlite::Transaction::begin_reads(**pc) : std::nullopt;
        EXPECT_EQ(read.has_value(), in_transaction);
        auto cursor = store::PostingCursor::open(**pc, reads.front().token);
        ASSERT_TRUE(cursor.ok());
        for (size_t i = 0; i < reads.size(); ++i) {
            SCOPED_TRACE(reads[i].token);
            if (i > 0) {
                ASSERT_TRUE(cursor->reopen(reads[i].token).ok());
            }
            const std::vector<std::string> got = read_ids(*cursor, reads[i].most);
            auto fresh = store::PostingCursor::open(**pc, reads[i].token);
            ASSERT_TRUE(fresh.ok());
            EXPECT_EQ(got, read_ids(*fresh, reads[i].most));
        }
    }
}

}  // namespace

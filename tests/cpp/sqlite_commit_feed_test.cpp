// The commit feed names each committed state exactly and records every
// commit made through this system's VFS as the step between two of them:
// what the writer staged, in commit order, a restart of the log as a step
// that changes nothing, and nothing a reader could take for a record where
// the file is torn.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "corelib/sqlite/commit_feed.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/sqlite/wal_batch_vfs.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using qv::sqlite::Connection;
using qv::sqlite::FeedKind;
using qv::sqlite::StateId;

Connection open(const std::string& path) {
    auto c = Connection::open(qv::sqlite::FileName::of(path).value(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              qv::sqlite::wal_batch_vfs_name());
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    Connection conn = std::move(c).value();
    EXPECT_TRUE(conn.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0").ok());
    EXPECT_TRUE(conn.busy_timeout(2000).ok());
    return conn;
}

void exec(Connection& c, const std::string& sql) {
    auto st = c.exec(sql);
    ASSERT_TRUE(st.ok()) << st.error().to_string() << " in " << sql;
}

// A database with one table in a directory of its own, a writer and a
// reader on it.
struct Feed {
    qv::testing::TempDir tmp{"qv-feed-"};
    std::string db = (tmp.path() / "t.db").string();
    Connection writer = open(db);
    Connection reader = [this] {
        EXPECT_TRUE(writer.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)").ok());
        return open(db);
    }();
};

// The state a read transaction begun now on `c` reads.
StateId state_now(Connection& c) {
    EXPECT_TRUE(c.exec("BEGIN").ok());
    EXPECT_TRUE(c.query_int64("SELECT COUNT(*) FROM t").ok());
    auto s = qv::sqlite::snapshot_state(c);
    EXPECT_TRUE(c.exec("COMMIT").ok());
    EXPECT_TRUE(s.has_value());
    return s.value_or(StateId{});
}

// One insert in a transaction of its own, staged as `kind` with `payload`
// (nothing staged when `kind` is empty).
void write(Connection& c, std::optional<FeedKind> kind, const std::string& payload = {}) {
    exec(c, "BEGIN IMMEDIATE");
    exec(c, "INSERT INTO t (v) VALUES ('x')");
    if (kind) qv::sqlite::stage_commit(c, *kind, payload);
    exec(c, "COMMIT");
}

struct Step {
    FeedKind kind;
    std::string payload;
};

std::vector<Step> steps_of(const std::vector<qv::sqlite::FeedLink>& chain) {
    std::vector<Step> out;
    for (const auto& link : chain) out.push_back({link.kind, link.payload ? *link.payload : std::string()});
    return out;
}

bool operator==(const Step& a, const Step& b) { return a.kind == b.kind && a.payload == b.payload; }

TEST(CommitFeed, EachCommitIsTheStepBetweenTheStatesReadersSee) {
    Feed f;
    Connection& writer = f.writer;
    Connection& reader = f.reader;
    const StateId start = state_now(reader);
    ASSERT_TRUE(start.exact());
    EXPECT_EQ(state_now(reader), start);  // no commit: the same state

    write(writer, FeedKind::Described, "first");
    const StateId one = state_now(reader);
    EXPECT_FALSE(one == start);
    EXPECT_EQ(qv::sqlite::committed_state(writer), one);
    write(writer, FeedKind::Neutral);
    write(writer, std::nullopt);  // nobody described it
    // The log begins again: the same content under a new state.
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(writer.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
              SQLITE_OK);
    write(writer, FeedKind::Described, std::string(3000, 'p'));
    const StateId last = state_now(reader);

    auto chain = qv::sqlite::feed_chain(reader, start, last);
    ASSERT_TRUE(chain.has_value());
    const std::vector<Step> want = {{FeedKind::Described, "first"},
                                    {FeedKind::Neutral, ""},
                                    {FeedKind::Undescribed, ""},
                                    {FeedKind::Restart, ""},
                                    {FeedKind::Described, std::string(3000, 'p')}};
    EXPECT_EQ(steps_of(*chain), want);
    // Any state on the way starts a chain to the last; none leads back.
    auto tail = qv::sqlite::feed_chain(reader, one, last);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail->size(), want.size() - 1);
    EXPECT_FALSE(qv::sqlite::feed_chain(reader, last, start).has_value());
}

// What a writer reports as the state its last write left is the state a
// reader begun next reads, whatever its connection did after the commit
// (started the log over, emptied it), and where the feed's chain to the
// writer's next commit starts; a write that wrote no page leaves the state
// it began from.
TEST(CommitFeed, AWritersLastStateIsWhatTheNextReaderReads) {
    const auto checkpoint = [](int mode) {
        return [mode](Connection& w) {
            write(w, FeedKind::Described, "committed");
            ASSERT_EQ(sqlite3_wal_checkpoint_v2(w.raw(), nullptr, mode, nullptr, nullptr), SQLITE_OK);
        };
    };
    struct Case {
        const char* name;
        std::function<void(Connection&)> act;
    };
    const std::vector<Case> cases = {
        {"a commit, its connection starting the log over after it", checkpoint(SQLITE_CHECKPOINT_RESTART)},
        {"a commit, its connection emptying the log after it", checkpoint(SQLITE_CHECKPOINT_TRUNCATE)},
        {"a write transaction that wrote no page",
         [](Connection& w) {
             exec(w, "BEGIN IMMEDIATE");
             exec(w, "COMMIT");
         }},
        {"an update that matched no row", [](Connection& w) { exec(w, "UPDATE t SET v = 'y' WHERE k < 0"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feed f;
        Connection& writer = f.writer;
        Connection& reader = f.reader;
        write(writer, FeedKind::Described, "before");
        const StateId start = state_now(reader);

        c.act(writer);
        const auto left = qv::sqlite::committed_state(writer);
        EXPECT_TRUE(left.has_value());
        if (!left) continue;
        EXPECT_TRUE(left->exact());
        EXPECT_EQ(*left, state_now(reader));
        EXPECT_TRUE(qv::sqlite::feed_chain(reader, start, *left).has_value());

        write(writer, FeedKind::Described, "next");
        auto next = qv::sqlite::feed_chain(reader, *left, state_now(reader));
        ASSERT_TRUE(next.has_value());
        ASSERT_FALSE(next->empty());
        EXPECT_EQ(steps_of(*next).back(), (Step{FeedKind::Described, "next"}));
    }
}

// A feed grown past its bound begins again with its last records: a
// follower that far behind still finds its chain through the new
// generation, one further behind finds none.
TEST(CommitFeed, ANewGenerationCarriesTheLastRecordsOver) {
    Feed f;
    Connection& writer = f.writer;
    Connection& reader = f.reader;
    // Four of these fit in what is carried over, with their records' heads.
    constexpr size_t kPayload = qv::sqlite::kFeedCarryBytes / 4 - 256;
    std::vector<StateId> states = {state_now(reader)};
    std::vector<std::string> payloads;
    const uint64_t restarts = qv::sqlite::feed_counts().restarts;
    while (qv::sqlite::feed_counts().restarts == restarts) {
        ASSERT_LT(payloads.size(), 64u) << "no new generation";
        payloads.push_back(std::string(kPayload, static_cast<char>('a' + payloads.size() % 26)));
        write(writer, FeedKind::Described, payloads.back());
        states.push_back(state_now(reader));
    }
    // The last write began the new generation, after the four before it.
    const size_t last = payloads.size();
    ASSERT_GT(last, 6u);
    auto near = qv::sqlite::feed_chain(reader, states[last - 5], states[last]);
    ASSERT_TRUE(near.has_value());
    std::vector<Step> want;
    for (size_t i = last - 5; i < last; ++i) want.push_back({FeedKind::Described, payloads[i]});
    EXPECT_EQ(steps_of(*near), want);
    EXPECT_FALSE(qv::sqlite::feed_chain(reader, states[last - 6], states[last]).has_value());
    EXPECT_FALSE(qv::sqlite::feed_chain(reader, states[0], states[last]).has_value());
}

// What the feed cannot tell gives no chain: a commit made without this
// system's VFS, a feed removed or torn. A torn tail is cut by the next
// writer, whose record is found again.
TEST(CommitFeed, AGapGivesNoChainAndATornTailIsCut) {
    Feed f;
    const std::string& db = f.db;
    const std::filesystem::path feed = db + "-feed";
    Connection& writer = f.writer;
    Connection& reader = f.reader;

    // Another program's commit.
    const StateId before_plain = state_now(reader);
    {
        auto plain = Connection::open(qv::sqlite::FileName::of(db).value(), SQLITE_OPEN_READWRITE, nullptr);
        ASSERT_TRUE(plain.ok());
        exec(*plain, "INSERT INTO t (v) VALUES ('elsewhere')");
    }
    const StateId after_plain = state_now(reader);
    EXPECT_FALSE(qv::sqlite::feed_chain(reader, before_plain, after_plain).has_value());

    // A feed removed between two commits.
    write(writer, FeedKind::Described, "a");
    std::filesystem::remove(feed);
    write(writer, FeedKind::Described, "b");
    const StateId after_removal = state_now(reader);
    EXPECT_FALSE(qv::sqlite::feed_chain(reader, after_plain, after_removal).has_value());

    // Half a record at the end, as a writer killed while appending leaves it.
    {
        std::ofstream torn(feed, std::ios::binary | std::ios::app);
        torn.write("QVFR\xff\x00\x00\x00garbage", 15);
    }
    EXPECT_TRUE(qv::sqlite::feed_chain(reader, after_removal, after_removal).has_value());
    write(writer, FeedKind::Described, "c");
    const StateId after_torn = state_now(reader);
    auto chain = qv::sqlite::feed_chain(reader, after_removal, after_torn);
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(steps_of(*chain), (std::vector<Step>{{FeedKind::Described, "c"}}));
}

}  // namespace

// A feed whose header another hand wrote over is no longer this system's:
// its bytes are left as they are, and no chain crosses the commits after;
// one emptied is taken again and followed from there.
TEST(CommitFeed, AFeedWrittenOverIsLeftAsItIs) {
    Feed f;
    const std::filesystem::path feed = f.db + "-feed";
    Connection& writer = f.writer;
    Connection& reader = f.reader;
    write(writer, FeedKind::Described, "before");
    const StateId start = state_now(reader);
    ASSERT_TRUE(qv::sqlite::feed_chain(reader, start, start).has_value());

    const std::string notes = "a user's notes, written over the feed in place";
    std::ofstream(feed, std::ios::binary | std::ios::trunc) << notes;
    write(writer, FeedKind::Described, "after");
    const StateId after = state_now(reader);
    EXPECT_FALSE(qv::sqlite::feed_chain(reader, start, after).has_value());
    {
        std::ifstream in(feed, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), notes);
    }

    std::filesystem::resize_file(feed, 0);
    write(writer, FeedKind::Described, "taken again");
    const StateId again = state_now(reader);
    write(writer, FeedKind::Described, "followed");
    auto chain = qv::sqlite::feed_chain(reader, again, state_now(reader));
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(steps_of(*chain), (std::vector<Step>{{FeedKind::Described, "followed"}}));
}

// Followers registered on a store: one per kind for every copy, told of each
// commit of graph rows the witness followed, before the writer's own follower.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corelib/store/cooccurrence.h"
#include "corelib/store/store.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using namespace qv;
using qv::testing_causal::decision;

// One call as the log keeps it: who was told, the witness marks on both sides of the commit, and
// how many edges its change carried. Calls that carry no GraphChange log 0 edges, so there 0 means
// none was passed.
struct Told {
    std::string who;
    store::WitnessMark before, after;
    size_t edges = 0;
};

// Holds the log by reference, so the vector has to be alive at every commit made after the
// follower is registered.
struct Recorder : store::CommitFollower {
    explicit Recorder(std::vector<Told>& log) : log(log) {}
    void follow(const store::WitnessMark& before, const store::WitnessMark& after,
                const store::GraphChange& change) override {
        log.push_back({"follower", before, after, change.edges.size()});
    }
    void follow_unchanged(const store::WitnessMark& before, const store::WitnessMark& after) override {
        // Logged under a name of its own, so a test can tell which of the two overrides was
        // called.
        log.push_back({"follower unchanged", before, after, 0});
    }
    std::vector<Told>& log;
};

TEST(StoreCommitFollowers, EveryCopySharesOneFollowerOfAKind) {
    const qv::testing::TempDir tmp("qv-followers-");
    auto opened = store::CausalStore::open(tmp / "m.db");
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const store::CausalStore s = *opened;
    const store::CausalStore copy = s;
    std::vector<Told> log;
    // A kind is told by the address of its key, not by the value there: both keys hold 0, yet
    // below they get a follower each.
    static const char kKind = 0, kOther = 0;
    int made = 0;
    // Counts its calls, which shows whether follower() built a new follower or handed back the one
    // it had.
    const auto make = [&]() -> std::shared_ptr<store::CommitFollower> {
        ++made;
        return std::make_shared<Recorder>(log);
    };
    const auto first = s.follower(&kKind, make);
    EXPECT_EQ(copy.follower(&kKind, make), first);
    EXPECT_EQ(made, 1);
    EXPECT_NE(copy.follower(&kOther, make), first);
    EXPECT_EQ(made, 2);
}

TEST(StoreCommitFollowers, FollowersAreToldEachCommitBeforeTheWriter) {
    const qv::testing::TempDir tmp("qv-followers-");
    auto opened = store::CausalStore::open(tmp / "m.db");
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const store::CausalStore s = *opened;
    // Commits are followed once something holds a copy against the witness.
    ASSERT_TRUE(s.witness()->now());
    ASSERT_TRUE(s.witnessed());
    std::vector<Told> log;
    static const char kKind = 0;
    // The returned pointer is dropped, so the calls expected below come only if the store keeps
    // the follower alive.
    s.follower(&kKind, [&] { return std::make_shared<Recorder>(log); });

    // A decision tells the followers of its edge, then the writer.
    const store::CausalStore copy = s;
    // Written through the copy although the follower was registered on s, so the entry also shows
    // that a registration reaches across copies. Both parties append to one log, which makes its
    // order the order of the calls.
    auto recorded = store::record_decision_full(
        copy, decision("ship the cache", "latency fell"),
        [&](const store::WitnessMark& before, const store::WitnessMark& after, const store::GraphChange& change) {
            log.push_back({"writer", before, after, change.edges.size()});
        });
    ASSERT_TRUE(recorded.ok()) << recorded.error().to_string();
    // Fatal on failure, since the next lines index both entries.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].who, "follower");
    EXPECT_EQ(log[0].edges, 1u);
    EXPECT_EQ(log[1].who, "writer");
    EXPECT_TRUE(log[0].before == log[1].before && log[0].after == log[1].after);
    EXPECT_FALSE(log[0].before == log[0].after);

    // Co-occurrence rows change no edge or chunk: the followers take the
    // commit as it is, then the writer.
    log.clear();
    // The two ids are the ends of the edge just recorded, so both are stored chunks and the pair
    // is written, not skipped.
    const auto flushed =
        store::flush_cooccurrence(s, {{recorded->edge.from_id, recorded->edge.to_id}}, *store::read_content_id(s),
                                  [&](const store::WitnessMark& before, const store::WitnessMark& after,
                                      const std::vector<store::CooccurrenceRow>&) {
                                      log.push_back({"writer", before, after, 0});
                                  });
    EXPECT_EQ(flushed.written, 1u);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].who, "follower unchanged");
    EXPECT_EQ(log[1].who, "writer");
    EXPECT_TRUE(log[0].before == log[1].before && log[0].after == log[1].after);
}

}  // namespace

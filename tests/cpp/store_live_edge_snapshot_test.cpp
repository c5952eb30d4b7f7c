#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corelib/store/live_edge_snapshot.h"
#include "tests/cpp/consolidate_util.h"
#include "tests/cpp/graph_rows_util.h"

namespace {

using namespace qv;
using testing_consolidate::add_edge;
using testing_graph::exec;
using testing_graph::TempDir;

store::CausalStore open_file(const TempDir& dir) {
    auto s = store::CausalStore::open(dir.db());
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return std::move(s).value();
}

std::shared_ptr<const std::vector<store::CausalEdge>> read(store::LiveEdgeSnapshot& live) {
    auto got = live.edges();
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() ? *got : nullptr;
}

// The held copy is handed out again only while nothing was committed:
// writes through the same store, through another store on the file (another
// process's connection) and the caller's own writes that keep_across covers.
TEST(LiveEdgeSnapshot, HeldUntilSomethingIsCommitted) {
    TempDir dir;
    auto s = open_file(dir);
    auto other = open_file(dir);
    add_edge(s, {.decision = "first"});
    store::LiveEdgeSnapshot live(s);

    auto a = read(live);
    ASSERT_EQ(a->size(), 1u);
    EXPECT_EQ(read(live), a) << "nothing committed: the same copy";

    add_edge(s, {.decision = "second"});
    auto b = read(live);
    EXPECT_NE(b, a);
    EXPECT_EQ(b->size(), 2u) << "a commit of the store's own pool is seen";

    add_edge(other, {.decision = "third"});
    auto c = read(live);
    EXPECT_EQ(c->size(), 3u) << "another connection's commit is seen";

    // The caller's own write of another table keeps the copy.
    ASSERT_TRUE(live.keep_across([&] {
                        exec(s, "UPDATE chunks SET q_value = 0.9");
                        return Status::Ok();
                    })
                    .ok());
    EXPECT_EQ(read(live), c);

    // Someone else's commit during it does not.
    ASSERT_TRUE(live.keep_across([&] {
                        exec(s, "UPDATE chunks SET q_value = 0.8");
                        add_edge(other, {.decision = "fourth"});
                        return Status::Ok();
                    })
                    .ok());
    EXPECT_EQ(read(live)->size(), 4u);

    // A failed write is returned as it is.
    const Status failed = live.keep_across([] { return Status(Error("write failed")); });
    EXPECT_FALSE(failed.ok());
}

// held_edges hands out the copy edges() would hand out, and never reads:
// nothing before the first read, nothing once anyone has committed since.
TEST(LiveEdgeSnapshot, HeldEdgesNeverRead) {
    TempDir dir;
    auto s = open_file(dir);
    auto other = open_file(dir);
    add_edge(s, {.decision = "first"});
    store::LiveEdgeSnapshot live(s);
    auto held = [&] {
        auto got = live.held_edges();
        EXPECT_TRUE(got.ok()) << got.error().to_string();
        return got.ok() ? *got : nullptr;
    };
    EXPECT_EQ(held(), nullptr);
    auto a = read(live);
    EXPECT_EQ(held(), a);
    add_edge(other, {.decision = "second"});
    EXPECT_EQ(held(), nullptr);
    EXPECT_EQ(read(live)->size(), 2u);
}

}  // namespace

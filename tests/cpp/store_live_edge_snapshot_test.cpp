#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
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

// A write the caller patches into the copy keeps it, changed; a copy handed
// out before stays as it was. A failed write or a patch that cannot follow
// drops the copy.
TEST(LiveEdgeSnapshot, PatchedAcrossTheCallersWrite) {
    TempDir dir;
    auto s = open_file(dir);
    add_edge(s, {.decision = "first", .confidence = 0.5});
    add_edge(s, {.decision = "second", .confidence = 0.5});
    store::LiveEdgeSnapshot live(s);
    auto before = read(live);
    ASSERT_EQ(before->size(), 2u);
    const int64_t first = (*before)[0].id;
    ASSERT_TRUE(live.keep_across(
                        [&] {
                            exec(s, "UPDATE causal_edges SET confidence = 0.25 WHERE id = " + std::to_string(first));
                            return Status::Ok();
                        },
                        [&](std::vector<store::CausalEdge>& rows) {
                            rows[0].confidence = 0.25;
                            return true;
                        })
                    .ok());
    auto after = read(live);
    EXPECT_NE(after, before);
    EXPECT_EQ((*after)[0].confidence, 0.25);
    EXPECT_EQ((*before)[0].confidence, 0.5) << "the copy handed out before is unchanged";

    EXPECT_FALSE(live.keep_across([] { return Status(Error("write failed")); },
                                  [](std::vector<store::CausalEdge>&) { return true; })
                     .ok());
    auto held = live.held_edges();
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(*held, nullptr) << "a failed write may have committed part of it";

    auto again = read(live);
    ASSERT_TRUE(
        live.keep_across([] { return Status::Ok(); }, [](std::vector<store::CausalEdge>&) { return false; }).ok());
    held = live.held_edges();
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(*held, nullptr);
    EXPECT_EQ(read(live)->size(), 2u);

    std::vector<store::CausalEdge> rows = *again;
    store::drop_edge_rows(rows, std::vector<int64_t>{first});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].id, first);
}

// A REAL column gives back what was written, but -0.0 as 0.0 and no NaN.
TEST(LiveEdgeSnapshot, StoredRealIsWhatTheColumnGivesBack) {
    TempDir dir;
    auto s = open_file(dir);
    for (double v : {-0.0, 0.0, 0.1, -3.0, 1e300, std::numeric_limits<double>::infinity()}) {
        exec(s, "DELETE FROM causal_edges");
        add_edge(s, {.decision = "x", .confidence = v});
        auto rows = store::live_edges(s);
        ASSERT_TRUE(rows.ok());
        ASSERT_EQ(rows->size(), 1u);
        auto stored = store::stored_real(v);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(std::bit_cast<uint64_t>(*stored), std::bit_cast<uint64_t>((*rows)[0].confidence)) << v;
    }
    EXPECT_FALSE(store::stored_real(std::nan("")).has_value());
}

}  // namespace

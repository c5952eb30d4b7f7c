#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "corelib/store/cooccurrence.h"
#include "corelib/util/clock.h"
#include "tests/cpp/store_rows_util.h"

namespace {

using namespace qv;
using namespace qv::testing_rows;
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct StoreCooccurrence : ::testing::Test {
    store::CausalStore s = open_mem();
    void SetUp() override {
        for (const char* id : {"c1", "c2", "c3", "c4", "c5", "c6"}) add_chunk(s, id, std::string("text of ") + id);
    }
    void TearDown() override { clock::reset_now(); }

    // Weight of a stored pair, or -1 when it has no row.
    double weight(const char* from, const char* to) {
        const std::string w = text_of(
            s, fmt::format("SELECT weight FROM cooccurrence_edges WHERE from_id = '{}' AND to_id = '{}'", from, to));
        return w == "<none>" ? -1.0 : std::stod(w);
    }
};

TEST_F(StoreCooccurrence, Weights) {
    struct Case {
        const char* name;
        double stored;  // weight of (c1, c2) before the flush; < 0: no row
        Pairs pairs;
        double want_c1_c2, want_c2_c1;
        size_t written, skipped;
    };
    const Case cases[] = {
        {"new pair", -1, {{"c1", "c2"}}, 0.2, -1, 1, 0},
        {"queued twice", -1, {{"c1", "c2"}, {"c1", "c2"}}, 0.25, -1, 2, 0},
        {"both directions", -1, {{"c1", "c2"}, {"c2", "c1"}}, 0.2, 0.2, 2, 0},
        {"equal ids", -1, {{"c1", "c1"}}, -1, -1, 0, 1},
        {"near the cap", 0.98, {{"c1", "c2"}}, 1.0, -1, 1, 0},
        {"at the cap", 1.0, {{"c1", "c2"}, {"c1", "c2"}}, 1.0, -1, 2, 0},
    };
    for (const auto& c : cases) {
        exec(s, "DELETE FROM cooccurrence_edges");
        if (c.stored >= 0) {
            exec(s, fmt::format("INSERT INTO cooccurrence_edges (from_id, to_id, weight, updated_at) "
                                "VALUES ('c1', 'c2', {}, 1)",
                                c.stored));
        }
        clock::set_now_for_tests(5000);
        const auto out = store::flush_cooccurrence(s, c.pairs, *store::read_content_id(s));
        EXPECT_FALSE(out.failed) << c.name;
        EXPECT_EQ(out.written, c.written) << c.name;
        EXPECT_EQ(out.skipped, c.skipped) << c.name;
        EXPECT_NEAR(weight("c1", "c2"), c.want_c1_c2, 1e-12) << c.name;
        EXPECT_NEAR(weight("c2", "c1"), c.want_c2_c1, 1e-12) << c.name;
        if (c.want_c1_c2 >= 0) {
            EXPECT_EQ(scalar(s, "SELECT updated_at FROM cooccurrence_edges WHERE from_id = 'c1'"), 5000) << c.name;
        }
    }
}

// Graph keys that are no stored chunk are skipped; the other pairs are written.
TEST_F(StoreCooccurrence, NonChunkIdsAreSkipped) {
    const std::vector<const char*> outsiders = {"fact:1", "scope:user", "c99"};
    for (const char* bad : outsiders) {
        exec(s, "DELETE FROM cooccurrence_edges");
        const Pairs pairs = {{"c1", "c2"}, {"c2", "c3"}, {bad, "c4"}, {"c4", "c5"}, {"c5", bad}, {"c5", "c6"}};
        const auto out = store::flush_cooccurrence(s, pairs, *store::read_content_id(s));
        EXPECT_FALSE(out.failed) << bad;
        EXPECT_EQ(out.written, 4u) << bad;
        EXPECT_EQ(out.skipped, 2u) << bad;
        EXPECT_EQ(rows(s, "cooccurrence_edges"), 4) << bad;
        for (const auto& [from, to] : Pairs{{"c1", "c2"}, {"c2", "c3"}, {"c4", "c5"}, {"c5", "c6"}}) {
            EXPECT_NEAR(weight(from.c_str(), to.c_str()), 0.2, 1e-12) << bad << " " << from << "->" << to;
        }
    }
}

TEST_F(StoreCooccurrence, OneTransactionPerFlush) {
    exec(s,
         "CREATE TRIGGER inject BEFORE INSERT ON cooccurrence_edges WHEN NEW.from_id = 'c4' "
         "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    const auto out = store::flush_cooccurrence(s, Pairs{{"c1", "c2"}, {"c2", "c3"}, {"c4", "c5"}, {"c5", "c6"}},
                                               *store::read_content_id(s));
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(rows(s, "cooccurrence_edges"), 0);
}

TEST_F(StoreCooccurrence, EmptyFlushTakesNoConnection) {
    const int64_t edge = add_edge(s, "c1", "c2");
    const auto content = *store::read_content_id(s);
    s.queue_access(content, edge);
    const auto out = store::flush_cooccurrence(s, Pairs{}, content);
    EXPECT_EQ(out.written + out.skipped, 0u);
    EXPECT_EQ(s.pending_access_count(), 1u);  // no checkout drained the access set
}

}  // namespace

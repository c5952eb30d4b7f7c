// Ids across a checkout: the rebuild keeps the id of every lesson the live
// file holds and numbers the others above every id it handed out, also
// above ids handed out while the rebuild ran.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/db_path.h"
#include "corelib/share/kept_ids.h"
#include "corelib/snapshot_repo/checkout.h"
#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/util/test_steps.h"
#include "tests/cpp/cli_run_util.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/error_text.h"

namespace {

using namespace qv;
using qv::testing::error_text;
namespace fs = std::filesystem;
using Lessons = std::map<int64_t, std::string>;  // id -> decision text, or the two texts of a pattern

Lessons edge_lessons(const store::CausalStore& s) {
    Lessons out;
    auto pc = s.conn();
    EXPECT_TRUE(pc.ok());
    auto st = (*pc)->prepare("SELECT e.id, c.text FROM causal_edges e JOIN chunks c ON c.id = e.from_id");
    EXPECT_TRUE(st.ok());
    while (*st->step()) out[st->column_int64(0)] = st->column_text(1);
    return out;
}

Lessons pattern_lessons(const store::CausalStore& s) {
    Lessons out;
    auto pc = s.conn();
    EXPECT_TRUE(pc.ok());
    auto st = (*pc)->prepare(
        "SELECT m.id, cf.text || ' ~ ' || ct.text FROM meta_causal_edges m"
        " JOIN chunks cf ON cf.id = m.from_id JOIN chunks ct ON ct.id = m.to_id");
    EXPECT_TRUE(st.ok());
    while (*st->step()) out[st->column_int64(0)] = st->column_text(1);
    return out;
}

void add_pattern(const store::CausalStore& s, const std::string& from_key, const std::string& to_key) {
    testing_rows::exec(s, "INSERT INTO meta_causal_edges (from_id, to_id, relation, discovered_at) VALUES ('d" +
                              from_key + "', 'd" + to_key + "', 'similar_to', 100)");
}

class CheckoutIds : public ::testing::Test {
protected:
    void TearDown() override { steps::set_hook_for_tests(nullptr); }
    qv::testing_cli::CliRun run(std::vector<std::string> args) {
        args.push_back("--db");
        args.push_back(dir_.db().string());
        return qv::testing_cli::run_cli(args);
    }
    store::CausalStore open() {
        auto s = cli::open_store(dir_.db());
        EXPECT_TRUE(s.ok()) << error_text(s);
        return std::move(s).value();
    }
    std::string commit(const std::string& message) {
        auto r = run({"commit", "-m", message});
        EXPECT_EQ(r.code, 0) << r.err;
        return cli::commands::git::read_ref(cli::commands::git::head_ref_path(dir_.db().string() + ".qv")).value_or("");
    }
    qv::testing_graph::TempDir dir_;
};

// A writer acknowledged between the rebuild and the install: its ids name
// nothing afterwards (its lessons are in the backup), and the lessons the
// rebuild numbered as new move above them.
TEST_F(CheckoutIds, IdsHandedOutDuringTheRebuildNameNothingAfterIt) {
    {
        auto s = open();
        for (const char* k : {"1", "2", "3"}) testing_rows::add_decision(s, k, std::string("chose ") + k, "got it");
        add_pattern(s, "1", "2");
    }
    const std::string three = commit("three");
    {
        auto s = open();
        testing_rows::add_decision(s, "4", "chose 4", "got it");
        add_pattern(s, "3", "4");
    }
    const std::string four = commit("four");
    ASSERT_EQ(run({"checkout", three}).code, 0);  // edge 4 and pattern 2 go; the ids stay handed out

    Lessons written_edges, written_patterns;
    steps::set_hook_for_tests([&](std::string_view step) {
        if (step != cli::commands::git::kStepRebuilt) return;
        auto s = open();
        const int64_t id = testing_rows::add_decision(s, "w", "chose w", "got it");
        written_edges[id] = "chose w";
        add_pattern(s, "1", "w");
        written_patterns[testing_rows::scalar(s, "SELECT max(id) FROM meta_causal_edges")] = "chose 1 ~ chose w";
    });
    auto r = run({"checkout", four});
    steps::set_hook_for_tests(nullptr);
    ASSERT_EQ(r.code, 0) << r.err;

    EXPECT_EQ(written_edges, (Lessons{{5, "chose w"}}));
    EXPECT_EQ(written_patterns, (Lessons{{3, "chose 1 ~ chose w"}}));
    auto s = open();
    EXPECT_EQ(edge_lessons(s), (Lessons{{1, "chose 1"}, {2, "chose 2"}, {3, "chose 3"}, {6, "chose 4"}}));
    EXPECT_EQ(pattern_lessons(s), (Lessons{{1, "chose 1 ~ chose 2"}, {4, "chose 3 ~ chose 4"}}));
    EXPECT_EQ(testing_rows::add_decision(s, "n", "chose n", "got it"), 7);
}

// Copies of one lesson keep their ids in order; a lesson the file lacks
// gets the next id above every id it handed out.
TEST(KeptIds, CopiesPairInIdOrderAndNewLessonsGoAboveTheCounter) {
    auto s = testing_rows::open_mem();
    testing_rows::add_decision(s, "a", "chose a", "got it");         // 1
    testing_rows::add_decision(s, "b", "chose b", "got it");         // 2
    testing_rows::add_edge(s, "da", "oa", 100);                      // 3: a second copy of a
    testing_rows::add_decision(s, "c", "chose c", "got it");         // 4
    testing_rows::exec(s, "DELETE FROM causal_edges WHERE id = 4");  // handed out, gone
    testing_rows::exec(s, "UPDATE sqlite_sequence SET seq = 9 WHERE name = 'causal_edges'");
    add_pattern(s, "a", "b");  // 1
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    auto read = cli::commands::io::KeptIds::read(pc->conn());
    ASSERT_TRUE(read.ok()) << error_text(read);
    ASSERT_TRUE(read->has_value());
    auto& kept = **read;
    EXPECT_EQ(kept.edges_handed_out(), 9);
    EXPECT_EQ(kept.meta_edges_handed_out(), 1);
    struct Ask {
        const char* decision;
        int64_t event_time;
        int64_t id;
    };
    const Ask asks[] = {
        {"chose a", 100, 1},  {"chose b", 100, 2},
        {"chose a", 100, 3},  {"chose a", 100, 10},  // a third copy: the file had two
        {"chose a", 101, 11},                        // another event time is another lesson
        {"chose c", 100, 12},                        // its row is gone: a new id
    };
    for (const Ask& a : asks) {
        EXPECT_EQ(kept.edge_id(a.decision, std::string("got it"), "caused", a.event_time), a.id) << a.decision;
    }
    EXPECT_EQ(kept.meta_edge_id("chose a", "chose b", "similar_to"), 1);
    EXPECT_EQ(kept.meta_edge_id("chose a", "chose b", "refines"), 2);
}

}  // namespace

// Ids across `sleep --restore`: a lesson of the copy keeps its id when the
// live file holds the same lesson under it or never numbered it; every
// other one moves above all ids either file handed out, also above ids the
// live file hands out while the restore runs, and what names a moved edge
// moves with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "corelib/maintenance/store_copies.h"
#include "corelib/util/test_steps.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/error_text.h"

namespace {

using namespace qv;
using qv::testing::error_text;
namespace fs = std::filesystem;

// The live file handed out edge ids up to 6 and pattern ids up to 2.
constexpr int64_t kLiveEdgesHandedOut = 6;
constexpr int64_t kLivePatternsHandedOut = 2;

// One id as each file holds it: a decision (outcome "held") and its event
// time, or nothing; and the id the copy's row has once installed.
struct EdgeCase {
    const char* what;
    int64_t id;
    const char* live;
    bool live_gone;  // the live file handed the id out and no longer holds it
    const char* copy;
    int64_t copy_time;  // the live file's rows are at 100
    int64_t installed;
};

const EdgeCase kEdges[] = {
    {"the same lesson in both", 1, "chose a", false, "chose a", 100, 1},
    {"the same texts at another event time", 2, "chose b", false, "chose b", 101, 10},
    {"another lesson", 3, "chose c", false, "chose x", 100, 11},
    {"a row the live file no longer has", 4, "chose d", true, "chose d", 100, 12},
    {"the live file's alone", 5, "chose e", false, nullptr, 0, 0},
    {"the live file's alone, its last", 6, "chose f", false, nullptr, 0, 0},
    {"never numbered by the live file", 7, nullptr, false, "chose g", 100, 7},
    {"never numbered, the copy's last", 8, nullptr, false, "chose h", 100, 8},
    {"no counter's id, the same lesson", -1, "chose n", false, "chose n", 100, 9},
};

struct PatternCase {
    const char* what;
    int64_t id;
    const char* live;  // the relation between "chose a" and "chose b", or nothing
    const char* copy;
    int64_t installed;
};

const PatternCase kPatterns[] = {
    {"the same pattern in both", 1, "similar_to", "similar_to", 1},
    {"another pattern", 2, "repeated", "refines", 4},
    {"never numbered by the live file", 3, nullptr, "contradicts", 3},
};

void add_edge_row(const store::CausalStore& s, int64_t id, const std::string& decision, int64_t time) {
    testing_rows::exec(s, fmt::format("INSERT OR IGNORE INTO chunks (id, text, created_at) VALUES "
                                      "('{0}', '{0}', 100), ('held', 'held', 100)",
                                      decision));
    testing_rows::exec(s, fmt::format("INSERT INTO causal_edges (id, from_id, to_id, relation, event_time, "
                                      "discovered_at) VALUES ({}, '{}', 'held', 'caused', {}, 100)",
                                      id, decision, time));
}

void add_pattern_row(const store::CausalStore& s, int64_t id, const std::string& relation) {
    testing_rows::exec(s,
                       "INSERT OR IGNORE INTO chunks (id, text, created_at) VALUES "
                       "('chose a', 'chose a', 100), ('chose b', 'chose b', 100)");
    testing_rows::exec(s, fmt::format("INSERT INTO meta_causal_edges (id, from_id, to_id, relation, discovered_at) "
                                      "VALUES ({}, 'chose a', 'chose b', '{}', 100)",
                                      id, relation));
}

// What names the copy's edges, by their ids in the copy.
constexpr const char* kCopyReferences[] = {
    "INSERT INTO edge_embeddings (edge_id, model, vector, created_at) VALUES (3, 'of 3', x'00', 100)",
    "INSERT INTO edge_embeddings (edge_id, model, vector, created_at) VALUES (7, 'of 7', x'00', 100)",
    "INSERT INTO decision_forks (edge_id_a, edge_id_b, discovered_at) VALUES (1, 3, 100), (3, 7, 100), (2, 3, 100)",
    "UPDATE causal_edges SET superseded_by = 3 WHERE id = 7",
    "UPDATE causal_edges SET superseded_by = 7, influenced_by = '[3, \"x\"]' WHERE id = 1",
    "UPDATE causal_edges SET influenced_by = '[3, 1]' WHERE id = 8",
    "UPDATE causal_edges SET influenced_by = '[ 1 ]' WHERE id = 7",
};

struct Installed {
    std::map<int64_t, std::string> edges;     // id -> decision @ event time
    std::map<int64_t, std::string> patterns;  // id -> relation
    std::map<std::string, int64_t> embeddings;
    std::set<std::pair<int64_t, int64_t>> forks;
    std::map<int64_t, std::string> references;  // edge id -> superseded_by | influenced_by
    bool operator==(const Installed&) const = default;
};

void PrintTo(const Installed& i, std::ostream* os) {
    *os << "edges";
    for (const auto& [id, text] : i.edges) *os << " #" << id << " " << text << ";";
    *os << " patterns";
    for (const auto& [id, relation] : i.patterns) *os << " #" << id << " " << relation << ";";
    *os << " embeddings";
    for (const auto& [model, id] : i.embeddings) *os << " " << model << " at #" << id << ";";
    *os << " forks";
    for (const auto& [a, b] : i.forks) *os << " (" << a << ", " << b << ")";
    *os << "; references";
    for (const auto& [id, named] : i.references) *os << " #" << id << " " << named << ";";
}

std::string edge_text(const std::string& decision, int64_t time) { return fmt::format("{} @ {}", decision, time); }

template <class Each>
void each_row(const store::CausalStore& s, const std::string& sql, Each each) {
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok()) << error_text(pc);
    auto st = (*pc)->prepare(sql);
    ASSERT_TRUE(st.ok()) << error_text(st);
    while (*st->step()) each(*st);
}

Installed read_installed(const store::CausalStore& s) {
    Installed out;
    each_row(s, "SELECT e.id, c.text, e.event_time FROM causal_edges e JOIN chunks c ON c.id = e.from_id",
             [&](const sqlite::Statement& r) {
                 out.edges[r.column_int64(0)] = edge_text(r.column_text(1), r.column_int64(2));
             });
    each_row(s, "SELECT id, relation FROM meta_causal_edges",
             [&](const sqlite::Statement& r) { out.patterns[r.column_int64(0)] = r.column_text(1); });
    each_row(s, "SELECT model, edge_id FROM edge_embeddings",
             [&](const sqlite::Statement& r) { out.embeddings[r.column_text(0)] = r.column_int64(1); });
    each_row(s, "SELECT edge_id_a, edge_id_b FROM decision_forks",
             [&](const sqlite::Statement& r) { out.forks.emplace(r.column_int64(0), r.column_int64(1)); });
    each_row(s,
             "SELECT id, coalesce(superseded_by, '-') || ' | ' || coalesce(influenced_by, '-') FROM causal_edges"
             " WHERE superseded_by IS NOT NULL OR influenced_by IS NOT NULL",
             [&](const sqlite::Statement& r) { out.references[r.column_int64(0)] = r.column_text(1); });
    return out;
}

// Ids handed out while the restore runs: the copy's rows above the live
// file's ids move past them too.
class RestoreIds : public ::testing::TestWithParam<int64_t> {
protected:
    void TearDown() override { steps::set_hook_for_tests(nullptr); }
    store::CausalStore open(const fs::path& path) {
        auto s = cli::open_store(path);
        EXPECT_TRUE(s.ok()) << error_text(s);
        return std::move(s).value();
    }
    qv::testing_graph::TempDir dir_;
};

TEST_P(RestoreIds, EveryIdTheLiveFileHandedOutNamesItsOwnLessonOrNothing) {
    const int64_t meanwhile = GetParam();
    const fs::path live = dir_.path / "live.db", copy = dir_.path / "copy.db";
    {
        auto l = open(live), c = open(copy);
        for (const EdgeCase& e : kEdges) {
            if (e.live) add_edge_row(l, e.id, e.live, 100);
            if (e.live_gone) testing_rows::exec(l, fmt::format("DELETE FROM causal_edges WHERE id = {}", e.id));
            if (e.copy) add_edge_row(c, e.id, e.copy, e.copy_time);
        }
        for (const PatternCase& p : kPatterns) {
            if (p.live) add_pattern_row(l, p.id, p.live);
            if (p.copy) add_pattern_row(c, p.id, p.copy);
        }
        for (const char* sql : kCopyReferences) testing_rows::exec(c, sql);
    }
    steps::set_hook_for_tests([&](std::string_view step) {
        if (step != cli::commands::kStepRestoreCopied) return;
        auto l = open(live);
        for (int64_t k = 0; k < meanwhile; ++k) {
            add_edge_row(l, kLiveEdgesHandedOut + 1 + k, fmt::format("written meanwhile {}", k), 100);
            add_pattern_row(l, kLivePatternsHandedOut + 1 + k, "similar_to");
        }
    });
    auto restored = cli::commands::restore_store_copy(copy, live, dir_.path / "live.bak");
    steps::set_hook_for_tests(nullptr);
    ASSERT_TRUE(restored.ok()) << error_text(restored);

    // Rows above the ids the live file had handed out when the restore read
    // it move past those it handed out meanwhile.
    auto edge = [&](int64_t id) { return id > kLiveEdgesHandedOut ? id + meanwhile : id; };
    auto pattern = [&](int64_t id) { return id > kLivePatternsHandedOut ? id + meanwhile : id; };
    Installed want;
    for (const EdgeCase& e : kEdges) {
        if (e.copy) want.edges[edge(e.installed)] = edge_text(e.copy, e.copy_time);
    }
    for (const PatternCase& p : kPatterns) {
        if (p.copy) want.patterns[pattern(p.installed)] = p.copy;
    }
    want.embeddings = {{"of 3", edge(11)}, {"of 7", edge(7)}};
    want.forks = {{1, edge(11)}, {edge(7), edge(11)}, {edge(10), edge(11)}};
    want.references = {
        {edge(7), fmt::format("{} | [ 1 ]", edge(11))},
        {1, fmt::format("{} | [3, \"x\"]", edge(7))},  // not an array of ids: as written
        {edge(8), fmt::format("- | [{},1]", edge(11))},
    };
    auto s = open(live);
    EXPECT_EQ(read_installed(s), want);
    // A new lesson takes an id above every id either file handed out.
    EXPECT_EQ(testing_rows::add_decision(s, "new", "chose new", "held"), edge(12) + 1);
}

INSTANTIATE_TEST_SUITE_P(HandedOutMeanwhile, RestoreIds, ::testing::Values(0, 2));

}  // namespace

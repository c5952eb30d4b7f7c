// checkout and clone build a whole database beside the target and install
// it: at every store size they succeed, and whether they succeed or fail
// nothing of the build is left beside the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "corelib/snapshot_repo/state_dir.h"
#include "corelib/snapshot_repo/store_snapshot.h"
#include "corelib/util/clock.h"
#include "corelib/util/files.h"
#include "tests/cpp/cli_run_util.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/error_text.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using namespace qv;
using namespace qv::cli::commands::git;
using qv::testing::error_text;
using qv::testing::listing;
namespace fs = std::filesystem;

constexpr int64_t kNow = 1'700'000'000;

using Outcome = qv::testing_cli::CliRun;

Outcome run(const std::vector<std::string>& args) { return qv::testing_cli::run_cli(args); }

int64_t edges_in(const fs::path& db) {
    auto store = cli::open_store(db);
    EXPECT_TRUE(store.ok()) << error_text(store);
    return store.ok() ? testing_rows::rows(*store, "causal_edges") : -1;
}

// `edges` decisions written straight into the file, one decision text
// `big_text_bytes` long when that is not 0.
void fill(const fs::path& db, int edges, size_t big_text_bytes) {
    auto store = cli::open_store(db);
    ASSERT_TRUE(store.ok()) << error_text(store);
    testing_rows::exec(
        *store, fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1) "
                            "INSERT INTO chunks (id, text, created_at) "
                            "SELECT 'd' || i, 'C' || i || ' committed decision about module ' || (i % 50), 100 "
                            "FROM n UNION ALL SELECT 'o' || i, 'C' || i || ' outcome ok ' || (i % 13), 100 FROM n",
                            edges));
    testing_rows::exec(*store,
                       fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {} - 1) "
                                   "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at) "
                                   "SELECT 'd' || i, 'o' || i, 'caused', 100, 100 FROM n",
                                   edges));
    if (big_text_bytes > 0) {
        // Words of ten bytes, each one of 20000.
        testing_rows::exec(
            *store,
            fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {} - 1) "
                        "UPDATE chunks SET text = (SELECT group_concat('word' || (10000 + i % 20000), ' ') FROM n) "
                        "WHERE id = 'd0'",
                        big_text_bytes / 10));
    }
}

struct StoreSize {
    const char* name;
    int edges;
    size_t big_text_bytes;
};
void PrintTo(const StoreSize& size, std::ostream* os) { *os << size.name; }

class RebuildSizes : public ::testing::TestWithParam<StoreSize> {
protected:
    void SetUp() override { clock::set_now_for_tests(kNow); }
    void TearDown() override { clock::reset_now(); }
    qv::testing_graph::TempDir dir_;
};

// A rebuild's log is large enough to wake the store's checkpoint thread in
// the middle band; the smallest and largest sizes are the neighbours that
// never did.
TEST_P(RebuildSizes, CheckoutAndCloneSucceedAndLeaveOnlyTheDatabase) {
    const StoreSize size = GetParam();
    const fs::path a = dir_.path / "a.db";
    const fs::path b = dir_.path / "b.db";
    fill(a, size.edges, size.big_text_bytes);
    ASSERT_EQ(run({"commit", "-m", "C", "--db", a.string()}).code, 0);
    for (int round = 0; round < 2; ++round) {
        Outcome checked = run({"checkout", "HEAD", "--db", a.string()});
        ASSERT_EQ(checked.code, 0) << checked.err;
    }
    EXPECT_EQ(edges_in(a), size.edges);
    ASSERT_EQ(run({"remote", "add", "origin", (dir_.path / "r").string(), "--db", a.string()}).code, 0);
    ASSERT_EQ(run({"push", "--db", a.string()}).code, 0);
    Outcome cloned = run({"clone", (dir_.path / "r").string(), "--db", b.string()});
    ASSERT_EQ(cloned.code, 0) << cloned.err;
    EXPECT_EQ(edges_in(b), size.edges);
    EXPECT_EQ(listing(dir_.path), (std::vector<std::string>{"a.db", "a.db.qv", "b.db", "b.db.qv", "r"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, RebuildSizes,
                         ::testing::Values(StoreSize{"small", 20, 0}, StoreSize{"mid", 3000, 0},
                                           StoreSize{"big_text", 9, 3'000'000}, StoreSize{"large", 8000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A commit whose import fails once the build has begun: the command fails
// with the importer's error and leaves no temporary database, companion or
// backup; a clone of it leaves no state directory.
TEST(RebuildFailure, AFailedBuildLeavesNothingBesideTheDatabase) {
    clock::set_now_for_tests(kNow);
    qv::testing_graph::TempDir dir;
    const fs::path a = dir.path / "a.db";
    fill(a, 5, 0);
    ASSERT_EQ(run({"commit", "-m", "C", "--db", a.string()}).code, 0);
    // The records of the head, then a header line of a newer share format.
    auto head = read_ref(head_ref_path(state_dir(a)));
    ASSERT_TRUE(head);
    auto good = read_commit(state_dir(a), *head);
    ASSERT_TRUE(good.ok()) << error_text(good);
    std::vector<std::string> records = good->records;
    records.push_back(R"({"format_version":2,"type":"header"})");
    CommitMeta meta = good->meta;
    meta.hash = snapshot_hash(records);
    meta.parent = *head;
    ASSERT_TRUE(
        files::replace_file(state_dir(a) / "objects" / meta.hash, build_commit_object(meta, join_records(records)))
            .ok());
    ASSERT_TRUE(set_head(state_dir(a), meta.hash).ok());

    Outcome checked = run({"checkout", "HEAD", "--db", a.string()});
    EXPECT_EQ(checked.code, 1);
    EXPECT_EQ(checked.err, "unsupported format_version 2 (expected 1)\n");
    EXPECT_EQ(edges_in(a), 5);
    EXPECT_EQ(listing(state_dir(a) / "backups"), std::vector<std::string>{});
    ASSERT_EQ(run({"remote", "add", "origin", (dir.path / "r").string(), "--db", a.string()}).code, 0);
    ASSERT_EQ(run({"push", "--db", a.string()}).code, 0);
    Outcome cloned = run({"clone", (dir.path / "r").string(), "--db", (dir.path / "b.db").string()});
    EXPECT_EQ(cloned.code, 1);
    EXPECT_EQ(cloned.err, "unsupported format_version 2 (expected 1)\n");
    EXPECT_EQ(listing(dir.path), (std::vector<std::string>{"a.db", "a.db.qv", "r"}));
    clock::reset_now();
}

}  // namespace

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cli/commands/db_path.h"
#include "cli/commands/shared.h"
#include "cli/commands/sleep.h"
#include "corelib/store/store.h"
#include "tests/cpp/consolidate_util.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/support/scoped_env.h"

namespace {

using namespace qv;
using namespace qv::testing_consolidate;
namespace fs = std::filesystem;

constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC
constexpr const char* kStamp = "20270115_080000";
constexpr const char* kUsage =
    "Usage: quorvel sleep [--db <PATH>] [--dry-run] [--auto] [--immutable] | sleep --restore <consolidated.db>";
constexpr const char* kRestoreUsage = "Usage: quorvel sleep --restore <consolidated.db> [--db <PATH>]";

constexpr const char* kEmptyReport =
    "\n"
    "① Reactivation (replay priority, top 0):\n"
    "  (no valid edges)\n"
    "  → 0 edge(s) replay-protected & marked (half decay, lenient GC)\n"
    "\n"
    "①.7 C7 supersession (LLM judge): 0 lesson(s) retired\n"
    "\n"
    "② Generalization:\n"
    "  redundant edges merged: 0\n"
    "  patterns mined: similar_to=0 repeated=0 contradicts=0 refines=0\n"
    "  pruned: trivial/self=0 too-short=0 capped=0\n"
    "\n"
    "③ Downscaling:\n"
    "  decayed:        0\n"
    "  access-boosted: 0\n"
    "  GC invalidated: 0\n"
    "  facts decayed:  0 (GC'd: 0)\n"
    "\n"
    "④ REM integration:\n"
    "  cross-domain transfers: 0\n"
    "⑤ Q-value reinforcement (Bellman): 0 chunk(s) updated\n"
    "\n"
    "⑤.1 Bias audit (statistical self-consistency):\n"
    "  ✅ no suspicious patterns detected\n"
    "\n⑥ Drift tail (§3.3, read-only; full report: `quorvel drift`):\n"
    "② Trend drift (week-over-week per task_tag):\n"
    "  ✅ no week-over-week shift beyond threshold\n"
    "\n③ Error propagation (invalidated memory → still-valid influenced decisions):\n"
    "  ✅ no invalidated edge has live followers\n"
    "\n④ Self-reinforcement signals:\n"
    "  ✅ no self-reinforcement signal\n"
    "\n";

struct Ran {
    int code = 0;
    std::string out;
    std::string err;  // the error's text, or standard error when none
};

Ran sleep(const cli::Words& words) {
    std::ostringstream out, err;
    cli::CommandResult r = cli::commands::cmd_sleep(words, {out, err});
    return {r.code(), out.str(), r.error() ? r.error()->to_string() : err.str()};
}

int64_t count(const fs::path& db, const std::string& sql) {
    auto s = store::CausalStore::open(db);
    if (!s.ok()) return -1;
    return testing_rows::scalar(*s, sql);
}

class CliSleep : public ::testing::Test {
protected:
    testing_graph::TempDir dir_;
    qv::testing::IsolatedSettings settings_;
    testing_causal::FixedNow now_{kNow};

    fs::path path(const std::string& name) const { return dir_.path / name; }
    // A store file with `n` edges whose decisions start with `label`.
    fs::path make_store(const std::string& name, const std::string& label, int n) const {
        const fs::path p = path(name);
        auto s = store::CausalStore::open(p);
        EXPECT_TRUE(s.ok());
        for (int k = 0; k < n; ++k) add_edge(*s, {.decision = fmt::format("{} {}", label, k)});
        return p;
    }
};

TEST_F(CliSleep, OptionErrorsOpenNothing) {
    settings_.set("QUORVEL_DB", path("default.db").string());
    struct Case {
        cli::Words words;
        std::string error;
    } cases[] = {
        {{"--bogus"}, fmt::format("unknown flag: --bogus\n{}", kUsage)},
        {{"--auto", "--db"}, fmt::format("--db requires a path\n{}", kUsage)},
        {{"somefile.db"}, fmt::format("unknown flag: somefile.db\n{}", kUsage)},
        {{"--restore"}, fmt::format("--restore requires a path\n{}", kRestoreUsage)},
        {{"--restore", "c.db", "--db"}, fmt::format("unexpected arg: --db\n{}", kRestoreUsage)},
        {{"--restore", "c.db", "--dry-run"}, fmt::format("unexpected arg: --dry-run\n{}", kRestoreUsage)},
        {{"--auto", "--restore", "c.db"}, fmt::format("unexpected arg: --auto\n{}", kRestoreUsage)},
        {{"--restore", path("missing.db").string()},
         fmt::format("consolidated store not found: {}", path("missing.db").string())},
    };
    for (const auto& c : cases) {
        const Ran r = sleep(c.words);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(path("default.db")));
}

TEST_F(CliSleep, InPlaceOnAnEmptyStoreAndSkippedWithAuto) {
    const std::string db = path("mem.db").string();
    const Ran r = sleep({"--db", db});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              fmt::format("=== Sleep Consolidation Report ===\nDB: {} (recent diversity 0.00)\n{}", db, kEmptyReport));
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "[sleep] store opened, starting consolidation\n");
    EXPECT_NE(r.err.find("[consolidate] stage 5 done"), std::string::npos);
    EXPECT_TRUE(r.err.ends_with("[sleep] consolidation returned\n"));

    for (const cli::Words& words :
         {cli::Words{"--auto", "--dry-run", "--db", db}, cli::Words{"--db", db, "--auto", "--dry-run"}}) {
        const Ran skipped = sleep(words);
        EXPECT_EQ(skipped.code, 0);
        EXPECT_EQ(skipped.out,
                  "=== Sleep Consolidation: SKIPPED (recent diversity 0.00 < 0.4) — nothing new to consolidate ===\n");
        EXPECT_EQ(skipped.err,
                  "[sleep] store opened, starting consolidation\n[consolidate] stage 0 done (diversity 0.00)\n"
                  "[sleep] consolidation returned\n");
    }
}

TEST_F(CliSleep, ImmutableWritesANewConsolidatedCopyEachTime) {
    const fs::path db = make_store("o'neil.db", "old decision", 3);
    const std::string before = sqlite_dump(db);
    const fs::path copy = path(std::string("o'neil.consolidated-") + kStamp);

    const Ran first = sleep({"--immutable", "--dry-run", "--db", db.string()});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(sqlite_dump(db), before);
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_TRUE(first.out.starts_with(fmt::format(
        "=== Sleep Consolidation (IMMUTABLE — new store) ===\n  original untouched: {}\n  consolidated store: {}\n"
        "  preview diversity: 0.94 (3 edges)\n  to activate: sleep --restore {} [--db {}]\n\n"
        "=== Sleep Consolidation Report ===\nDB: {} (recent diversity 0.94)\n"
        "Consolidated store (original untouched): {}\n",
        db.string(), copy.string(), copy.string(), db.string(), db.string(), copy.string())))
        << first.out;
    // The copy was consolidated: its old edges decayed.
    EXPECT_EQ(count(copy, "SELECT COUNT(*) FROM causal_edges WHERE confidence < 0.5"), 3);

    // A name that holds something, or whose log's name does, is never
    // written: the copies of one second, or a planted file, take the next.
    const std::string first_copy = sqlite_dump(copy);
    std::ofstream(copy.string() + "-1-wal") << "planted";
    const Ran second = sleep({"--db", db.string(), "--immutable"});
    ASSERT_EQ(second.code, 0) << second.err;
    const fs::path next = copy.string() + "-2";
    EXPECT_NE(second.out.find(fmt::format("  consolidated store: {}\n", next.string())), std::string::npos)
        << second.out;
    EXPECT_EQ(count(next, "SELECT COUNT(*) FROM causal_edges WHERE confidence < 0.5"), 3);
    EXPECT_EQ(sqlite_dump(copy), first_copy);
    EXPECT_FALSE(fs::exists(copy.string() + "-1"));
    EXPECT_EQ(sqlite_dump(db), before);

    const Ran bad = sleep({"--immutable", "--db", path("bad\xff.db").string()});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, fmt::format("database path is not valid UTF-8: {}", path("bad\xff.db").string()));
}

TEST_F(CliSleep, RestoreInstallsTheCopyAndBacksUpTheLiveDatabase) {
    const fs::path copy = make_store("quorvel.consolidated-x", "copied decision", 4);
    const fs::path db = make_store("live.db", "live decision", 2);
    // Another connection keeps the database open with a write still in the log.
    auto other = store::CausalStore::open(db);
    ASSERT_TRUE(other.ok());
    add_edge(*other, {.decision = "uncheckpointed write"});
    ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);

    const fs::path backup = path(std::string("live.bak.") + kStamp);
    const Ran r = sleep({"--db", path("ignored.db").string(), "--restore", copy.string(), "--db", db.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("Backed up current store: {}\nRestored consolidated store: {} → {}\nBackup "
                                 "(rollback): {}\n",
                                 backup.string(), copy.string(), db.string(), backup.string()));
    EXPECT_FALSE(fs::exists(path("ignored.db")));
    // The open connection reads the new content.
    EXPECT_EQ(testing_rows::scalar(*other, "SELECT COUNT(*) FROM causal_edges"), 4);
    EXPECT_EQ(testing_rows::text_of(*other, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM chunks WHERE text LIKE 'copied decision%'"), 4);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM chunks WHERE text = 'uncheckpointed write'"), 0);
    EXPECT_EQ(count(backup, "SELECT COUNT(*) FROM chunks WHERE text = 'uncheckpointed write'"), 1);
    EXPECT_EQ(count(backup, "SELECT COUNT(*) FROM causal_edges"), 3);

    // A second restore in the same second keeps that backup and names its
    // own after it.
    const Ran again = sleep({"--restore", copy.string(), "--db", db.string()});
    ASSERT_EQ(again.code, 0) << again.err;
    const fs::path next = backup.string() + "-1";
    EXPECT_EQ(again.out, fmt::format("Backed up current store: {}\nRestored consolidated store: {} → {}\nBackup "
                                     "(rollback): {}\n",
                                     next.string(), copy.string(), db.string(), next.string()));
    EXPECT_EQ(count(backup, "SELECT COUNT(*) FROM causal_edges"), 3);
    EXPECT_EQ(count(next, "SELECT COUNT(*) FROM causal_edges"), 4);
}

TEST_F(CliSleep, RestoreRefusesAFileThatIsNoStore) {
    const fs::path db = make_store("live.db", "live decision", 2);
    const std::string before = sqlite_dump(db);
    const fs::path junk = path("notes.txt");
    std::ofstream(junk) << "these are notes, not a database\n";
    const Ran r = sleep({"--restore", junk.string(), "--db", db.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with(fmt::format("{} is not a readable database: ", junk.string()))) << r.err;
    EXPECT_EQ(sqlite_dump(db), before);
    EXPECT_FALSE(fs::exists(path(std::string("live.bak.") + kStamp)));
}

TEST_F(CliSleep, RestoreIntoAPathWithoutADatabase) {
    const fs::path copy = make_store("c.db", "copied decision", 1);
    const fs::path fresh = path("fresh.db");
    const Ran r = sleep({"--restore", copy.string(), "--db", fresh.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("Restored consolidated store: {} → {}\nBackup (rollback): {}\n", copy.string(),
                                 fresh.string(), path(std::string("fresh.bak.") + kStamp).string()));
    EXPECT_EQ(count(fresh, "SELECT COUNT(*) FROM causal_edges"), 1);
}

TEST(CliShared, ParseDbAndDryRun) {
    qv::testing::ScopedEnv env{{"QUORVEL_DB", "/default.db"}};
    struct Case {
        cli::Words words;
        const char* db;
        bool dry_run;
    } cases[] = {
        {{}, "/default.db", false},
        {{"--dry-run", "--db", "a.db"}, "a.db", true},
        {{"--db", "a.db", "--dry-run", "--dry-run"}, "a.db", true},
        {{"--db", "a.db", "--db", "b.db"}, "b.db", false},
    };
    for (const auto& c : cases) {
        auto got = cli::commands::parse_db_and_dry_run(c.words, "USAGE");
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->db.string(), c.db);
        EXPECT_EQ(got->dry_run, c.dry_run);
    }
    EXPECT_EQ(cli::commands::parse_db_and_dry_run({"x.db", "--db"}, "USAGE").error().to_string(),
              "unknown flag: x.db\nUSAGE");
}

TEST(CliShared, ReadDbOption) {
    using cli::commands::MissingDbPath;
    struct Case {
        cli::Words words;
        size_t at;
        MissingDbPath missing;
        bool is_db;
        std::optional<std::string> db;
        size_t after;
    } cases[] = {
        {{"--db", "a.db"}, 0, MissingDbPath::Refuse, true, "a.db", 1},
        {{"x", "--db", "--db"}, 1, MissingDbPath::Refuse, true, "--db", 2},  // the next word, whatever it is
        {{"--dbx", "a.db"}, 0, MissingDbPath::Refuse, false, std::nullopt, 0},
        {{"x", "--db"}, 1, MissingDbPath::Ignore, true, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        size_t k = c.at;
        std::optional<std::string> db;
        auto got = cli::commands::read_db_option(c.words, k, db, "USAGE", c.missing);
        ASSERT_TRUE(got.ok()) << c.words[c.at];
        EXPECT_EQ(*got, c.is_db);
        EXPECT_EQ(db, c.db);
        EXPECT_EQ(k, c.after);
    }
    size_t k = 0;
    std::optional<std::string> db = "kept.db";
    EXPECT_EQ(cli::commands::read_db_option({"--db"}, k, db, "USAGE").error().to_string(),
              "--db requires a path\nUSAGE");
    EXPECT_EQ(db, "kept.db");
    k = 0;
    EXPECT_EQ(cli::commands::read_db_option({"--db", ""}, k, db, "USAGE").error().to_string(), cli::kDbPathEmpty);
    EXPECT_EQ(db, "kept.db");
}

TEST(CliShared, Formatting) {
    EXPECT_EQ(cli::commands::format_count_pairs({{"api", 3}, {"cli", 12}}),
              (std::vector<std::string>{"api (3)", "cli (12)"}));
    EXPECT_TRUE(cli::commands::format_count_pairs({}).empty());
    EXPECT_EQ(cli::commands::format_utc_seconds(1741356309), "2025-03-07 14:05:09 UTC");
    EXPECT_EQ(cli::commands::default_db_stem(), "quorvel");
}

}  // namespace

// A commit may change in place what a live graph holds (another process's
// `sleep` rewrites q-values, confidences and retirements; another program
// may rewrite any row), which no description in the feed names and no read
// of new or retired rows tells. The graph of a warm memory is then built
// again beside its searches, once per run of such commits, and its answers
// equal a fresh memory's once that build has landed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/consolidate/config.h"
#include "corelib/consolidate/cycle.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/write_probe.h"
#include "corelib/sqlite/commit_feed.h"
#include "corelib/store/facts.h"
#include "corelib/util/clock.h"
#include "corelib/util/test_steps.h"
#include "tests/cpp/cli_run_util.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/graph_rows_util.h"
#include "tests/cpp/plain_write.h"
#include "tests/cpp/support/scoped_env.h"

namespace qv::memory {
namespace {

using ops::MemoryPtr;
using testing_causal::decision;
using testing_causal::FixedNow;
using testing_causal::record;

constexpr int64_t kNow = 1'700'100'000;
const char* const kWords[] = {"redis", "mutex", "deadlock", "cache", "latency", "queue", "shard", "index"};

// Decisions over eight words, a third of their outcomes failed (what a
// `sleep` replays and reinforces), in four tags, and a few facts.
void seed(const store::CausalStore& s, int decisions) {
    for (int i = 0; i < decisions; ++i) {
        const std::string n = std::to_string(i);
        const std::string outcome = std::string("saw ") + kWords[(i + 3) % 8] + " issue" + n +
                                    (i % 3 == 0 ? " and the build failed" : " and tests passed");
        record(s, decision(std::string("used ") + kWords[i % 8] + " " + kWords[(i * 5 + 1) % 8] + " step" + n, outcome,
                           std::nullopt, std::string("t") + std::to_string(i % 4), 0.45 + 0.01 * (i % 40)));
    }
    for (int i = 0; i < 4; ++i) {
        auto st = store::upsert_fact(s, "key" + std::to_string(i), std::string("value ") + kWords[i] + " fact", "user",
                                     "test", 0.8, {});
        ASSERT_TRUE(st.ok()) << st.error().to_string();
    }
}

// Forty searches that the graph answers (seeded by the decisions' words,
// spread along their edges and ranked by what the graph holds).
std::vector<std::string> answers(const MemoryPtr& m) {
    std::vector<std::string> out;
    for (int i = 0; i < 40; ++i) {
        const std::string query = std::string(kWords[i % 8]) + " " + kWords[(i / 8 + i) % 8] +
                                  (i % 5 == 0 ? " failed" : "") + (i % 7 == 0 ? " fact" : "");
        out.push_back(query + "\n" + ops::search_memory(m, {.query = query}));
    }
    return out;
}

// Another program's write (plain_write.h), waiting as SQLite does for a
// lock this process's side writes or checkpoints hold.
void write_elsewhere(const std::filesystem::path& db, const std::string& sql) {
    testing_rows::write_as_another_program(db, sql, 5000);
}

MemoryPtr open_memory(const std::filesystem::path& db) {
    auto m = Memory::open(db, "core");
    EXPECT_TRUE(m.ok()) << m.error().to_string();
    return m.ok() ? *m : nullptr;
}

// A memory opened now answers as the warm one must.
std::vector<std::string> fresh_answers(const std::filesystem::path& db) { return answers(open_memory(db)); }

struct GraphBeside : ::testing::Test {
    qv::testing::IsolatedSettings settings;  // no model for the cycle's judge
    FixedNow now{kNow};
    testing_graph::TempDir dir;
    MemoryPtr warm;
    store::CausalStore other;  // another handle on the file, as another process has

    void SetUp() override {
        auto s = store::CausalStore::open(dir.db());
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        other = *s;
        ASSERT_NO_FATAL_FAILURE(seed(other, 120));
        warm = open_memory(dir.db());
        ASSERT_TRUE(warm);
        answers(warm);
        ASSERT_TRUE(warm->graph_installed());
        ASSERT_TRUE(warm->has_write_probe());
    }
    // One search finds what was committed; the answers after the build it
    // asked for has landed.
    std::vector<std::string> answers_once_built() {
        ops::search_memory(warm, {.query = "redis"});
        warm->wait_refresh_for_tests();
        return answers(warm);
    }
};

// A `sleep` a day after the decisions, on the file the warm memory has
// open: through another handle of this process, or by the command in
// another process (its own feed reader, its mark seen by a lock of another
// process). Fails the test where the cycle failed.
struct Sleeper {
    const char* name;
    std::function<void(const std::filesystem::path&, const store::CausalStore&)> run;
};

const Sleeper kSleepers[] = {
    {"AnotherHandle",
     [](const std::filesystem::path&, const store::CausalStore& other) {
         std::ostringstream progress;
         auto report = consolidate::stages::run_cycle(other, consolidate::ConsolidationConfig::sleep(false), false,
                                                      kNow + 86400, progress);
         ASSERT_TRUE(report.ok()) << report.error().to_string();
         ASSERT_GT(report->q_updates, 0u);
     }},
    {"AnotherProcess",
     [](const std::filesystem::path& db, const store::CausalStore&) {
         const pid_t child = ::fork();
         if (child == 0) {
             clock::set_now_for_tests(kNow + 86400);
             const auto r = qv::testing_cli::run_cli({"sleep", "--db", db.string()});
             if (r.code != 0) std::fputs(r.err.c_str(), stderr);
             ::_exit(r.code == 0 ? 0 : 1);
         }
         ASSERT_GT(child, 0);
         int status = -1;
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
     }},
};

void PrintTo(const Sleeper& s, std::ostream* os) { *os << s.name; }

struct SleepBeside : GraphBeside, ::testing::WithParamInterface<Sleeper> {};

// Another `sleep` (every one of its commits) reaches the warm memory with
// one build beside its searches: its forty answers then equal a fresh
// memory's, where the graph it kept answered otherwise.
TEST_P(SleepBeside, WarmAnswersEqualAFreshMemorys) {
    const std::vector<std::string> before = answers(warm);
    ASSERT_NO_FATAL_FAILURE(GetParam().run(dir.db(), other));
    const std::vector<std::string> want = fresh_answers(dir.db());
    ASSERT_NE(want, before);

    EXPECT_EQ(answers_once_built(), want);
    EXPECT_EQ(warm->graph_refreshes(), 1u);
    // And it keeps to them: nothing more is built.
    EXPECT_EQ(answers(warm), want);
    EXPECT_EQ(warm->graph_refreshes(), 1u);
    EXPECT_FALSE(warm->refresh_due());
}

INSTANTIATE_TEST_SUITE_P(Sleeps, SleepBeside, ::testing::ValuesIn(kSleepers),
                         [](const ::testing::TestParamInfo<Sleeper>& p) { return std::string(p.param.name); });

// While a run of in-place commits is marked on the feed, the searches answer
// from the graph they kept and nothing is built; the first search after the
// run's end starts one build, for the whole run. Without a mark, each commit
// nobody described asks for its own build.
TEST_F(GraphBeside, ARunOfInPlaceCommitsIsBuiltOnceAfterItsEnd) {
    const std::vector<std::string> edits = {
        "UPDATE chunks SET q_value = 0.95 WHERE id IN (SELECT from_id FROM causal_edges WHERE id % 3 = 1)",
        "UPDATE causal_edges SET confidence = confidence / 4 WHERE id % 2 = 0",
        "UPDATE causal_edges SET valid_to = " + std::to_string(kNow) + " WHERE id % 5 = 0",
    };
    const std::vector<std::string> before = answers(warm);
    {
        auto conn = other.conn();
        ASSERT_TRUE(conn.ok());
        sqlite::InPlaceRun run = sqlite::InPlaceRun::begin(conn->conn());
        ASSERT_TRUE(run.marked());
        for (const auto& sql : edits) {
            SCOPED_TRACE(sql);
            write_elsewhere(dir.db(), sql);
            answers(warm);
            EXPECT_TRUE(warm->refresh_due());
            EXPECT_EQ(warm->graph_refreshes(), 0u);
        }
    }
    const std::vector<std::string> want = fresh_answers(dir.db());
    ASSERT_NE(want, before);
    EXPECT_EQ(answers_once_built(), want);
    EXPECT_EQ(warm->graph_refreshes(), 1u);

    // Another program's edit of q-values, with no run marked.
    write_elsewhere(dir.db(), "UPDATE chunks SET q_value = 0.05 WHERE q_value > 0.9");
    const std::vector<std::string> edited = fresh_answers(dir.db());
    ASSERT_NE(edited, want);
    EXPECT_EQ(answers_once_built(), edited);
    EXPECT_EQ(warm->graph_refreshes(), 2u);
}

// A memory opened on a file whose log no process had begun reads a state
// that another content may show as well; the commits after it are still
// told by the feed from where it stood when that state was read. So a
// described write of another handle is laid from the feed with no build,
// and a write nobody described is built once.
TEST(GraphBesideFirstLook, CommitsAfterAnOpenOfAQuietFileAreToldByTheFeed) {
    qv::testing::IsolatedSettings settings;
    const FixedNow now(kNow);
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&, const store::CausalStore&)> write;
        bool in_place;
    } cases[] = {
        {"another handle's decision",
         [](const std::filesystem::path&, const store::CausalStore& other) {
             record(other, decision("used redis lock step999", "saw deadlock issue999 and the build failed"));
         },
         false},
        {"another program's q-values",
         [](const std::filesystem::path& db, const store::CausalStore&) {
             write_elsewhere(db, "UPDATE chunks SET q_value = 0.95 WHERE rowid % 3 = 0");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_graph::TempDir dir;
        {
            auto seeded = store::CausalStore::open(dir.db());
            ASSERT_TRUE(seeded.ok());
            ASSERT_NO_FATAL_FAILURE(seed(*seeded, 40));
        }
        ASSERT_FALSE(std::filesystem::exists(dir.path / "memory.db-wal"));
        const MemoryPtr warm = open_memory(dir.db());
        answers(warm);
        auto other = store::CausalStore::open(dir.db());
        ASSERT_TRUE(other.ok());
        c.write(dir.db(), *other);
        const auto before = warm->probe_counts();
        ops::search_memory(warm, {.query = "redis"});
        warm->wait_refresh_for_tests();
        EXPECT_EQ(warm->graph_refreshes(), c.in_place ? 1u : 0u);
        EXPECT_EQ(warm->probe_counts().from_feed - before.from_feed, c.in_place ? 0u : 1u);
        EXPECT_EQ(answers(warm), fresh_answers(dir.db()));
    }
}

// Releasing the memory while its build beside the searches loads stops the
// load and waits for the thread: nothing is installed and no failure is
// reported, and the release returns with the thread gone.
TEST_F(GraphBeside, AReleaseStopsTheBuildBesideTheSearches) {
    bool loaded = false;
    warm->set_after_load_hook_for_tests([&] { loaded = true; });
    std::promise<void> loading, stop_told;
    auto stop_seen = stop_told.get_future().share();
    struct Unhook {
        ~Unhook() { steps::set_hook_for_tests(nullptr); }
    } unhook;
    steps::set_hook_for_tests([&, stop_seen](std::string_view step) {
        if (step == kStepBuildBesideLoads) {
            loading.set_value();
            stop_seen.wait();
        }
        if (step == kStepReleaseStopsBuild) stop_told.set_value();
    });
    write_elsewhere(dir.db(), "UPDATE chunks SET q_value = 0.9");
    ops::search_memory(warm, {.query = "redis"});
    ASSERT_TRUE(warm->graph_refreshing());
    loading.get_future().wait();
    warm.reset();
    EXPECT_FALSE(loaded);
}

}  // namespace
}  // namespace qv::memory

// Writer processes recording decisions without a pause beside a checkout, a
// restore, a `sleep` and fresh processes' first writes: no write fails.
// Each replacement holds the write lock until every writer, and a fresh
// process asked to write then, waits for its turn behind it (a step each
// child reports); `sleep` meets a writer that holds the lock until the
// cycle's own write waits behind it. Before writers took turns, every one of
// them gave up after the busy timeout instead: the holds end only when each
// waiter waits or has failed, so the test counts failures and the order of
// these events, never times.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/db_path.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/sqlite/write_turn.h"
#include "corelib/store/file_copies.h"
#include "corelib/store/store.h"
#include "corelib/util/clock.h"
#include "corelib/util/test_steps.h"
#include "tests/cpp/cli_run_util.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/error_text.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using namespace qv;
using namespace std::chrono_literals;
using qv::testing::error_text;
namespace fs = std::filesystem;

constexpr int kWriters = 3;
constexpr int kBaseEdges = 400;
// Only a missing event waits this out (the test then fails).
constexpr auto kGuard = 180s;

// What a child reports, one byte each: it waits for its turn, a write of
// it succeeded, one failed, it holds the write lock, it let it go.
constexpr char kQueued = 'q';
constexpr char kWritten = 'w';
constexpr char kFailed = 'f';
constexpr char kHolding = 'h';

void report(int fd, char what) { (void)!::write(fd, &what, 1); }

// Blocks until a byte arrives on `fd`: false at its end.
bool await_byte(int fd) {
    char byte = 0;
    return ::read(fd, &byte, 1) == 1;
}

// A forked child of this test process, talking through two pipes.
struct Child {
    pid_t pid = -1;
    int reports = -1;  // read end: what it reports
    int orders = -1;   // write end: a byte to go on; closed to stop
};

// Runs `body(reports_fd, orders_fd)` in a child process that reports each
// wait for its turn, and _exits.
template <class Body>
Child spawn(Body body) {
    int up[2], down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(up[0]);
        ::close(down[1]);
        const int out = up[1];
        steps::set_hook_for_tests([out](std::string_view step) {
            if (step == sqlite::kStepTurnWait) report(out, kQueued);
        });
        body(up[1], down[0]);
        ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    return Child{pid, up[0], down[1]};
}

memory::ops::RecordDecisionParams decision(std::string text) {
    memory::ops::RecordDecisionParams p;
    p.decision = text;
    p.outcome = "outcome of " + text;
    p.relation = "caused";
    p.task_tag = "w";
    return p;
}

// One decision recorded as the module records it; reports the answer.
void record(int out, const std::shared_ptr<memory::Memory>& m, const std::string& text) {
    const std::string answer = memory::ops::record_decision(m, decision(text));
    report(out, answer.starts_with("\u2705") ? kWritten : kFailed);
}

// True when `fd` has a byte to read or has ended.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Every child's reports, in the order the parent read them.
class Reports {
public:
    void start(std::vector<Child> children) {
        children_ = std::move(children);
        reader_ = std::thread([this] { read_all(); });
    }
    void join() {
        if (reader_.joinable()) reader_.join();
    }
    // The index of the next event: events at or past it came later.
    size_t mark() {
        std::lock_guard lock(mu_);
        return events_.size();
    }
    // Blocks until child `who` reported `what` at or after `since`; false
    // when it ended first or the guard ran out.
    bool await(int who, char what, size_t since) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kGuard, [&] { return find(who, what, since) || ended_.count(who) != 0; }) &&
               find(who, what, since);
    }
    // Blocks until every child of `who` is waiting for its turn (the last
    // thing it reported; `since`: when nothing could write any more, so
    // that what it waits behind is what holds the lock then), or any of
    // them failed or ended after `since`. True when all wait.
    bool await_all_waiting(const std::vector<int>& who, size_t since) {
        std::unique_lock lock(mu_);
        bool all = false;
        cv_.wait_for(lock, kGuard, [&] {
            all = true;
            for (int w : who) {
                if (find(w, kFailed, since) || ended_.count(w) != 0) {
                    all = false;
                    return true;
                }
                all = all && last(w) == kQueued;
            }
            return all;
        });
        return all;
    }
    // Events of `who` since `since`.
    std::string of(int who, size_t since = 0) {
        std::lock_guard lock(mu_);
        std::string out;
        for (size_t i = since; i < events_.size(); ++i) {
            if (events_[i].first == who) out += events_[i].second;
        }
        return out;
    }

private:
    char last(int who) const {
        for (size_t i = events_.size(); i > 0; --i) {
            if (events_[i - 1].first == who) return events_[i - 1].second;
        }
        return 0;
    }
    bool find(int who, char what, size_t since) const {
        for (size_t i = since; i < events_.size(); ++i) {
            if (events_[i].first == who && events_[i].second == what) return true;
        }
        return false;
    }
    void read_all() {
        std::vector<pollfd> fds;
        for (const auto& c : children_) fds.push_back(pollfd{c.reports, POLLIN, 0});
        size_t open = fds.size();
        while (open > 0) {
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char byte = 0;
                std::lock_guard lock(mu_);
                if (::read(fds[i].fd, &byte, 1) == 1) {
                    events_.emplace_back(static_cast<int>(i), byte);
                } else {
                    ended_.insert({static_cast<int>(i), true});
                    fds[i].fd = -1;
                    --open;
                }
                cv_.notify_all();
            }
        }
    }

    std::vector<Child> children_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<int, char>> events_;
    std::map<int, bool> ended_;
};

class WritersTakeTurns : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = cli::open_store(db());
        ASSERT_TRUE(store.ok()) << error_text(store);
        testing_rows::exec(*store, fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE "
                                               "i < {} - 1) INSERT INTO chunks (id, text, created_at) SELECT 'd' || "
                                               "i, 'base decision ' || i, 100 FROM n UNION ALL SELECT 'o' || i, 'base "
                                               "outcome ' || i, 100 FROM n",
                                               kBaseEdges));
        testing_rows::exec(*store, fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE "
                                               "i < {} - 1) INSERT INTO causal_edges (from_id, to_id, relation, "
                                               "event_time, discovered_at) SELECT 'd' || i, 'o' || i, 'caused', 100 + "
                                               "i, 100 FROM n",
                                               kBaseEdges));
        ASSERT_EQ(cli("commit", {"-m", "base"}).code, 0);
        ASSERT_TRUE(store::vacuum_into(db(), source()).ok());
    }
    void TearDown() override { steps::set_hook_for_tests(nullptr); }

    fs::path db() const { return dir_.path() / "live.db"; }
    fs::path source() const { return dir_.path() / "consolidated.db"; }

    testing_cli::CliRun cli(const std::string& word, std::vector<std::string> args) {
        args.insert(args.begin(), word);
        args.push_back("--db");
        args.push_back(db().string());
        return testing_cli::run_cli(args);
    }

    // A writer: records decisions until its orders pipe closes.
    Child writer(int n) {
        const fs::path path = db();
        return spawn([path, n](int out, int orders) {
            auto store = store::CausalStore::open(path);
            if (!store.ok()) return report(out, kFailed);
            auto m = memory::Memory::create(std::move(store).value(), "core");
            for (int k = 0; !readable(orders); ++k) record(out, m, fmt::format("writer {} decision {}", n, k));
        });
    }
    // A fresh process: opens the store and records one decision when told.
    Child fresh(int n) {
        const fs::path path = db();
        return spawn([path, n](int out, int orders) {
            if (!await_byte(orders)) return;
            auto store = store::CausalStore::open(path);
            if (!store.ok()) return report(out, kFailed);
            record(out, memory::Memory::create(std::move(store).value(), "core"), fmt::format("fresh {}", n));
        });
    }
    // A holder: when told, takes the write lock and holds it until told again.
    Child holder() {
        const fs::path path = db();
        return spawn([path](int out, int orders) {
            if (!await_byte(orders)) return;
            auto conn = store::open_connection(path);
            if (!conn.ok() || !conn->exec("BEGIN IMMEDIATE").ok()) return report(out, kFailed);
            report(out, kHolding);
            (void)await_byte(orders);
            report(out, conn->exec("COMMIT").ok() ? kWritten : kFailed);
        });
    }

    qv::testing::TempDir dir_{"qv-turns-"};
};

TEST_F(WritersTakeTurns, NoWriteFailsBesideReplacementsSleepAndFirstWrites) {
    std::vector<Child> children;
    std::vector<int> writers;
    for (int n = 0; n < kWriters; ++n) {
        writers.push_back(static_cast<int>(children.size()));
        children.push_back(writer(n));
    }
    const int first_fresh = static_cast<int>(children.size());
    children.push_back(fresh(0));
    children.push_back(fresh(1));
    const int hold = static_cast<int>(children.size());
    children.push_back(holder());
    Reports reports;
    reports.start(children);
    for (int w : writers) ASSERT_TRUE(reports.await(w, kWritten, 0)) << "writer " << w << " never wrote";

    // The checkout, then the restore, hold the write lock (the backup named,
    // the new content not yet in) until each writer and a fresh process
    // wait behind them.
    const struct {
        std::vector<std::string> words;
        int fresh;
    } replacements[] = {{{"checkout", "HEAD"}, first_fresh},
                        {{"sleep", "--restore", source().string()}, first_fresh + 1}};
    for (const auto& r : replacements) {
        size_t held_at = 0;
        int holds = 0;
        bool all_waited = false;
        steps::set_hook_for_tests([&](std::string_view step) {
            if (step != store::kStepBackupNamed || holds++ > 0) return;
            held_at = reports.mark();
            report(children[r.fresh].orders, 'g');
            std::vector<int> waiting = writers;
            waiting.push_back(r.fresh);
            all_waited = reports.await_all_waiting(waiting, held_at);
        });
        const auto run = cli(r.words[0], std::vector<std::string>(r.words.begin() + 1, r.words.end()));
        steps::set_hook_for_tests(nullptr);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(holds, 1);
        EXPECT_TRUE(all_waited) << r.words[0] << ": a waiter failed or ended behind the replacement";
        // Each waiter wrote once the replacement was in.
        for (int w : writers) {
            EXPECT_TRUE(reports.await(w, kWritten, held_at));
            EXPECT_EQ(reports.of(w, held_at).find(kFailed), std::string::npos) << r.words[0] << ": writer " << w;
        }
        EXPECT_TRUE(reports.await(r.fresh, kWritten, held_at)) << reports.of(r.fresh);
        EXPECT_EQ(reports.of(r.fresh), std::string(1, kQueued) + kWritten);
    }

    // `sleep` meets a writer holding the lock: its first write waits behind
    // it, and the holder lets go once it does.
    size_t before_sleep = reports.mark();
    report(children[hold].orders, 'g');
    ASSERT_TRUE(reports.await(hold, kHolding, before_sleep));
    bool released = false;
    const auto sleeper = std::this_thread::get_id();
    steps::set_hook_for_tests([&](std::string_view step) {
        if (step != sqlite::kStepTurnWait || std::this_thread::get_id() != sleeper || released) return;
        released = true;
        report(children[hold].orders, 'g');
    });
    const auto slept = cli("sleep", {});
    steps::set_hook_for_tests(nullptr);
    if (!released) report(children[hold].orders, 'g');
    EXPECT_TRUE(released) << "sleep never waited for its turn";
    EXPECT_EQ(slept.code, 0) << slept.err;
    EXPECT_TRUE(reports.await(hold, kWritten, before_sleep));

    // The writers wrote on after all of it.
    const size_t end = reports.mark();
    for (int w : writers) EXPECT_TRUE(reports.await(w, kWritten, end));
    for (auto& c : children) ::close(c.orders);
    for (auto& c : children) {
        int status = 0;
        ::waitpid(c.pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    reports.join();
    for (int w : writers) {
        const std::string all = reports.of(w);
        EXPECT_EQ(all.find(kFailed), std::string::npos) << "writer " << w << " failed a write";
        EXPECT_GT(std::count(all.begin(), all.end(), kWritten), 2);
    }
}

}  // namespace

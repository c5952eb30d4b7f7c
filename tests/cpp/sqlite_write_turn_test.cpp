// Writers of one file take turns for its write lock: granted in the order
// they asked, past a holder that died, within a bound; connections that do
// not wait, and locks held by programs that take no turns, are met as
// SQLite alone meets them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corelib/sqlite/sqlite.h"
#include "corelib/sqlite/wait_cut.h"
#include "corelib/sqlite/wal_batch_vfs.h"
#include "corelib/sqlite/write_turn.h"
#include "corelib/util/json.h"
#include "corelib/util/test_steps.h"
#include "corelib/util/work_label.h"
#include "tests/cpp/support/log_capture.h"
#include "tests/cpp/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qv::sqlite::Connection;
namespace fs = std::filesystem;

// Long enough for any machine to reach a step: only a missing step waits it out.
constexpr auto kStepGuard = 120s;

// A connection in WAL mode waiting `busy_ms` for locks; `turns`: through the
// turn VFS (as every connection of this system that writes), else as
// another program's.
Connection open_db(const fs::path& db, int busy_ms, bool turns = true) {
    auto c = Connection::open(qv::sqlite::FileName::of(db).value(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              turns ? qv::sqlite::wal_batch_vfs_name() : nullptr);
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    Connection conn = std::move(c).value();
    // The timeout first, as the store sets it: the mode's read may meet a holder too.
    EXPECT_TRUE(conn.busy_timeout(busy_ms).ok());
    EXPECT_TRUE(conn.exec("PRAGMA journal_mode=WAL").ok());
    return conn;
}

void exec(Connection& c, const std::string& sql) {
    auto st = c.exec(sql);
    ASSERT_TRUE(st.ok()) << st.error().to_string() << " in " << sql;
}

// The waits that reached the turn's wait step, by the tag of the thread
// that reached it.
class WaitSteps {
public:
    WaitSteps() {
        qv::steps::set_hook_for_tests([this](std::string_view step) {
            std::string who;
            if (step == qv::sqlite::kStepTurnWait) {
                who = tag();
            } else if (step == qv::sqlite::kStepTurnlessWait) {
                who = tag() + " behind no turn";
            } else if (step == qv::sqlite::kStepPublishingWait) {
                who = tag() + " behind a publication";
            } else {
                return;
            }
            std::lock_guard lock(mu_);
            waited_.push_back(who);
            cv_.notify_all();
        });
    }
    ~WaitSteps() { qv::steps::set_hook_for_tests(nullptr); }

    static std::string& tag() {
        static thread_local std::string t;
        return t;
    }
    // Blocks until the thread tagged `who` waits for its turn.
    bool await(const std::string& who) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kStepGuard, [&] { return count_locked(who) > 0; });
    }
    size_t count(const std::string& who) {
        std::lock_guard lock(mu_);
        return count_locked(who);
    }

private:
    size_t count_locked(const std::string& who) const { return std::count(waited_.begin(), waited_.end(), who); }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> waited_;
};

class WriteTurnTest : public ::testing::Test {
protected:
    void SetUp() override {
        Connection setup = open_db(db(), 1000);
        exec(setup, "CREATE TABLE t (k INTEGER PRIMARY KEY, who TEXT NOT NULL)");
    }
    void TearDown() override {
        qv::sqlite::set_write_turn_bound_for_tests(-1ms);
        qv::sqlite::set_write_turn_log_after_for_tests(-1ms);
    }
    fs::path db() const { return dir_.path() / "turn.db"; }

    // A thread that records one row as `who` in its own transaction.
    std::thread writer(const std::string& who, std::string* error = nullptr) {
        return std::thread([this, who, error] {
            WaitSteps::tag() = who;
            Connection c = open_db(db(), 5000);
            const auto st = c.exec(fmt::format("BEGIN IMMEDIATE; INSERT INTO t (who) VALUES ('{}'); COMMIT", who));
            if (error) *error = st.ok() ? "" : st.error().to_string();
            EXPECT_TRUE(error || st.ok()) << st.error().to_string();
        });
    }
    std::vector<std::string> rows() {
        Connection c = open_db(db(), 1000);
        auto st = c.prepare("SELECT who FROM t ORDER BY k");
        std::vector<std::string> out;
        while (st->step().value()) out.push_back(st->column_text(0));
        return out;
    }

    qv::testing::TempDir dir_{"qv-turn-"};
};

TEST_F(WriteTurnTest, WritersAreGrantedInTheOrderTheyAsked) {
    WaitSteps steps;
    Connection holder = open_db(db(), 5000);
    exec(holder, "BEGIN IMMEDIATE; INSERT INTO t (who) VALUES ('holder')");
    std::vector<std::string> order = {"w1", "w2", "w3", "w4", "w5"};
    std::vector<std::thread> threads;
    for (const auto& who : order) {
        threads.push_back(writer(who));
        ASSERT_TRUE(steps.await(who)) << who << " never waited for its turn";
    }
    EXPECT_EQ(qv::sqlite::write_turn_queue_for_tests(db()), order.size() + 1);
    exec(holder, "COMMIT");
    for (auto& t : threads) t.join();
    order.insert(order.begin(), "holder");
    EXPECT_EQ(rows(), order);
    EXPECT_EQ(qv::sqlite::write_turn_queue_for_tests(db()), 0u);
}

// A process killed while it holds the write lock lets the writers behind it go on.
TEST_F(WriteTurnTest, AHolderThatDiesLetsTheNextGoOn) {
    WaitSteps steps;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Connection c = open_db(db(), 5000);
        const bool began = c.exec("BEGIN IMMEDIATE; INSERT INTO t (who) VALUES ('dead')").ok();
        const char byte = began ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        while (true) ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    std::thread next = writer("next");
    EXPECT_TRUE(steps.await("next"));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    next.join();
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(rows(), std::vector<std::string>{"next"});
}

// One who asks for the write lock while another holds it and does not let go.
struct Refusal {
    const char* name;
    bool holder_takes_turns;  // else another program's connection holds it
    int busy_ms;              // the asker's busy timeout
    bool past_bound;          // the bound set to 0 for the asker
    bool waits;               // whether the asker queued behind the holder
    size_t queue_after;       // tickets left once the asker failed
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

const Refusal kRefusals[] = {
    {"PastTheBound", true, 20, true, true, 1},
    {"AskerThatDoesNotWait", true, 0, false, false, 1},
    {"HolderThatTakesNoTurns", false, 20, false, false, 0},
};

class WriteTurnRefusal : public WriteTurnTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(WriteTurnRefusal, FailsAsLockedAndLeavesTheQueueSound) {
    const Refusal& r = GetParam();
    WaitSteps steps;
    Connection holder = open_db(db(), 5000, r.holder_takes_turns);
    exec(holder, "BEGIN IMMEDIATE; INSERT INTO t (who) VALUES ('holder')");
    if (r.past_bound) qv::sqlite::set_write_turn_bound_for_tests(0ms);
    // On a thread of its own: a thread that holds the turn never queues behind itself.
    Connection asker;
    std::thread([&] {
        WaitSteps::tag() = "asker";
        asker = open_db(db(), r.busy_ms);
        const auto st = asker.exec("BEGIN IMMEDIATE");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(asker.last_error_code() & 0xff, SQLITE_BUSY);
        EXPECT_NE(st.error().to_string().find("database is locked"), std::string::npos) << st.error().to_string();
    }).join();
    EXPECT_EQ(steps.count("asker"), r.waits ? 1u : 0u);
    EXPECT_EQ(qv::sqlite::write_turn_queue_for_tests(db()), r.queue_after);

    qv::sqlite::set_write_turn_bound_for_tests(-1ms);
    exec(holder, "COMMIT");
    std::thread([&] { exec(asker, "BEGIN IMMEDIATE; INSERT INTO t (who) VALUES ('asker'); COMMIT"); }).join();
    EXPECT_EQ(rows(), (std::vector<std::string>{"holder", "asker"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteTurnRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A read transaction that turns into a write while a writer is ahead gets
// no second try from SQLite: it fails at once as locked, as without turns,
// and its ticket goes back, holding no writer after it.
TEST_F(WriteTurnTest, AReadThatTurnsIntoAWriteBehindAWriterGivesItsTicketBack) {
    WaitSteps steps;
    Connection holder = open_db(db(), 5000);
    exec(holder, "BEGIN IMMEDIATE; INSERT INTO t (who) VALUES ('holder')");
    Connection reader;
    std::thread([&] {
        WaitSteps::tag() = "reader";
        reader = open_db(db(), 5000);
        exec(reader, "BEGIN DEFERRED");
        EXPECT_TRUE(reader.query_int64("SELECT COUNT(*) FROM t").ok());
        EXPECT_FALSE(reader.exec("INSERT INTO t (who) VALUES ('reader')").ok());
        EXPECT_EQ(reader.last_error_code() & 0xff, SQLITE_BUSY);
        exec(reader, "ROLLBACK");
    }).join();
    EXPECT_EQ(qv::sqlite::write_turn_queue_for_tests(db()), 1u);
    exec(holder, "COMMIT");
    std::thread next = writer("next");
    next.join();
    EXPECT_EQ(steps.count("next"), 0u);
    EXPECT_EQ(rows(), (std::vector<std::string>{"holder", "next"}));
}

// A restart checkpoint in a CheckpointTurnScope queues behind the writer
// that holds the lock, then starts the log over.
TEST_F(WriteTurnTest, ACheckpointInItsScopeWaitsItsTurn) {
    WaitSteps steps;
    Connection holder = open_db(db(), 5000);
    exec(holder, "BEGIN IMMEDIATE; INSERT INTO t (who) VALUES ('holder')");
    int rc = -1;
    std::thread checkpoint([&] {
        WaitSteps::tag() = "checkpoint";
        Connection c = open_db(db(), 5000);
        const qv::sqlite::CheckpointTurnScope scope;
        rc = sqlite3_wal_checkpoint_v2(c.raw(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    });
    ASSERT_TRUE(steps.await("checkpoint"));
    exec(holder, "COMMIT");
    checkpoint.join();
    EXPECT_EQ(rc, SQLITE_OK);
}

// A restart of the log that holds the write lock while it waits for a
// reader still in the log, parked there until let go: a commit's own restart
// at the log's cap (it takes no turn) or the checkpoint thread's (a turn).
class ParkedRestart {
public:
    ParkedRestart(const fs::path& db, bool takes_turn) : seed_(open_db(db, 5000)), reader_(open_db(db, 5000)) {
        // Kept open, so that the log and the reader's place in it stay.
        exec(seed_, "INSERT INTO t (who) VALUES ('seed')");
        exec(reader_, "BEGIN");
        EXPECT_TRUE(reader_.query_int64("SELECT COUNT(*) FROM t").ok());
        thread_ = std::thread([this, db, takes_turn] {
            const qv::WorkLabel label("checkpoint");
            Connection c = open_db(db, 5000);
            sqlite3_busy_handler(c.raw(), &ParkedRestart::park, this);
            std::optional<qv::sqlite::CheckpointTurnScope> turn;
            std::optional<qv::sqlite::NoTurnWaitScope> no_turn;
            if (takes_turn) {
                turn.emplace();
            } else {
                no_turn.emplace();
            }
            rc_ = sqlite3_wal_checkpoint_v2(c.raw(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        });
        std::unique_lock lock(mu_);
        EXPECT_TRUE(cv_.wait_for(lock, kStepGuard, [&] { return parked_; })) << "the restart never waited";
    }
    ~ParkedRestart() { let_go(); }
    void let_go() {
        if (!thread_.joinable()) return;
        (void)reader_.exec("COMMIT");
        {
            std::lock_guard lock(mu_);
            go_on_ = true;
        }
        cv_.notify_all();
        thread_.join();
        EXPECT_EQ(rc_, SQLITE_OK);
    }

private:
    // The restart's busy handler while it waits for the reader: it holds the
    // write lock meanwhile.
    static int park(void* arg, int) {
        auto* self = static_cast<ParkedRestart*>(arg);
        std::unique_lock lock(self->mu_);
        self->parked_ = true;
        self->cv_.notify_all();
        self->cv_.wait(lock, [&] { return self->go_on_; });
        return 1;
    }

    Connection seed_;
    Connection reader_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool parked_ = false;
    bool go_on_ = false;
    int rc_ = -1;
};

// A restart of the log that takes no turn (a commit's own, which may not
// wait for one) holds the write lock while it waits for a reader still in
// the log, longer than a writer's busy timeout. A writer that asks
// meanwhile waits for it without spending that timeout, and writes once the
// restart is done; the wait is logged with the restart's holder.
TEST_F(WriteTurnTest, AWriterWaitsOutARestartThatTookNoTurn) {
    qv::testing::LogCapture logs("warn");
    qv::sqlite::set_write_turn_log_after_for_tests(0ms);
    WaitSteps steps;
    ParkedRestart restart(db(), /*takes_turn=*/false);
    std::string error = "not run";
    std::thread writer_thread([&] {
        WaitSteps::tag() = "writer";
        // Far shorter than the restart's hold: without the wait it fails.
        Connection c = open_db(db(), 20);
        const auto st = c.exec("BEGIN IMMEDIATE; INSERT INTO t (who) VALUES ('writer'); COMMIT");
        error = st.ok() ? "" : st.error().to_string();
    });
    EXPECT_TRUE(steps.await("writer behind no turn")) << "the writer never waited for the restart";
    restart.let_go();
    writer_thread.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(rows(), (std::vector<std::string>{"seed", "writer"}));
    EXPECT_EQ(qv::sqlite::write_turn_queue_for_tests(db()), 0u);
    const auto events = logs.events(qv::sqlite::kMsgTurnWaited);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["fields"]["holder"], "checkpoint");
    EXPECT_EQ(events[0]["fields"]["holder_pid"], static_cast<int64_t>(::getpid()));
}

TEST_F(WriteTurnTest, ALongWaitLogsTheHolderItWaitedFor) {
    qv::testing::LogCapture logs("warn");
    qv::sqlite::set_write_turn_log_after_for_tests(0ms);
    WaitSteps steps;
    Connection holder = open_db(db(), 5000);
    {
        const qv::WorkLabel label("checkout");
        exec(holder, "BEGIN IMMEDIATE; INSERT INTO t (who) VALUES ('holder')");
    }
    std::thread next = writer("next");
    ASSERT_TRUE(steps.await("next"));
    exec(holder, "COMMIT");
    next.join();
    const auto events = logs.events(qv::sqlite::kMsgTurnWaited);
    ASSERT_EQ(events.size(), 1u);
    const auto& fields = events[0]["fields"];
    EXPECT_EQ(fields["holder"], "checkout");
    EXPECT_EQ(fields["holder_pid"], static_cast<int64_t>(::getpid()));
    EXPECT_EQ(fields["database"], db().string());
    EXPECT_GE(fields["waited_ms"].get<int64_t>(), 0);
}

// The name the kernel gives this process, as the warning names a program.
std::string program_name() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// A process of this system that records a row as `record_decision` and
// stops itself (as SIGSTOP stops it) halfway through publishing its commit
// in the log's index: it holds the write lock, and the index's header is
// half written, which every reader of the file waits for.
class StoppedPublisher {
public:
    explicit StoppedPublisher(const fs::path& db) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const qv::WorkLabel label("record_decision");
            Connection c = open_db(db, 5000);
            // Armed once open: the first to open the log builds its index, and
            // publishes that too.
            bool stopped = false;
            qv::steps::set_hook_for_tests([&](std::string_view step) {
                if (step == qv::sqlite::kStepHalfPublished && !std::exchange(stopped, true)) ::raise(SIGSTOP);
            });
            ::_exit(c.exec("INSERT INTO t (who) VALUES ('publisher')").ok() ? 0 : 1);
        }
        int status = 0;
        stopped_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
    ~StoppedPublisher() { (void)resume(); }
    bool stopped() const { return stopped_; }
    pid_t pid() const { return pid_; }
    // Lets it go on; true when it recorded its row and ended.
    bool resume() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGCONT);
        int status = 0;
        const bool done = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = -1;
        return done;
    }

private:
    pid_t pid_ = -1;
    bool stopped_ = false;
};

// A holder of the write lock that does not let go (a process stopped with
// SIGSTOP, in a debugger, suspended with Ctrl-Z), of each kind.
enum class Hold { kTurn, kRestartWithoutTurn, kCheckpointTurn, kOtherProgram, kHalfPublished };

struct StoppedHolder {
    const char* name;
    Hold hold;
    // What the waiter asks: a write, or a read.
    const char* ask;
    // The waiter's waits that reached the step of a wait for a turn, of a
    // wait for a holder without one, and of one for a half published header.
    size_t turn_waits;
    size_t turnless_waits;
    size_t publishing_waits;
    // The most wake-ups its wait may count: one for a wait the kernel ends
    // (the bound's timer); SQLite's own waits of 1, 2, 5, 10, 15, 20, 25, 25,
    // 25, 50, 50 and 100 ms behind a program that takes no turns, twelve of
    // which reach the bound; behind a half published header, six early looks
    // (1 to 20 ms) for a holder that has published and kept the lock, then
    // the kernel's.
    uint64_t most_wakeups;
};

void PrintTo(const StoppedHolder& h, std::ostream* os) { *os << h.name; }

constexpr auto kShortBound = 300ms;
constexpr const char* kWrite = "BEGIN IMMEDIATE";
constexpr const char* kRead = "SELECT COUNT(*) FROM t";

const StoppedHolder kStoppedHolders[] = {
    {"Turn", Hold::kTurn, kWrite, 1, 0, 0, 1},
    {"RestartWithoutTurn", Hold::kRestartWithoutTurn, kWrite, 0, 1, 0, 1},
    {"CheckpointTurn", Hold::kCheckpointTurn, kWrite, 1, 0, 0, 1},
    {"OtherProgram", Hold::kOtherProgram, kWrite, 0, 0, 0, 12},
    {"HalfPublishedBeforeAWrite", Hold::kHalfPublished, kWrite, 0, 0, 1, 7},
    {"HalfPublishedBeforeARead", Hold::kHalfPublished, kRead, 0, 0, 1, 7},
};

class WriteTurnStoppedHolder : public WriteTurnTest, public ::testing::WithParamInterface<StoppedHolder> {};

// The write lock of `db` held by a holder of `kind` until let_go(); `label`
// is what a wait behind it names.
struct HeldLock {
    HeldLock(const fs::path& db, Hold kind) {
        switch (kind) {
            case Hold::kTurn: {
                label = "record_decision";
                const qv::WorkLabel work(label);
                holder = open_db(db, 5000);
                exec(holder, "BEGIN IMMEDIATE; INSERT INTO t (who) VALUES ('holder')");
                break;
            }
            case Hold::kOtherProgram:
                label = program_name();
                holder = open_db(db, 5000, /*turns=*/false);
                exec(holder, "BEGIN IMMEDIATE; INSERT INTO t (who) VALUES ('holder')");
                break;
            case Hold::kRestartWithoutTurn:
            case Hold::kCheckpointTurn:
                restart = std::make_unique<ParkedRestart>(db, kind == Hold::kCheckpointTurn);
                break;
            case Hold::kHalfPublished:
                label = "record_decision";
                publisher = std::make_unique<StoppedPublisher>(db);
                holder_pid = publisher->pid();
                break;
        }
    }
    // False while a publisher has not yet stopped in its publication.
    bool holds() const { return !publisher || publisher->stopped(); }
    // False when a stopped publisher could not be resumed.
    bool let_go() {
        if (restart) restart->let_go();
        if (holder.raw() != nullptr) exec(holder, "COMMIT");
        return !publisher || publisher->resume();
    }

    Connection holder;
    std::unique_ptr<ParkedRestart> restart;
    std::unique_ptr<StoppedPublisher> publisher;
    std::string label = "checkpoint";
    pid_t holder_pid = ::getpid();
};

// A write behind a holder that never lets go fails once, at the one bound
// of its whole wait (never started afresh by what it waits behind next),
// sleeping meanwhile (its wake-ups are counted, not its time), and the
// failure is logged with the holder's pid and what it was doing. Behind a
// holder stopped halfway through publishing its commit a read waits too
// (every reader of the file must), and both fail as locked, never with
// SQLite's "locking protocol" after its own ten seconds of looking again.
// Once the holder goes, the same connection writes.
TEST_P(WriteTurnStoppedHolder, TheWaitFailsOnceAtItsBoundAndSaysWhomItWaitedFor) {
    const StoppedHolder& h = GetParam();
    qv::testing::LogCapture logs("warn");
    WaitSteps steps;
    // Open before the hold: an open reads the file too, and would wait first.
    Connection waiter = open_db(db(), 5000);
    HeldLock held(db(), h.hold);
    ASSERT_TRUE(held.holds()) << "the publisher never stopped";
    qv::sqlite::set_write_turn_bound_for_tests(kShortBound);

    std::promise<void> returned;
    std::thread waiting([&] {
        WaitSteps::tag() = "waiter";
        const uint64_t before = qv::sqlite::write_wait_wakeups_for_tests();
        const auto st = waiter.exec(h.ask);
        const uint64_t wakeups = qv::sqlite::write_wait_wakeups_for_tests() - before;
        returned.set_value();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(waiter.last_error_code() & 0xff, SQLITE_BUSY);
        EXPECT_NE(st.error().to_string().find("database is locked"), std::string::npos) << st.error().to_string();
        EXPECT_GE(wakeups, 1u);
        EXPECT_LE(wakeups, h.most_wakeups);
    });
    const bool in_time = returned.get_future().wait_for(kStepGuard) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the write never gave up";
    // Let the holder go, so that the test ends.
    if (!in_time) (void)held.let_go();
    waiting.join();
    EXPECT_EQ(steps.count("waiter"), h.turn_waits);
    EXPECT_EQ(steps.count("waiter behind no turn"), h.turnless_waits);
    EXPECT_EQ(steps.count("waiter behind a publication"), h.publishing_waits);

    const auto events = logs.events(qv::sqlite::kMsgTurnWaited);
    ASSERT_EQ(events.size(), 1u);
    const auto& fields = events[0]["fields"];
    EXPECT_EQ(fields["holder_pid"], static_cast<int64_t>(held.holder_pid));
    EXPECT_EQ(fields["holder"], held.label);
    EXPECT_EQ(fields["database"], db().string());
    // Never before the bound (how long after it depends on the machine).
    EXPECT_GE(fields["waited_ms"].get<int64_t>(), kShortBound.count());

    // The holder goes: the write that failed goes through on its next try,
    // and no ticket stays behind.
    qv::sqlite::set_write_turn_bound_for_tests(-1ms);
    EXPECT_TRUE(held.let_go());
    std::thread([&] { exec(waiter, "BEGIN IMMEDIATE; INSERT INTO t (who) VALUES ('waiter'); COMMIT"); }).join();
    const auto written = rows();
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), "waiter");
    EXPECT_EQ(qv::sqlite::write_turn_queue_for_tests(db()), 0u);
}

// Another thread cuts the waits of the writing thread (a side writer at an
// orderly end) while it waits, with the bound far away: the wait under way
// ends as at the bound, logged with the holder it waited for, and gives
// its ticket back. Behind another program SQLite's own waits look at the
// cut between two sleeps; behind the others the cut wakes the wait.
TEST_P(WriteTurnStoppedHolder, ACutFromAnotherThreadEndsTheWaitUnderWayAsTheBoundWould) {
    const StoppedHolder& h = GetParam();
    qv::testing::LogCapture logs("warn");
    WaitSteps steps;
    // Open before the hold: an open reads the file too, and would wait first.
    Connection waiter = open_db(db(), 5000);
    HeldLock held(db(), h.hold);
    ASSERT_TRUE(held.holds()) << "the publisher never stopped";
    const auto cut = std::make_shared<qv::sqlite::WaitCut>();
    std::promise<void> returned;
    std::thread waiting([&] {
        WaitSteps::tag() = "waiter";
        const qv::sqlite::WaitCutScope scope(cut);
        const auto st = waiter.exec(h.ask);
        returned.set_value();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(waiter.last_error_code() & 0xff, SQLITE_BUSY);
    });
    if (h.turn_waits > 0) {
        EXPECT_TRUE(steps.await("waiter"));
    }
    if (h.turnless_waits > 0) {
        EXPECT_TRUE(steps.await("waiter behind no turn"));
    }
    if (h.publishing_waits > 0) {
        EXPECT_TRUE(steps.await("waiter behind a publication"));
    }
    cut->cut_at(std::chrono::steady_clock::now());
    const bool in_time = returned.get_future().wait_for(kStepGuard) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the cut never ended the wait";
    if (!in_time) (void)held.let_go();
    waiting.join();
    // A wait seen under way slept, and is logged; behind another program the
    // cut may come before its first sleep.
    const auto events = logs.events(qv::sqlite::kMsgTurnWaited);
    if (h.turn_waits + h.turnless_waits + h.publishing_waits > 0) {
        EXPECT_EQ(events.size(), 1u);
    } else {
        EXPECT_LE(events.size(), 1u);
    }
    for (const auto& e : events) EXPECT_EQ(e["fields"]["holder"], held.label);
    EXPECT_TRUE(held.let_go());
    EXPECT_EQ(qv::sqlite::write_turn_queue_for_tests(db()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteTurnStoppedHolder, ::testing::ValuesIn(kStoppedHolders),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer stopped while it waits for its turn keeps its place, and the
// writer behind it waits for it; once it goes on, it writes and lets the
// next one write, woken by the kernel (no wait of its own ran out). Its
// warning names the holder it waited behind, though that holder was gone
// by the time it went on.
TEST_F(WriteTurnTest, AWaiterStoppedInTheQueueKeepsItsPlaceAndNamesItsHolder) {
    WaitSteps steps;
    // The waiter, a process of its own, forked before the holder takes its
    // turn (a fork copies who holds turns in the process): told when to
    // write, it says when it waits, and once written, the warnings it logged.
    int go[2], waiting[2], logged[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(waiting), 0);
    ASSERT_EQ(::pipe(logged), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        qv::testing::LogCapture logs("warn");
        // Every wait that slept is logged, however short.
        qv::sqlite::set_write_turn_log_after_for_tests(0ms);
        qv::steps::set_hook_for_tests([&](std::string_view step) {
            if (step == qv::sqlite::kStepTurnWait) (void)!::write(waiting[1], "w", 1);
        });
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) ::_exit(1);
        Connection c = open_db(db(), 5000);
        const bool ok = c.exec("BEGIN IMMEDIATE; INSERT INTO t (who) VALUES ('waiter'); COMMIT").ok();
        std::string out = ok ? "ok" : "failed";
        for (const auto& e : logs.events(qv::sqlite::kMsgTurnWaited)) out += "\n" + e["fields"].dump();
        (void)!::write(logged[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(logged[1]);
    ::close(waiting[1]);
    Connection holder = open_db(db(), 5000);
    {
        const qv::WorkLabel label("checkout");
        exec(holder, "BEGIN IMMEDIATE; INSERT INTO t (who) VALUES ('holder')");
    }
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    char byte = 0;
    ASSERT_EQ(::read(waiting[0], &byte, 1), 1) << "the waiter never waited";
    ::kill(child, SIGSTOP);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    // The holder goes while the waiter is stopped; the next writer queues
    // behind the waiter.
    exec(holder, "COMMIT");
    uint64_t next_wakeups = 0;
    std::thread next([&] {
        WaitSteps::tag() = "next";
        Connection c = open_db(db(), 5000);
        const uint64_t before = qv::sqlite::write_wait_wakeups_for_tests();
        exec(c, "BEGIN IMMEDIATE; INSERT INTO t (who) VALUES ('next'); COMMIT");
        next_wakeups = qv::sqlite::write_wait_wakeups_for_tests() - before;
    });
    ASSERT_TRUE(steps.await("next"));
    EXPECT_EQ(qv::sqlite::write_turn_queue_for_tests(db()), 2u);
    ::kill(child, SIGCONT);
    next.join();
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(logged[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int fd : {go[0], go[1], waiting[0], logged[0]}) ::close(fd);

    EXPECT_EQ(rows(), (std::vector<std::string>{"holder", "waiter", "next"}));
    EXPECT_EQ(next_wakeups, 1u);
    std::istringstream lines(out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "ok");
    ASSERT_TRUE(std::getline(lines, line)) << "the waiter logged no warning";
    auto fields = qv::json::parse(line);
    ASSERT_TRUE(fields.ok()) << line;
    EXPECT_EQ((*fields)["holder_pid"], static_cast<int64_t>(::getpid()));
    EXPECT_EQ((*fields)["holder"], "checkout");
    EXPECT_FALSE(std::getline(lines, line)) << "more than one warning: " << line;
}

// A lock another program holds on the turn file (an fcntl lock, as a
// script takes one) holds a write no longer than the bound: the write then
// goes on without a turn (the database's own lock is free), and its warning
// names that program. A program that locks every ticket leaves the writes
// without turns at once.
struct ForeignLock {
    const char* name;
    off_t start;
    off_t len;  // 0: to the end of the file
    // Whether the program also moves the next ticket past the byte it locks,
    // as a writer ahead in the queue would.
    bool takes_ticket;
    bool waits;
};

void PrintTo(const ForeignLock& f, std::ostream* os) { *os << f.name; }

// The turn file's layout: the lock under which tickets are taken, the next
// ticket, and the byte of each ticket.
constexpr off_t kRegistryByte = 0;
constexpr off_t kNextTicketAt = 8;
constexpr off_t kFirstTicketByte = off_t{1} << 32;

const ForeignLock kForeignLocks[] = {
    {"TheRegistry", kRegistryByte, 1, false, true},
    {"ATicketAhead", 0, 1, true, true},
    {"EveryTicket", kFirstTicketByte, 0, false, false},
};

class WriteTurnForeignLock : public WriteTurnTest, public ::testing::WithParamInterface<ForeignLock> {};

TEST_P(WriteTurnForeignLock, HoldsAWriteNoLongerThanTheBoundAndIsNamed) {
    const ForeignLock& f = GetParam();
    fs::path turn = db();
    turn += std::string(qv::sqlite::kTurnFileSuffix);
    Connection keep = open_db(db(), 5000);  // the turn file stays while the program holds it
    exec(keep, "INSERT INTO t (who) VALUES ('first')");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(turn.c_str(), O_RDWR);
        off_t start = f.start;
        if (f.takes_ticket) {
            uint64_t next = 0;
            (void)!::pread(fd, &next, sizeof next, kNextTicketAt);
            start = kFirstTicketByte + static_cast<off_t>(next);
            ++next;
            (void)!::pwrite(fd, &next, sizeof next, kNextTicketAt);
        }
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = start;
        l.l_len = f.len;
        const char byte = fd >= 0 && ::fcntl(fd, F_SETLK, &l) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        while (true) ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    qv::testing::LogCapture logs("warn");
    qv::sqlite::set_write_turn_bound_for_tests(kShortBound);
    uint64_t wakeups = 0;
    std::thread([&] {
        Connection c = open_db(db(), 5000);
        const uint64_t before = qv::sqlite::write_wait_wakeups_for_tests();
        exec(c, "BEGIN IMMEDIATE; INSERT INTO t (who) VALUES ('writer'); COMMIT");
        wakeups = qv::sqlite::write_wait_wakeups_for_tests() - before;
    }).join();
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    EXPECT_EQ(rows(), (std::vector<std::string>{"first", "writer"}));
    const auto events = logs.events(qv::sqlite::kMsgTurnWaited);
    if (!f.waits) {
        EXPECT_EQ(wakeups, 0u);
        EXPECT_TRUE(events.empty());
        return;
    }
    EXPECT_EQ(wakeups, 1u);
    ASSERT_EQ(events.size(), 1u);
    const auto& fields = events[0]["fields"];
    EXPECT_EQ(fields["holder_pid"], static_cast<int64_t>(child));
    EXPECT_EQ(fields["holder"], program_name());
    EXPECT_GE(fields["waited_ms"].get<int64_t>(), kShortBound.count());
}

INSTANTIATE_TEST_SUITE_P(Locks, WriteTurnForeignLock, ::testing::ValuesIn(kForeignLocks),
                         [](const auto& info) { return std::string(info.param.name); });

// The last connection to close takes the turn file with the log and the index.
TEST_F(WriteTurnTest, TheTurnFileGoesWithTheLastConnection) {
    fs::path turn = db();
    turn += std::string(qv::sqlite::kTurnFileSuffix);
    {
        Connection a = open_db(db(), 5000);
        Connection b = open_db(db(), 5000);
        exec(a, "INSERT INTO t (who) VALUES ('a')");
        exec(b, "INSERT INTO t (who) VALUES ('b')");
        a.close();
        EXPECT_TRUE(fs::exists(turn));
    }
    EXPECT_FALSE(fs::exists(turn));
    EXPECT_FALSE(fs::exists(fs::path(db()) += "-wal"));
}

}  // namespace

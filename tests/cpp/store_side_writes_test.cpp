// Side writes that find the write lock taken: queued on their store, never
// waited for by their caller, written in order once the lock goes, reported
// failed once each when it outlasts their wait or the queue is full, and
// left alone by a forked child. A holder is another connection in its write
// transaction; the side writer is held at the start of a round (a test step)
// wherever the test needs every write queued first.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corelib/sqlite/write_turn.h"
#include "corelib/store/audit.h"
#include "corelib/store/side_writes.h"
#include "corelib/store/store.h"
#include "corelib/util/test_steps.h"
#include "tests/cpp/store_rows_util.h"
#include "tests/cpp/support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Another connection in its write transaction until let_go().
class Holder {
public:
    explicit Holder(const std::filesystem::path& db) {
        auto c = store::open_plain_connection(db);
        EXPECT_TRUE(c.ok());
        conn_ = std::move(c).value();
        EXPECT_TRUE(conn_.exec("BEGIN IMMEDIATE").ok());
    }
    void let_go() { EXPECT_TRUE(conn_.exec("ROLLBACK").ok()); }

private:
    sqlite::Connection conn_;
};

// Holds every side writer at the start of its next round until opened.
class RoundGate {
public:
    RoundGate() {
        steps::set_hook_for_tests([state = state_](std::string_view step) {
            if (step != store::kStepSideWriteRound) return;
            std::unique_lock lock(state->mu);
            state->cv.wait(lock, [&] { return state->open; });
        });
    }
    ~RoundGate() {
        open();
        steps::set_hook_for_tests(nullptr);
    }
    void open() {
        {
            std::lock_guard lock(state_->mu);
            state_->open = true;
        }
        state_->cv.notify_all();
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The failures reported, in order.
struct Failures {
    std::mutex mu;
    std::vector<Error> errors;
    store::SideWriteFailed recorder() {
        return [this](const Error& e) {
            std::lock_guard lock(mu);
            errors.push_back(e);
        };
    }
    std::vector<Error> taken() {
        std::lock_guard lock(mu);
        return errors;
    }
};

// An audit row whose query is `query`.
store::SideWrite audit_row(std::string query) {
    store::SideWrite write;
    write.rows = [query](const store::CausalStore&, sqlite::Connection& conn, int64_t) -> Status {
        store::RecallAuditWrite row;
        row.query = query;
        row.server = "core";
        row.mode = "bm25";
        row.seeds_json = "[]";
        row.results_json = "[]";
        auto id = store::insert_recall_audit(conn, row);
        return id.ok() ? Status::Ok() : Status(id.error());
    };
    return write;
}

std::vector<std::string> audit_queries(const store::CausalStore& s) {
    std::vector<std::string> out;
    auto pc = s.conn();
    EXPECT_TRUE(pc.ok());
    if (!pc.ok()) return out;
    auto st = (*pc)->prepare("SELECT query FROM recall_audit ORDER BY id");
    EXPECT_TRUE(st.ok());
    while (st.ok()) {
        auto more = st->step();
        if (!more.ok() || !*more) break;
        out.push_back(st->column_text(0));
    }
    return out;
}

class SideWritesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = store::CausalStore::open(dir_ / "m.db");
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        store_ = std::move(s).value();
    }
    void TearDown() override { store::settle_side_writes(store_); }

    int64_t access_count(int64_t edge) {
        return testing_rows::scalar(store_, fmt::format("SELECT access_count FROM causal_edges WHERE id = {}", edge));
    }

    TempDir dir_;
    store::CausalStore store_;
};

// Behind a holder, a checkout with accesses queued and two audit rows return
// at once, writing nothing; once the holder lets go the rows land in the
// order they were made and the access is counted once. With nothing queued
// a side write lands before it returns again.
TEST_F(SideWritesTest, WritesThatFindTheLockTakenLandInOrderOnceItGoes) {
    const int64_t edge = testing_rows::add_decision(store_, "1", "chose redis", "pool latency");
    auto content = store::read_content_id(store_);
    ASSERT_TRUE(content.ok());
    Failures failures;
    Holder holder(dir_ / "m.db");

    store_.queue_access(*content, edge);
    ASSERT_TRUE(store_.conn().ok());
    store::write_or_defer(store_, audit_row("first"), failures.recorder(), 1);
    store::write_or_defer(store_, audit_row("second"), failures.recorder(), 1);
    EXPECT_TRUE(store::side_writes_queued(store_));
    EXPECT_EQ(audit_queries(store_), std::vector<std::string>{});
    EXPECT_EQ(access_count(edge), 0);

    holder.let_go();
    store::settle_side_writes(store_);
    EXPECT_EQ(audit_queries(store_), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(access_count(edge), 1);
    EXPECT_TRUE(failures.taken().empty());
    EXPECT_FALSE(store::side_writes_queued(store_));

    store::write_or_defer(store_, audit_row("third"), failures.recorder(), 1);
    EXPECT_EQ(audit_queries(store_), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(failures.taken().empty());
}

// Who reached the step of a wait for the write turn: the side writer, or a
// thread tagged "writer".
class TurnWaits {
public:
    TurnWaits() {
        steps::set_hook_for_tests([this](std::string_view step) {
            if (step != sqlite::kStepTurnWait) return;
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard lock(mu_);
            if (std::string_view(name) == store::kSideWriterThreadName) ++side_writer_;
            if (tag() == "writer") ++writer_;
            cv_.notify_all();
        });
    }
    ~TurnWaits() { steps::set_hook_for_tests(nullptr); }
    static std::string& tag() {
        static thread_local std::string t;
        return t;
    }
    void await_side_writer() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return side_writer_ > 0; });
    }
    void await_writer() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return writer_ > 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int side_writer_ = 0;
    int writer_ = 0;
};

// Side writes queued behind a holder, with a writer queued after the side
// writer: when the side writer's turn comes, everything queued lands in it,
// before that writer's turn, however many there are (one turn each would
// leave the rest behind the writer, and behind every writer after it).
TEST_F(SideWritesTest, AllThatIsQueuedLandsInTheSideWritersOneTurn) {
    TurnWaits waits;
    Failures failures;
    auto holder = std::make_unique<Holder>(dir_ / "m.db");
    std::vector<std::string> queued;
    for (int i = 0; i < 50; ++i) {
        queued.push_back(fmt::format("q{}", i));
        store::write_or_defer(store_, audit_row(queued.back()), failures.recorder(), 1);
    }
    waits.await_side_writer();
    // The writer holds the lock until the rows are looked at.
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false;
    bool done = false;
    std::thread writer([&] {
        TurnWaits::tag() = "writer";
        auto conn = store::open_plain_connection(dir_ / "m.db");
        ASSERT_TRUE(conn.ok());
        EXPECT_TRUE(conn->exec("BEGIN IMMEDIATE").ok());
        std::unique_lock lock(mu);
        holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
        lock.unlock();
        EXPECT_TRUE(conn->exec("ROLLBACK").ok());
    });
    waits.await_writer();
    holder->let_go();
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return holding; });
    }
    EXPECT_EQ(audit_queries(store_), queued);
    {
        std::lock_guard lock(mu);
        done = true;
    }
    cv.notify_all();
    writer.join();
    store::settle_side_writes(store_);
    EXPECT_TRUE(failures.taken().empty());
}

// A holder that outlasts the wait: the writes of the round fail once each
// with the lock's error, and nothing lands.
TEST_F(SideWritesTest, WritesStillLockedAtTheEndOfTheWaitFailOnceEach) {
    sqlite::set_write_turn_bound_for_tests(0ms);
    struct RestoreBound {
        ~RestoreBound() { sqlite::set_write_turn_bound_for_tests(-1ms); }
    } restore;
    Failures failures;
    Holder holder(dir_ / "m.db");
    {
        RoundGate gate;
        for (const char* q : {"a", "b", "c"}) store::write_or_defer(store_, audit_row(q), failures.recorder(), 1);
        gate.open();
        store::settle_side_writes(store_);
    }
    const auto errors = failures.taken();
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& e : errors) {
        EXPECT_EQ(e.kind, ErrorKind::Locked);
        EXPECT_NE(e.to_string().find("database is locked"), std::string::npos) << e.to_string();
    }
    holder.let_go();
    EXPECT_EQ(audit_queries(store_), std::vector<std::string>{});
}

// A full queue drops its oldest writes, each reported once, by count and by
// the bytes their data holds; the rest land in order.
TEST_F(SideWritesTest, AFullQueueDropsItsOldestWrites) {
    struct Case {
        const char* name;
        size_t writes;
        size_t bytes_each;
        size_t dropped;
    };
    const Case cases[] = {
        {"count", store::kMaxQueuedSideWrites + 3, 1, 3},
        {"bytes", 3, store::kMaxQueuedSideBytes / 2 + 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_rows::exec(store_, "DELETE FROM recall_audit");
        Failures failures;
        std::vector<std::string> kept;
        {
            RoundGate gate;
            for (size_t i = 0; i < c.writes; ++i) {
                const std::string q = fmt::format("{}-{}", c.name, i);
                if (i >= c.dropped) kept.push_back(q);
                store::defer_side_write(store_, audit_row(q), failures.recorder(), c.bytes_each);
            }
            EXPECT_EQ(store::queued_side_writes_for_tests(store_), c.writes - c.dropped);
            gate.open();
            store::settle_side_writes(store_);
        }
        const auto errors = failures.taken();
        ASSERT_EQ(errors.size(), c.dropped);
        for (const auto& e : errors) EXPECT_EQ(e.to_string(), store::kMsgSideWritesFull);
        EXPECT_EQ(audit_queries(store_), kept);
    }
}

// A forked child neither waits for nor writes its parent's queue: it settles
// at once and its own side writes are refused; the parent's queued write
// lands once.
TEST_F(SideWritesTest, AForkedChildLeavesItsParentsQueueAlone) {
    {
        RoundGate gate;
        store::defer_side_write(store_, audit_row("parent"), {}, 1);
        const pid_t child = ::fork();
        if (child == 0) {
            store::settle_side_writes(store_);
            bool refused = false;
            store::defer_side_write(
                store_, audit_row("child"),
                [&](const Error& e) { refused = e.to_string() == store::kMsgInheritedStore; }, 1);
            ::_exit(refused && !store::side_writes_queued(store_) ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        gate.open();
        store::settle_side_writes(store_);
    }
    EXPECT_EQ(audit_queries(store_), std::vector<std::string>{"parent"});
}

}  // namespace
}  // namespace qv

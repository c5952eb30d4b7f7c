#include "corelib/store/side_writes.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "corelib/sqlite/wait_cut.h"
#include "corelib/store/commit_description.h"
#include "corelib/util/clock.h"
#include "corelib/util/fork_gate.h"
#include "corelib/util/log.h"
#include "corelib/util/mutex.h"
#include "corelib/util/test_steps.h"
#include "corelib/util/work_label.h"

namespace qv::store {

namespace {

constexpr std::string_view kTarget = "quorvel_core::store";

struct QueuedWrite {
    SideWrite write;
    SideWriteFailed failed;
    size_t bytes = 0;
};

// The side writers running in the process. Never destroyed: a detached
// writer may end while the process exits.
struct Writers {
    Mutex mu;
    std::condition_variable_any ended;
    size_t running GUARDED_BY(mu) = 0;
    // The cuts of the queues whose writers run (an end cuts them all).
    std::vector<std::shared_ptr<sqlite::WaitCut>> cuts GUARDED_BY(mu);
    uint64_t generation GUARDED_BY(mu) = fork::generation();  // of `running`

    // `running` as this process counts it (a parent's writers are not here).
    size_t& running_here() EXCLUSIVE_LOCKS_REQUIRED(mu) {
        if (fork::inherited(generation)) {
            generation = fork::generation();
            running = 0;
            cuts.clear();
        }
        return running;
    }
    void started(const std::shared_ptr<sqlite::WaitCut>& cut) EXCLUSIVE_LOCKS_REQUIRED(mu) {
        ++running_here();
        cuts.push_back(cut);
    }
    void stopped(const std::shared_ptr<sqlite::WaitCut>& cut) EXCLUSIVE_LOCKS_REQUIRED(mu) {
        --running_here();
        if (auto it = std::find(cuts.begin(), cuts.end(), cut); it != cuts.end()) cuts.erase(it);
        ended.notify_all();
    }
};

Writers& writers() {
    static auto* w = new Writers();
    return *w;
}

// Set on a side writer's thread: it never waits for its own queue.
thread_local bool t_side_writer = false;

void report(const SideWriteFailed& failed, const Error& error) {
    if (!failed) return;
    try {
        failed(error);
    } catch (...) {
        // A report is a log line and a counter; nothing may leave a writer.
    }
}

// Runs `f`, turning an exception into a failure: nothing may leave a writer.
template <class F>
Status guarded(F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("side write failed");
    }
}

// `body` in a savepoint of its own on `conn` (inside the round's
// transaction): rolled back alone when it fails.
Status in_savepoint(sqlite::Connection& conn, const std::function<Status()>& body) {
    QV_TRY(sp, sqlite::Transaction::savepoint(conn));
    QV_CHECK(guarded(body));
    return sp.commit();
}

// Lands `writes` (and `accesses` first, counted as a checkout counts them)
// in one transaction on a connection of the store, waiting for the write
// lock as `wait` says. When the lock was held (at once with LockWait::No,
// or at the end of the wait) nothing is written or reported and the lock's
// error is returned. Otherwise every write that failed is reported (all of
// them when the transaction could not commit), the others' `landed` run
// after the commit, and nullopt is returned.
std::optional<Error> land(const CausalStore& store, std::span<QueuedWrite> writes,
                          const CausalStore::AccessBatch& accesses, LockWait wait) {
    // Each write is reported at most once: failed alone, or with the
    // transaction that was to land it.
    enum class State { kPending, kWritten, kReported };
    std::vector<State> state(writes.size(), State::kPending);
    const auto fail = [&](size_t i, const Error& error) {
        state[i] = State::kReported;
        report(writes[i].failed, error);
    };
    const auto fail_rest = [&](const Error& error) {
        for (size_t i = 0; i < writes.size(); ++i) {
            if (state[i] != State::kReported) fail(i, error);
        }
    };
    auto got = store.pool()->get();
    if (!got.ok()) {
        fail_rest(got.error());
        return std::nullopt;
    }
    PooledConn pc(store.pool(), std::move(got).value());
    sqlite::Connection& conn = pc.conn();
    // Whom writers waiting behind a round that writes pairs wait for.
    const bool any_pairs = std::any_of(writes.begin(), writes.end(), [](const auto& w) { return w.write.pairs; });
    std::optional<WorkLabel> label;
    if (any_pairs) label.emplace("flush_cooccurrence", WorkLabel::IfUnlabelled{});
    auto begun = begin_immediate(conn, wait);
    if (!begun.ok()) {
        if (begun.error().kind == ErrorKind::Locked) return std::move(begun).take_error();
        fail_rest(begun.error());
        return std::nullopt;
    }
    sqlite::Transaction& tx = *begun;
    const int64_t now = clock::now_secs();
    // Dropped silently when they fail, as a checkout's count is.
    if (!accesses.ids.empty()) {
        (void)in_savepoint(conn, [&] { return store.count_accesses_in(conn, accesses, now); });
    }
    // A failure that ended the whole transaction (SQLite does so on I/O
    // errors and a full disk) takes every write of it along.
    const auto ended = [&](const Error& error) {
        if (!conn.autocommit()) return false;
        fail_rest(error);
        return true;
    };
    for (size_t i = 0; i < writes.size(); ++i) {
        const SideWrite& w = writes[i].write;
        if (!w.rows) continue;
        Status st = in_savepoint(conn, [&] { return w.rows(store, conn, now); });
        if (st.ok()) {
            state[i] = State::kWritten;
            continue;
        }
        fail(i, st.error());
        if (ended(st.error())) return std::nullopt;
    }
    // The pairs of the round as one flush per content they were read from
    // (only the file's writes any); every follower is told all the rows,
    // which the commit's description names.
    bool flushed_pairs = false;
    std::vector<CooccurrenceRow> rows;
    std::vector<const CooccurrenceFollower*> follows;
    for (size_t i = 0; i < writes.size(); ++i) {
        const auto& first = writes[i].write.pairs;
        if (!first || state[i] != State::kPending) continue;
        std::vector<std::pair<std::string, std::string>> merged;
        std::vector<size_t> members;
        for (size_t k = i; k < writes.size(); ++k) {
            const auto& p = writes[k].write.pairs;
            if (!p || state[k] != State::kPending || !(p->read_under == first->read_under)) continue;
            merged.insert(merged.end(), p->pairs.begin(), p->pairs.end());
            members.push_back(k);
        }
        CooccurrenceFlush out;
        std::vector<CooccurrenceRow> written;
        Status st = in_savepoint(
            conn, [&] { return write_cooccurrence_in(conn, merged, first->read_under, now, out, written); });
        for (size_t k : members) {
            if (!st.ok()) {
                fail(k, st.error());
                continue;
            }
            state[k] = State::kWritten;
            if (!out.replaced && writes[k].write.pairs->follow) follows.push_back(&writes[k].write.pairs->follow);
        }
        if (!st.ok() && ended(st.error())) return std::nullopt;
        if (!st.ok() || out.replaced) continue;
        flushed_pairs = true;
        rows.insert(rows.end(), std::make_move_iterator(written.begin()), std::make_move_iterator(written.end()));
    }
    Status committed = Status::Ok();
    if (flushed_pairs) {
        // Pairs change no edge or chunk: the store's followers take them as
        // they are.
        CommitDescription description;
        description.cooccurrence = rows;
        committed = store.commit_following(
            conn, tx,
            [&](const WitnessMark& before, const WitnessMark& after) {
                store.unchanged_committed(before, after);
                for (const auto* follow : follows) (*follow)(before, after, rows);
            },
            &description);
    } else {
        const RecallBookkeepingScope bookkeeping;
        committed = store.commit_beside_graph(conn, tx);
    }
    if (!committed.ok()) {
        fail_rest(committed.error());
        return std::nullopt;
    }
    for (size_t i = 0; i < writes.size(); ++i) {
        if (state[i] != State::kWritten || !writes[i].write.landed) continue;
        try {
            writes[i].write.landed(store);
        } catch (...) {
            // What follows a landed write is bookkeeping of its own.
        }
    }
    return std::nullopt;
}

}  // namespace

// Lock order: a leaf (no SQL, no other lock of this module is taken under
// `mu`).
struct SideWriteQueue {
    Mutex mu;
    std::condition_variable_any settled_cv;  // `settled` moved
    std::deque<QueuedWrite> writes GUARDED_BY(mu);
    size_t bytes GUARDED_BY(mu) = 0;
    bool running GUARDED_BY(mu) = false;  // a side writer works on this queue
    uint64_t queued GUARDED_BY(mu) = 0;   // writes ever queued
    uint64_t settled GUARDED_BY(mu) = 0;  // every entry up to this one is written, failed or dropped
    std::atomic<bool> busy{false};        // `running`, read without the lock
    // The end of its writer's waits, set by an orderly end (settle_side_writes).
    const std::shared_ptr<sqlite::WaitCut> cut = std::make_shared<sqlite::WaitCut>();
    const uint64_t generation = fork::generation();

    bool inherited() const { return fork::inherited(generation); }
};

std::shared_ptr<SideWriteQueue> make_side_write_queue() { return std::make_shared<SideWriteQueue>(); }

namespace {

// Ends the writer of `q`: nothing is queued, and whatever is queued from
// now on starts another.
void end_writer(SideWriteQueue& q) EXCLUSIVE_LOCKS_REQUIRED(q.mu) {
    q.running = false;
    q.busy.store(false, std::memory_order_release);
    q.settled = q.queued;
    q.settled_cv.notify_all();
}

// One round: every write queued now, in order. Returns false when nothing is
// left queued after it: the writer has ended (under the queue's lock, with
// the round settled, so that a settle returning finds no writer when
// nothing more was queued).
bool write_round(const CausalStore& store, SideWriteQueue& q) {
    std::deque<QueuedWrite> round;
    uint64_t round_end = 0;
    {
        MutexLock lock(q.mu);
        if (q.writes.empty()) {
            end_writer(q);
            return false;
        }
        round.swap(q.writes);
        q.bytes = 0;
        round_end = q.queued;
    }
    // One transaction, and one wait for the lock, for the whole round.
    std::vector<QueuedWrite> writes(std::make_move_iterator(round.begin()), std::make_move_iterator(round.end()));
    round.clear();
    if (auto locked = land(store, writes, {}, LockWait::Yes)) {
        for (auto& queued : writes) report(queued.failed, *locked);
    }
    writes.clear();  // what the writes kept alive goes before the round is settled
    MutexLock lock(q.mu);
    if (q.writes.empty()) {
        end_writer(q);
        return false;
    }
    q.settled = round_end;
    q.settled_cv.notify_all();
    return true;
}

void writer_main(CausalStore store) {
    pthread_setname_np(pthread_self(), kSideWriterThreadName);
    t_side_writer = true;
    const std::shared_ptr<SideWriteQueue> queue = store.side_writes();
    const sqlite::WaitCutScope cut(queue->cut);
    for (bool more = true; more;) {
        steps::reached(kStepSideWriteRound);
        // Each round, and the end with the release of the store (its pool
        // may close connections), holds the fork gate (util/fork_gate.h).
        const fork::Hold hold;
        more = write_round(store, *queue);
        if (!more) {
            store = CausalStore();
            Writers& w = writers();
            MutexLock lock(w.mu);
            w.stopped(queue->cut);
        }
    }
}

void start_writer(const CausalStore& store) {
    const std::shared_ptr<sqlite::WaitCut> cut = store.side_writes()->cut;
    {
        Writers& w = writers();
        MutexLock lock(w.mu);
        w.started(cut);
    }
    try {
        // A copy of its own (a capture of `store` would be const, and moving
        // it would copy): the writer lets go of the store before it counts
        // itself out, so a settle that returns finds the store released.
        std::thread([copy = CausalStore(store)]() mutable { writer_main(std::move(copy)); }).detach();
        return;
    } catch (const std::system_error& e) {
        log::warn(kTarget, kMsgSideWriterFailed, {{"error", e.what()}});
    }
    {
        Writers& w = writers();
        MutexLock lock(w.mu);
        w.stopped(cut);
    }
    SideWriteQueue& q = *store.side_writes();
    std::deque<QueuedWrite> unwritten;
    {
        MutexLock lock(q.mu);
        unwritten.swap(q.writes);
        q.bytes = 0;
        end_writer(q);
    }
    const Error error{std::string(kMsgSideWriterFailed)};
    for (auto& queued : unwritten) report(queued.failed, error);
}

// Marks the queue as worked on; true when the caller must start its writer.
bool claim_writer(SideWriteQueue& q) EXCLUSIVE_LOCKS_REQUIRED(q.mu) {
    if (q.running) return false;
    q.running = true;
    q.busy.store(true, std::memory_order_release);
    return true;
}

}  // namespace

bool side_writes_queued(const CausalStore& store) {
    const auto& q = store.side_writes();
    return q && !q->inherited() && q->busy.load(std::memory_order_acquire);
}

bool on_side_writer_thread() { return t_side_writer; }

void write_or_defer(const CausalStore& store, SideWrite write, SideWriteFailed failed, size_t bytes) {
    if (!side_writes_queued(store)) {
        CausalStore::AccessBatch accesses = t_side_writer ? CausalStore::AccessBatch{} : store.take_accesses();
        QueuedWrite now{std::move(write), std::move(failed), bytes};
        if (!land(store, std::span<QueuedWrite>(&now, 1), accesses, LockWait::No)) return;
        // The lock was taken: the accesses go first, as a checkout queues them.
        if (!accesses.ids.empty()) defer_access_counts(store, std::move(accesses));
        write = std::move(now.write);
        failed = std::move(now.failed);
    } else if (!t_side_writer) {
        // The accesses its try would have counted, counted where it would.
        if (auto batch = store.take_accesses(); !batch.ids.empty()) defer_access_counts(store, std::move(batch));
    }
    defer_side_write(store, std::move(write), std::move(failed), bytes);
}

void defer_side_write(const CausalStore& store, SideWrite write, SideWriteFailed failed, size_t bytes) {
    const auto& q = store.side_writes();
    if (!q || q->inherited()) {
        report(failed, Error(std::string(kMsgInheritedStore)));
        return;
    }
    std::vector<QueuedWrite> dropped;
    bool start = false;
    {
        MutexLock lock(q->mu);
        while (!q->writes.empty() &&
               (q->writes.size() >= kMaxQueuedSideWrites || q->bytes + bytes > kMaxQueuedSideBytes)) {
            q->bytes -= q->writes.front().bytes;
            dropped.push_back(std::move(q->writes.front()));
            q->writes.pop_front();
        }
        q->writes.push_back(QueuedWrite{std::move(write), std::move(failed), bytes});
        q->bytes += bytes;
        ++q->queued;
        start = claim_writer(*q);
    }
    const Error full{std::string(kMsgSideWritesFull)};
    for (auto& d : dropped) report(d.failed, full);
    if (start) start_writer(store);
}

void defer_access_counts(const CausalStore& store, CausalStore::AccessBatch batch) {
    const size_t bytes = sizeof batch + batch.ids.size() * 2 * sizeof(int64_t);
    auto held = std::make_shared<const CausalStore::AccessBatch>(std::move(batch));
    SideWrite write;
    write.rows = [held](const CausalStore& s, sqlite::Connection& conn, int64_t now) {
        return s.count_accesses_in(conn, *held, now);
    };
    defer_side_write(store, std::move(write), {}, bytes);
}

void settle_side_writes(const CausalStore& store) {
    if (t_side_writer) return;
    const auto& q = store.side_writes();
    if (!q || q->inherited()) return;
    // The writer takes the fork gate for its rounds.
    const fork::Release unheld;
    MutexLock lock(q->mu);
    const uint64_t target = q->queued;
    while (q->settled < target) q->settled_cv.wait(q->mu);
}

void settle_side_writes(const CausalStore& store, EndClock::time_point deadline) {
    if (t_side_writer) return;
    const auto& q = store.side_writes();
    if (!q || q->inherited()) return;
    q->cut->cut_at(deadline);
    const fork::Release unheld;
    MutexLock lock(q->mu);
    const uint64_t target = q->queued;
    while (q->settled < target) {
        if (q->settled_cv.wait_until(q->mu, deadline + kEndingReportGrace) == std::cv_status::timeout) return;
    }
}

void settle_all_side_writes() {
    if (t_side_writer) return;
    const fork::Release unheld;
    Writers& w = writers();
    MutexLock lock(w.mu);
    while (w.running_here() != 0) w.ended.wait(w.mu);
}

void settle_all_side_writes(EndClock::time_point deadline) {
    if (t_side_writer) return;
    const fork::Release unheld;
    Writers& w = writers();
    MutexLock lock(w.mu);
    // The writers running now are cut; their cuts are lifted again once
    // they are done, for a store that lives on (a command run in a process
    // that goes on).
    std::vector<std::pair<std::shared_ptr<sqlite::WaitCut>, EndClock::time_point>> cut;
    (void)w.running_here();
    for (const auto& c : w.cuts) {
        cut.emplace_back(c, c->at());
        c->cut_at(std::min(deadline, c->at()));
    }
    while (w.running_here() != 0) {
        if (w.ended.wait_until(w.mu, deadline + kEndingReportGrace) == std::cv_status::timeout) break;
    }
    for (const auto& [c, before] : cut) c->cut_at(before);
}

size_t queued_side_writes_for_tests(const CausalStore& store) {
    const auto& q = store.side_writes();
    if (!q) return 0;
    MutexLock lock(q->mu);
    return q->writes.size();
}

}  // namespace qv::store

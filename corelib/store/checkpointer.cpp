#include "corelib/store/checkpointer.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "corelib/sqlite/write_turn.h"
#include "corelib/store/connection_facts.h"
#include "corelib/util/clock.h"
#include "corelib/util/fork_gate.h"
#include "corelib/util/test_steps.h"
#include "corelib/util/work_label.h"

namespace qv::store {

// The writers a hold keeps back must not give up meanwhile.
static_assert(kCheckpointHoldMs < kBusyTimeoutMs);

namespace {
constexpr const char* kThreadName = "wal-checkpoint";

// The logs started over when the calling thread's last commit was made
// (note_commit), for that commit's own wal hook.
struct CommitNote {
    const Checkpointer* checkpointer = nullptr;
    uint64_t restarts = 0;
};
thread_local CommitNote t_commit;

// Syncs the connection's database file as a checkpoint does. Only makes
// pages already copied durable sooner; a failure leaves the sync to the
// inline checkpoint.
void sync_database(sqlite::Connection& conn) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) return;
    if (file == nullptr || file->pMethods == nullptr) return;
    (void)file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}
}  // namespace

Checkpointer::Checkpointer(std::filesystem::path path, Opener open) : path_(std::move(path)), open_(std::move(open)) {}

Checkpointer::~Checkpointer() {
    std::thread thread;
    {
        MutexLock lock(mu_);
        stop_ = true;
        thread = std::move(thread_);
    }
    cv_.notify_all();
    // The thread may be waiting for a fork to let it checkpoint.
    const fork::Release unheld;
    if (thread.joinable()) thread.join();
}

void Checkpointer::attach(sqlite::Connection& conn) {
    // Replaces the automatic checkpoint, which is itself a commit hook.
    sqlite3_wal_hook(conn.raw(), &Checkpointer::on_commit, this);
}

int Checkpointer::on_commit(void* self, sqlite3* db, const char* schema, int pages) {
    auto* checkpointer = static_cast<Checkpointer*>(self);
    checkpointer->last_commit_ns_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                        std::memory_order_relaxed);
    if (pages >= kCheckpointInlinePages) checkpointer->restart_inline(db, schema, pages);
    // Past the inline threshold too: its passive checkpoints keep the next
    // inline restart short and tell when a reader waited for is gone.
    if (pages >= kCheckpointWakePages) checkpointer->wake();
    return SQLITE_OK;  // a failed checkpoint never fails the commit
}

bool Checkpointer::may_hold_again(int64_t held_at, int64_t held_log, int64_t in_a_row, int64_t copied, int64_t log) {
    if (held_at < 0 || log >= held_log + kCheckpointHoldPages) return true;
    // The reader it met is gone once a copy went past where it stopped; the
    // one the next wait meets is waited for once more. A second wait in vain
    // in a row tells of readers that always outlast it: the log grows by the
    // cap then, or the writers would wait at every reader's transaction.
    return in_a_row < 2 && copied > held_at;
}

bool Checkpointer::RestartPlan::may_wait(bool hold, int log) const {
    if (hold) return may_hold_again(held_at, held_log, held_in_vain, copied, log);
    return copied > blocked_at;
}

void Checkpointer::set_log_emptier(LogEmptier emptier) {
    MutexLock lock(mu_);
    emptier_ = std::move(emptier);
}

void Checkpointer::note_commit() { t_commit = {this, restarts_.load(std::memory_order_acquire)}; }

void Checkpointer::restart_inline(sqlite3* db, const char* schema, int pages) {
    // Writers that wait behind this restart learn what holds them (the
    // commit's own call is over by now; a flush may have had no label).
    const WorkLabel label("checkpoint");
    bool hold = pages >= kCheckpointHoldPages;
    bool short_wait = true;
    uint64_t restarts_before = 0;
    {
        MutexLock lock(mu_);
        // The log this commit went to has started over since (a restart
        // waiting for the writer lock ran right after it).
        restarts_before = restarts_.load(std::memory_order_acquire);
        if (t_commit.checkpointer == this && t_commit.restarts != restarts_before) return;
        hold = hold && plan_.may_wait(true, pages);
        short_wait = plan_.may_wait(false, pages);
    }
    Target target = read_target(db);
    // Or it has begun again already, by another process's writer.
    if (target.log && target.log->frames < static_cast<uint32_t>(pages)) return;
    // A reader another process's restart waited for in vain is waited for
    // once, by all of them.
    hold = hold && target.may_wait(true);
    short_wait = short_wait && target.may_wait(false);
    if (!hold && !short_wait) return;
    target.hold = hold;
    // One wait for the whole restart, from when its turn came: for a
    // checkpoint that runs (mostly another restart, which waits for the same
    // readers) and for the readers. A wait for each would hold writers twice
    // as long, for readers the first one met already.
    double deadline = clock::monotonic_secs() + (hold ? kCheckpointHoldMs : kCheckpointReaderWaitMs) / 1000.0;
    while (true) {
        int log = -1, copied = -1;
        Outcome outcome;
        {
            // A queue of writers that never empties would starve a restart
            // that only polls for the write lock: it waits its turn, unless
            // its committer holds a lock a writer needs (NoTurnWaitScope).
            const sqlite::CheckpointTurnScope turn;
            outcome = restart_log(db, schema, target, deadline, log, copied);
        }
        {
            MutexLock lock(mu_);
            if (outcome != Outcome::kOtherCheckpoint) {
                note_outcome(db, target, outcome, std::max(log, pages), copied, restarts_before);
                return;
            }
            // Another checkpoint runs (the thread's, which restarts past the
            // thresholds itself, or another process's). At the hard cap the
            // commit waits for it, unless it started the log over or met a
            // reader that stays at the cap.
            if (!hold || restarts_.load(std::memory_order_acquire) != restarts_before || !plan_.may_wait(true, pages)) {
                return;
            }
            if (clock::monotonic_secs() >= deadline) {
                // A wait at the cap that ended in vain all the same.
                note_outcome(db, target, Outcome::kReadersStayed, pages, -1, restarts_before);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(kCheckpointPollMicros));
        // The checkpoint waited for may have been a restart that has just
        // ended, and a writer may have begun the log again, or another
        // process's restart met a reader that stays.
        if (restarts_.load(std::memory_order_acquire) != restarts_before || target.started_over(db) ||
            target.in_vain_since(db)) {
            return;
        }
    }
}

void Checkpointer::note_outcome(sqlite3* db, const Target& target, Outcome outcome, int log, int copied,
                                uint64_t restarts_before) {
    bool hold = target.hold;
    // Another restart started the log over while this one waited for the
    // write lock: what it found was that restart's log, wholly copied (or
    // the few pages written since), and it held nothing back at the cap.
    if (outcome == Outcome::kRestarted && restarts_.load(std::memory_order_acquire) != restarts_before) hold = false;
    if (hold && outcome != Outcome::kOtherCheckpoint && outcome != Outcome::kStartedOver) ++holds_;
    if (outcome == Outcome::kStartedOver) {
        // Another process began the log again: what the plan knew is of the old one.
        plan_ = RestartPlan{};
        return;
    }
    if (outcome == Outcome::kRestarted) {
        plan_ = RestartPlan{};
        restarted_log_ = log;
        restarts_.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    if (outcome != Outcome::kReadersStayed) return;
    ++waits_in_vain_;
    // Where the copy of this log stopped, as the index tells it now (an
    // attempt that found another checkpoint running tells nothing).
    const std::optional<sqlite::LiveLog> now = sqlite::live_log(db);
    const bool same_log = target.log && now && now->salts == target.log->salts;
    if (same_log) {
        copied = static_cast<int>(std::min<uint32_t>(now->copied, INT32_MAX));
        log = std::max(log, static_cast<int>(std::min<uint32_t>(now->frames, INT32_MAX)));
    }
    // A failure that tells nothing (an I/O error) waits for the thread's
    // next copy like a reader.
    if (copied < 0) copied = plan_.copied;
    plan_.blocked_at = copied;
    if (hold) {
        ++holds_in_vain_;
        plan_.held_in_vain = plan_.held_at >= 0 ? plan_.held_in_vain + 1 : 1;
        plan_.held_at = copied;
        plan_.held_log = log;
    }
    // And for the other processes, whose restarts would wait for the same reader.
    if (same_log && copied >= 0 && log >= 0) {
        const std::optional<sqlite::RestartInVain>& seen = hold ? target.seen_cap : target.seen_short;
        const uint32_t in_a_row = seen && seen->salts == target.log->salts ? seen->in_a_row + 1 : 1;
        sqlite::note_restart_in_vain(
            db, hold, {target.log->salts, static_cast<uint32_t>(copied), static_cast<uint32_t>(log), in_a_row});
    }
}

Checkpointer::Target Checkpointer::read_target(sqlite3* db) {
    Target t;
    t.log = sqlite::live_log(db);
    t.seen_cap = sqlite::restart_in_vain(db, true);
    t.seen_short = sqlite::restart_in_vain(db, false);
    return t;
}

bool Checkpointer::Target::may_wait(bool at_cap) const {
    if (!log) return true;
    const std::optional<sqlite::RestartInVain>& seen = at_cap ? seen_cap : seen_short;
    if (!seen || seen->salts != log->salts) return true;
    if (at_cap) return may_hold_again(seen->copied, seen->frames, seen->in_a_row, log->copied, log->frames);
    // The reader it met is gone once a copy went past where it stopped.
    return log->copied > seen->copied;
}

bool Checkpointer::Target::started_over(sqlite3* db) const {
    if (!log) return false;
    const std::optional<sqlite::LiveLog> now = sqlite::live_log(db);
    return now && now->salts != log->salts;
}

std::optional<sqlite::RestartInVain> Checkpointer::Target::in_vain_since(sqlite3* db) const {
    if (!log) return std::nullopt;
    // A wait at the cap outlasts this one; a short one only outlasts a short one.
    for (const bool at_cap : {true, false}) {
        if (!at_cap && hold) break;
        auto now = sqlite::restart_in_vain(db, at_cap);
        if (now && now->salts == log->salts && now != (at_cap ? seen_cap : seen_short)) return now;
    }
    return std::nullopt;
}

Checkpointer::Outcome Checkpointer::restart_log(sqlite3* db, const char* schema, const Target& target, double& deadline,
                                                int& log, int& copied) {
    while (true) {
        // A restart reads where each reader's snapshot ends once, then waits
        // for that reader's slot. A reader that ends and at once begins again
        // takes the slot back before a poll finds it free, so one long wait
        // goes on for a transaction that no longer holds the log back: short
        // attempts read the slots again.
        const double now = clock::monotonic_secs();
        PollWindow window{now, std::min(deadline, now + kCheckpointAttemptMs / 1000.0), deadline, db, &target};
        // It looks again every kCheckpointPollMicros rather than in SQLite's
        // steps of milliseconds: the writers wait while it does.
        sqlite3_busy_handler(db, &Checkpointer::poll_until, &window);
        log = -1;
        copied = -1;
        const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_RESTART, &log, &copied);
        sqlite::set_busy_timeout(db, kBusyTimeoutMs);
        // Its busy handler is not the turn's: the file is told that this
        // ask for the write lock is over, so the next attempt waits anew.
        if (rc != SQLITE_OK) (void)sqlite3_file_control(db, "main", sqlite::kFcntlTurnStatementFailed, nullptr);
        deadline = window.deadline;
        if (rc == SQLITE_OK) return Outcome::kRestarted;
        if (window.stopped == PollWindow::Stop::kStartedOver) return Outcome::kStartedOver;
        if (window.stopped == PollWindow::Stop::kInVain) {
            // Another process's restart met the reader this one waits for.
            if (const auto other = target.in_vain_since(db); other) copied = static_cast<int>(other->copied);
            return Outcome::kReadersStayed;
        }
        // SQLite takes the checkpoint lock without the busy handler and reads
        // nothing when another connection holds it.
        if (rc == SQLITE_BUSY && log < 0) return Outcome::kOtherCheckpoint;
        if (rc != SQLITE_BUSY || clock::monotonic_secs() >= deadline) return Outcome::kReadersStayed;
    }
}

int Checkpointer::poll_until(void* arg, int count) {
    auto* window = static_cast<PollWindow*>(arg);
    if (count == 0) {
        // A wait for the write turn (CheckpointTurnScope) came first: the
        // wait for the readers starts when the turn came.
        const double granted = sqlite::write_turn_granted_at();
        if (granted > window->began) {
            const double waited = granted - window->began;
            window->began = granted;
            window->attempt_end += waited;
            window->deadline += waited;
        }
    }
    // A writer began the log again while this restart waited for its turn
    // (the log it was to restart was restarted by another): the readers of
    // the new log are none of its business. Or another process's restart of
    // this log waited for the same readers in vain meanwhile.
    if (window->target->started_over(window->db)) {
        window->stopped = PollWindow::Stop::kStartedOver;
        return 0;
    }
    if (window->target->in_vain_since(window->db)) {
        window->stopped = PollWindow::Stop::kInVain;
        return 0;
    }
    if (clock::monotonic_secs() >= window->attempt_end) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(kCheckpointPollMicros));
    return 1;
}

bool Checkpointer::truncate_log(sqlite::Connection& conn) {
    (void)conn.busy_timeout(0);
    const int rc = sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    (void)conn.busy_timeout(kBusyTimeoutMs);
    return rc == SQLITE_OK;
}

void Checkpointer::checkpoint(sqlite::Connection& conn) {
    uint64_t restarts_before = 0;
    {
        MutexLock lock(mu_);
        restarts_before = restarts_.load(std::memory_order_acquire);
    }
    // The log size is as of the checkpoint's start: whether a commit since
    // kept SQLite from syncing the file is unknown. A failure (busy, I/O) is
    // left to the next wake-up or to the commits.
    int log = 0, copied = 0;
    if (sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) != SQLITE_OK) return;
    if (log >= kCheckpointPresyncPages) sync_database(conn);
    bool hold = false, short_wait = false;
    {
        MutexLock lock(mu_);
        // A commit started the log over since: these pages are the old log's.
        if (restarts_.load(std::memory_order_acquire) != restarts_before) return;
        // The log a restart left, wholly copied, until a writer starts it over.
        if (log == copied && log == restarted_log_) return;
        // A log smaller than last time has started over: its pages count anew.
        if (log < plan_.last_log) plan_ = RestartPlan{};
        plan_.last_log = log;
        plan_.copied = copied;
        hold = log >= kCheckpointHoldPages && plan_.may_wait(true, log);
        short_wait = log >= kCheckpointRestartPages && plan_.may_wait(false, log);
        if (!hold && !short_wait) return;
    }
    // The log these pages are of, for a restart that may wait its turn, and
    // what the other processes' restarts met in it.
    Target target = read_target(conn.raw());
    hold = hold && target.may_wait(true);
    short_wait = short_wait && target.may_wait(false);
    if (!hold && !short_wait) return;
    target.hold = hold;
    int at = -1, stopped_at = -1;
    Outcome outcome;
    {
        // The thread holds no lock a writer takes: its restarts wait their
        // turn for the write lock like a write, so a queue of writers that
        // is never empty cannot starve them (a commit's own restart, run
        // inside the commit, only polls for it). The readers' wait starts
        // once the turn came.
        const sqlite::CheckpointTurnScope turn;
        double deadline = clock::monotonic_secs() + (hold ? kCheckpointHoldMs : kCheckpointReaderWaitMs) / 1000.0;
        outcome = restart_log(conn.raw(), nullptr, target, deadline, at, stopped_at);
    }
    MutexLock lock(mu_);
    note_outcome(conn.raw(), target, outcome, std::max(at, log), stopped_at, restarts_before);
}

void Checkpointer::wake() {
    {
        MutexLock lock(mu_);
        if (stop_) return;
        pending_ = true;
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (...) {
                pending_ = false;  // no thread: the inline threshold still bounds the log
                return;
            }
        }
    }
    cv_.notify_all();
}

void Checkpointer::run() {
    pthread_setname_np(pthread_self(), kThreadName);
    const WorkLabel label("checkpoint");
    std::optional<sqlite::Connection> conn;
    bool truncate_due = false;  // the log may hold pages and no wake-up came since
    while (true) {
        bool truncate = false;
        LogEmptier emptier;
        {
            MutexLock lock(mu_);
            const auto woken = [&]() NO_THREAD_SAFETY_ANALYSIS { return pending_ || stop_ || truncate_now_; };
            if (truncate_due) {
                const int64_t pause_from = std::chrono::steady_clock::now().time_since_epoch().count();
                truncate = !cv_.wait_for(mu_, kCheckpointIdleMs, woken);
                if (truncate) {
                    // No wake-up in the pause; a commit of this process in it
                    // means the log is still in use: wait for a quiet one.
                    bool committed = false;
                    {
                        MutexUnlock unlocked(mu_);
                        steps::reached(kStepLogIdlePause);
                        committed = last_commit_ns_.load(std::memory_order_relaxed) >= pause_from;
                    }
                    if (committed && !stop_ && !pending_ && !truncate_now_) continue;
                }
            } else {
                cv_.wait(mu_, woken);
            }
            if (stop_) break;
            truncate = (truncate || truncate_now_) && !pending_;
            // Counted before it runs: a reader that sees its change sees the count.
            if (truncate) {
                ++truncations_;
                emptier = emptier_;
            }
            pending_ = false;
            truncate_now_ = false;
            running_ = true;
        }
        bool checkpointed = false;
        bool emptied_now = false;
        try {
            const fork::Hold hold;
            if (!conn) {
                if (auto opened = open_(path_); opened.ok()) conn = std::move(opened).value();
            }
            const std::optional<bool> emptied = truncate && emptier ? emptier() : std::nullopt;
            if (emptied) {
                emptied_now = *emptied;
                truncate_due = !emptied_now;
            } else if (conn && truncate) {
                emptied_now = truncate_log(*conn);
                truncate_due = !emptied_now;
            } else if (conn) {
                checkpoint(*conn);
                checkpointed = true;
                truncate_due = true;
            }
        } catch (...) {}
        MutexLock lock(mu_);
        running_ = false;
        if (checkpointed) ++runs_;
        if (emptied_now) ++emptied_;
        cv_.notify_all();
    }
    const fork::Hold hold;  // the close is SQLite work too
    conn.reset();
}

uint64_t Checkpointer::restarts() const { return restarts_.load(std::memory_order_acquire); }

uint64_t Checkpointer::waits_in_vain() const {
    MutexLock lock(mu_);
    return waits_in_vain_;
}

uint64_t Checkpointer::holds_in_vain() const {
    MutexLock lock(mu_);
    return holds_in_vain_;
}

uint64_t Checkpointer::holds() const {
    MutexLock lock(mu_);
    return holds_;
}

uint64_t Checkpointer::logs_emptied() const {
    MutexLock lock(mu_);
    return emptied_;
}

uint64_t Checkpointer::truncations() const {
    MutexLock lock(mu_);
    return truncations_;
}

uint64_t Checkpointer::checkpoints_run() const {
    MutexLock lock(mu_);
    return runs_;
}

void Checkpointer::wait_idle_for_tests() {
    MutexLock lock(mu_);
    cv_.wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return !pending_ && !running_; });
}

void Checkpointer::truncate_when_idle_for_tests() {
    MutexLock lock(mu_);
    if (!thread_.joinable()) return;
    cv_.wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return !pending_ && !running_; });
    truncate_now_ = true;
    cv_.notify_all();
    cv_.wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return !truncate_now_ && !running_; });
}

}  // namespace qv::store

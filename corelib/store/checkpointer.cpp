#include "corelib/store/checkpointer.h"

#include <pthread.h>

#include <optional>

#include "corelib/store/store.h"
#include "corelib/util/clock.h"
#include "corelib/util/fork_gate.h"

namespace qv::store {

namespace {
constexpr const char* kThreadName = "wal-checkpoint";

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

Checkpointer::Checkpointer(std::filesystem::path path) : path_(std::move(path)) {}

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
    if (pages >= kCheckpointInlinePages) {
        // The thread did not start the log over in time (a reader stayed in
        // it, or the thread did not get to run): this commit does, waiting
        // at most kCheckpointHoldMs for the readers while every writer waits
        // for it, so the log outgrows this threshold by the commits that
        // came before the restart at most, however the threads are run.
        int copied = -1;
        (void)restart_log(db, schema, kCheckpointHoldMs, copied);
    }
    // Past the inline threshold too: its passive checkpoints keep the next
    // inline restart short.
    if (pages >= kCheckpointWakePages) static_cast<Checkpointer*>(self)->wake();
    return SQLITE_OK;  // a failed checkpoint never fails the commit
}

bool Checkpointer::restart_log(sqlite3* db, const char* schema, int wait_ms, int& copied) {
    // It looks again every kCheckpointPollMicros rather than in SQLite's
    // steps of milliseconds: the writers wait while it does.
    const double deadline = clock::monotonic_secs() + wait_ms / 1000.0;
    sqlite3_busy_handler(db, &Checkpointer::poll_until, const_cast<double*>(&deadline));
    int log = -1;
    const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_RESTART, &log, &copied);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return rc == SQLITE_OK;
}

int Checkpointer::poll_until(void* deadline, int /*count*/) {
    if (clock::monotonic_secs() >= *static_cast<const double*>(deadline)) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(kCheckpointPollMicros));
    return 1;
}

bool Checkpointer::truncate_log(sqlite::Connection& conn) {
    (void)conn.busy_timeout(0);
    const int rc = sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    (void)conn.busy_timeout(kBusyTimeoutMs);
    return rc == SQLITE_OK;
}

void Checkpointer::checkpoint(sqlite::Connection& conn, RestartPlan& plan) {
    // The log size is as of the checkpoint's start: whether a commit since
    // kept SQLite from syncing the file is unknown. A failure (busy, I/O) is
    // left to the next wake-up or to the inline threshold.
    int log = 0, copied = 0;
    if (sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) != SQLITE_OK) return;
    if (log >= kCheckpointPresyncPages) sync_database(conn);
    // A log smaller than last time has started over: its pages count anew.
    if (log < plan.last_log) plan = RestartPlan{};
    plan.last_log = log;
    int wait_ms = 0;
    bool hold = false;
    if (log >= kCheckpointHoldPages && copied > plan.held_at) {
        wait_ms = kCheckpointHoldMs;
        hold = true;
    } else if (log >= kCheckpointRestartPages && copied > plan.blocked_at) {
        wait_ms = kCheckpointReaderWaitMs;
    } else {
        return;
    }
    int stopped_at = -1;
    if (restart_log(conn.raw(), nullptr, wait_ms, stopped_at)) {
        plan = RestartPlan{};
        MutexLock lock(mu_);
        ++restarts_;
        return;
    }
    plan.blocked_at = stopped_at;
    if (hold) plan.held_at = stopped_at;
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
    std::optional<sqlite::Connection> conn;
    RestartPlan plan;
    bool truncate_due = false;  // the log may hold pages and no wake-up came since
    while (true) {
        bool truncate = false;
        {
            MutexLock lock(mu_);
            const auto woken = [&]() NO_THREAD_SAFETY_ANALYSIS { return pending_ || stop_ || truncate_now_; };
            if (truncate_due) {
                truncate = !cv_.wait_for(mu_, kCheckpointIdleMs, woken);
            } else {
                cv_.wait(mu_, woken);
            }
            if (stop_) break;
            truncate = (truncate || truncate_now_) && !pending_;
            pending_ = false;
            truncate_now_ = false;
            running_ = true;
        }
        bool checkpointed = false;
        try {
            const fork::Hold hold;
            if (!conn) {
                if (auto opened = open_connection(path_); opened.ok()) conn = std::move(opened).value();
            }
            if (conn && truncate) {
                truncate_due = !truncate_log(*conn);
            } else if (conn) {
                checkpoint(*conn, plan);
                checkpointed = true;
                truncate_due = true;
            }
        } catch (...) {}
        MutexLock lock(mu_);
        running_ = false;
        if (checkpointed) ++runs_;
        cv_.notify_all();
    }
    const fork::Hold hold;  // the close is SQLite work too
    conn.reset();
}

uint64_t Checkpointer::restarts() const {
    MutexLock lock(mu_);
    return restarts_;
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

#include "corelib/store/checkpointer.h"

#include <pthread.h>

#include <optional>

#include "corelib/store/store.h"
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
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kCheckpointWakePages) {
        static_cast<Checkpointer*>(self)->wake();
    }
    return SQLITE_OK;  // a failed checkpoint never fails the commit
}

bool Checkpointer::restart_log(sqlite::Connection& conn) {
    // No busy handler: a writer or a reader in the log makes it give up at
    // once (after copying what it can) rather than hold the writers back.
    (void)conn.busy_timeout(0);
    int log = -1, copied = -1;
    const int rc = sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_RESTART, &log, &copied);
    (void)conn.busy_timeout(kBusyTimeoutMs);
    return rc == SQLITE_OK;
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
    int retry_restart_at = kCheckpointRestartPages;  // log pages
    while (true) {
        {
            MutexLock lock(mu_);
            cv_.wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return pending_ || stop_; });
            if (stop_) break;
            pending_ = false;
            running_ = true;
        }
        try {
            const fork::Hold hold;
            if (!conn) {
                if (auto opened = open_connection(path_); opened.ok()) conn = std::move(opened).value();
            }
            // A failure (busy, I/O) is left to the next wake-up or to the
            // inline threshold.
            if (conn) {
                // The log size is as of the checkpoint's start: whether a
                // commit since kept SQLite from syncing the file is unknown.
                int log = 0;
                const int rc =
                    sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, nullptr);
                if (rc == SQLITE_OK && log >= kCheckpointPresyncPages) sync_database(*conn);
                if (rc == SQLITE_OK && log < kCheckpointRestartPages) retry_restart_at = kCheckpointRestartPages;
                if (rc == SQLITE_OK && log >= retry_restart_at) {
                    if (restart_log(*conn)) {
                        retry_restart_at = kCheckpointRestartPages;
                        MutexLock lock(mu_);
                        ++restarts_;
                    } else {
                        retry_restart_at = log + kCheckpointRetryPages;
                    }
                }
            }
        } catch (...) {}
        MutexLock lock(mu_);
        running_ = false;
        ++runs_;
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

}  // namespace qv::store

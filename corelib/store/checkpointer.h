// Checkpoints of a file store's write-ahead log on a thread of their own.
//
// SQLite's automatic checkpoint runs inside the commit that crosses its
// threshold, so one write in a few hundred pays for copying the whole log
// back into the database and syncing it. Here a commit that crosses the
// threshold only wakes the checkpoint thread (a passive checkpoint on its
// own connection, which never blocks readers or writers). Commits stay
// exactly as durable: a checkpoint only moves pages already in the log.
//
// While writes follow each other without a pause, a passive checkpoint
// never catches up with the last commit, and the log only starts over once
// one has copied all of it. So a log past the inline threshold is
// checkpointed inside the commit, as SQLite would: the thread has copied
// most pages by then, but that commit waits for two syncs and the next one
// for a third (the new log's header). The threshold is high enough that a
// stream of decisions meets it once in a few hundred. A passive checkpoint
// that does not catch up leaves the pages it copied unsynced in the database
// file, so that inline sync would have to write all of them; once the log is
// past kCheckpointPresyncPages the thread syncs the database file after each
// of its checkpoints, which leaves the inline one little to write.
//
// A passive checkpoint never starts the log over: only a writer that finds
// it wholly copied and no reader in it does, and while reads overlap without
// a pause (many clients, a long graph load) one is always in it, so the log
// would grow without bound. Past kCheckpointRestartPages the thread
// therefore asks for a restart checkpoint, which copies the rest of the log
// and starts it over when no reader is in it (new readers read the database
// file once it is all copied). The writers of every connection wait while it
// holds the write lock, so it never waits for a reader: when one is in the
// log it is tried again once the log has grown by kCheckpointRetryPages.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/mutex.h"

namespace qv::store {

// Log pages after a commit that wake the checkpoint thread (SQLite's own
// automatic threshold), and that make the commit checkpoint by itself
// (64 MB of log with 4 KB pages).
inline constexpr int kCheckpointWakePages = 1000;
inline constexpr int kCheckpointInlinePages = 16 * kCheckpointWakePages;
// Log pages after which the thread also syncs the database file.
inline constexpr int kCheckpointPresyncPages = 12 * kCheckpointWakePages;
// Log pages after which the thread starts the log over, and the growth
// after which it tries again when a reader kept it from doing so.
inline constexpr int kCheckpointRestartPages = 4 * kCheckpointWakePages;
inline constexpr int kCheckpointRetryPages = kCheckpointWakePages / 4;

class Checkpointer {
public:
    explicit Checkpointer(std::filesystem::path path);
    // Stops and joins the thread. Connections attached to it must be closed
    // first (their commit hook points here).
    ~Checkpointer();
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Turns off `conn`'s automatic checkpoint and hands its checkpoints to
    // this object.
    void attach(sqlite::Connection& conn);

    // Passive checkpoints the thread has run (tests).
    uint64_t checkpoints_run() const;
    // Logs the thread has started over (tests).
    uint64_t restarts() const;
    // Blocks until no wake-up is pending or running (tests).
    void wait_idle_for_tests();

private:
    static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
    void wake();
    void run();
    // A restart checkpoint on the thread's connection; true when the log
    // was started over.
    bool restart_log(sqlite::Connection& conn);

    const std::filesystem::path path_;
    mutable Mutex mu_;
    std::condition_variable_any cv_;
    bool pending_ GUARDED_BY(mu_) = false;
    bool running_ GUARDED_BY(mu_) = false;
    bool stop_ GUARDED_BY(mu_) = false;
    uint64_t runs_ GUARDED_BY(mu_) = 0;
    uint64_t restarts_ GUARDED_BY(mu_) = 0;
    std::thread thread_ GUARDED_BY(mu_);  // started on the first wake-up
};

}  // namespace qv::store

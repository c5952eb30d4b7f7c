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
// checkpointed inside the commit and started over there (waiting a bounded
// time for the readers in it): the thread has copied most pages by then,
// but that commit waits for two syncs and the next one for a third (the new
// log's header). The threshold is high enough that a
// stream of decisions meets it once in a few hundred. A passive checkpoint
// that does not catch up leaves the pages it copied unsynced in the database
// file, so that inline sync would have to write all of them; once the log is
// past kCheckpointPresyncPages the thread syncs the database file after each
// of its checkpoints, which leaves the inline one little to write.
//
// A passive checkpoint never starts the log over: only a writer that finds
// it wholly copied and no reader in it does, and while reads overlap without
// a pause (many clients, a graph load) one is always in it, so the log would
// grow without bound. Past kCheckpointRestartPages the thread therefore asks
// for a restart checkpoint: it holds the writers of every connection back,
// copies the rest of the log, and starts it over once the readers in it are
// gone. Readers that begin once the log is wholly copied read the database
// file alone and never keep it from starting over, so only those that began
// before are waited for, at most kCheckpointReaderWaitMs: a search's read
// ends well within it. Every writer waits meanwhile (a search writes too),
// so the threshold is high: the heaviest stream of writes measured (about
// 80 MB of log a second) starts the log over one to two times a second.
// A long read (a whole-graph load) is not waited out: after a wait
// that did not end in a restart the thread waits for a reader again only
// once its passive checkpoints have copied past where that wait stopped (the
// reader it met is gone), and does not try meanwhile, so one long reader
// holds the writers back once. Past the hard cap of kCheckpointHoldPages it
// waits once more, up to kCheckpointHoldMs, for the reader it met there, so
// the log stays bounded even while long reads follow each other. The thread
// is woken past the inline threshold too. A thread that is not run in time
// (a loaded machine) leaves the log to the inline threshold, where each
// commit starts it over itself, so the bound does not rest on the thread.
//
// SQLite reuses the log file from its start rather than shrinking it: every
// connection's journal_size_limit (kLogSizeLimitBytes) cuts the file back
// when a started-over log is committed to, and once no commit has woken the
// thread for kCheckpointIdleMs it empties the log (a truncating checkpoint
// that waits for nobody, tried again after each such pause while it fails),
// so a log left large by a burst of writes shrinks once the writes stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/mutex.h"

namespace qv::store {

// Log pages after a commit that wake the checkpoint thread (SQLite's own
// automatic threshold), and that make the commit checkpoint and start the
// log over by itself (56 MB of log with 4 KB pages: with the commits that
// land before its restart, the file stays under 64 MiB).
inline constexpr int kCheckpointWakePages = 1000;
inline constexpr int kCheckpointInlinePages = 14 * kCheckpointWakePages;
// Log pages after which the thread also syncs the database file.
inline constexpr int kCheckpointPresyncPages = 12 * kCheckpointWakePages;
// Log pages after which the thread starts the log over (48 MB with 4 KB
// pages).
inline constexpr int kCheckpointRestartPages = 12 * kCheckpointWakePages;
// How long a restart waits for the readers in the log at most, the hard cap
// past which it waits longer, and how often a waiting restart looks again.
inline constexpr int kCheckpointReaderWaitMs = 100;
inline constexpr int kCheckpointHoldPages = 24 * kCheckpointWakePages;
inline constexpr int kCheckpointHoldMs = 1000;
inline constexpr int kCheckpointPollMicros = 200;
// The log file's size that a commit to a started-over log cuts it back to
// (journal_size_limit of every connection; the restart threshold with 4 KB
// pages).
inline constexpr int64_t kLogSizeLimitBytes = int64_t{kCheckpointRestartPages} * 4096;
// The pause without a wake-up after which the thread empties the log.
inline constexpr std::chrono::milliseconds kCheckpointIdleMs{1000};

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
    // Runs the truncation due after a pause without wake-ups now, and blocks
    // until it ran (tests: the pause without waiting for it).
    void truncate_when_idle_for_tests();

private:
    // What the thread keeps between its runs.
    struct RestartPlan {
        int last_log = 0;  // log pages at the last run
        // The log page that a restart waiting for a reader in vain had
        // copied up to (past the hard cap: held_at): the reader began at or
        // before it, and is gone once a checkpoint copies past it. -1: none.
        int blocked_at = -1;
        int held_at = -1;
    };
    static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
    void wake();
    void run();
    // One wake-up's work on the thread's connection: a passive checkpoint
    // and, past the thresholds, a restart.
    void checkpoint(sqlite::Connection& conn, RestartPlan& plan);
    // A restart checkpoint of `schema` (every attached database when null)
    // on `db` that waits at most `wait_ms` for the writer and the readers;
    // true when the log was started over. `copied`: the log pages copied
    // into the database by then.
    static bool restart_log(sqlite3* db, const char* schema, int wait_ms, int& copied);
    // The busy handler of a waiting restart: looks again until the deadline
    // (a monotonic_secs value).
    static int poll_until(void* deadline, int count);
    // A truncating checkpoint that waits for nobody; true when the log was
    // emptied.
    static bool truncate_log(sqlite::Connection& conn);

    const std::filesystem::path path_;
    mutable Mutex mu_;
    std::condition_variable_any cv_;
    bool pending_ GUARDED_BY(mu_) = false;
    bool running_ GUARDED_BY(mu_) = false;
    bool stop_ GUARDED_BY(mu_) = false;
    bool truncate_now_ GUARDED_BY(mu_) = false;  // truncate_when_idle_for_tests
    uint64_t runs_ GUARDED_BY(mu_) = 0;
    uint64_t restarts_ GUARDED_BY(mu_) = 0;
    std::thread thread_ GUARDED_BY(mu_);  // started on the first wake-up
};

}  // namespace qv::store

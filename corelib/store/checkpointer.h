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
// grow without bound. A restart checkpoint holds the writers of every
// connection back, copies the rest of the log, and starts it over once the
// readers in it are gone. Readers that begin once the log is wholly copied
// read the database file alone and never keep it from starting over, so only
// those that began before are waited for. Every writer waits meanwhile (a
// search writes too), so the thresholds are high and the waits rare:
// - Past kCheckpointRestartPages the thread, and past the inline threshold
//   the commit, restart waiting at most kCheckpointReaderWaitMs: a search's
//   read ends well within it. The inline one gives up at once while another
//   checkpoint runs (the thread's, which tries the restart itself). The
//   thread's restart waits its turn for the write lock as a write does
//   (sqlite/write_turn.h), and its wait for the readers starts once the turn
//   came; so does the commit's, unless its committer holds a lock a writer
//   takes under the write lock (the witness's chain lock): it then polls.
// - At the hard cap of kCheckpointHoldPages every commit waits until the log
//   has started over: for a checkpoint running to end (mostly another
//   restart, waiting for the same readers), then for the readers in the log,
//   up to kCheckpointHoldMs for both from when its turn came; a restart whose
//   log another process's writer began again meanwhile stops at once. A
//   reader that began before the wait is waited out, and so is the one
//   transaction a reader that never pauses begins before the log is wholly
//   copied (the next one reads the database file alone), so a reader's
//   transactions of up to half that wait, back to back, are waited out once.
//   Each writer adds one commit past the cap at most, whoever runs when.
// A wait that ends with a reader still in the log is noted in the turn file
// (sqlite/write_turn.h) for every process, and not tried again, by the
// commits or the threads of any of them, until that reader is gone (a copy
// went past where the wait stopped); at the hard cap, only once so: after a
// second wait in vain in a row the readers always outlast it, and the next
// waits once the log has grown by the cap again. Writers wait for a reader
// once, not at every commit, nor once per process. So the log outgrows the
// cap only beside a read transaction longer than kCheckpointHoldMs (or
// back-to-back ones past half of it), or when copying and syncing the log
// takes about as long (a disk saturated by other writers), by the cap's
// worth of writes for each such wait.
//
// SQLite reuses the log file from its start rather than shrinking it: every
// connection's journal_size_limit (kLogSizeLimitBytes) cuts the file back
// when a started-over log is committed to, and once no commit has woken the
// thread for kCheckpointIdleMs, and none of this process was made in that
// pause, it empties the log (a truncating checkpoint that waits for nobody,
// tried again after each such pause while it fails), so a log left large by a
// burst of writes shrinks once the writes stop. Not while small commits go
// on: the first commit to an emptied log syncs the log's new header in the
// committing thread, so emptying it under a steady trickle of searches'
// commits would make one of them pay that sync after every pause.
// Other connections see an emptied log as a change (their data_version
// moves), so a store's state witness empties it on its own connection when it
// has one (set_log_emptier): copies held against the witness stay.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "corelib/sqlite/sqlite.h"
#include "corelib/sqlite/write_turn.h"
#include "corelib/util/mutex.h"
#include "corelib/util/result.h"

namespace qv::store {

// Log pages after a commit that wake the checkpoint thread (SQLite's own
// automatic threshold), and that make the commit checkpoint and start the
// log over by itself, with the short wait (56 MB of log with 4 KB pages:
// while no reader stays in the log past that wait, the file stays under
// 64 MiB).
inline constexpr int kCheckpointWakePages = 1000;
inline constexpr int kCheckpointInlinePages = 14 * kCheckpointWakePages;
// Log pages after which the thread also syncs the database file.
inline constexpr int kCheckpointPresyncPages = 12 * kCheckpointWakePages;
// Log pages after which the thread starts the log over (48 MB with 4 KB
// pages).
inline constexpr int kCheckpointRestartPages = 12 * kCheckpointWakePages;
// How long a restart waits for the readers in the log at most; the hard cap,
// at which a commit waits until the log has started over, at most
// kCheckpointHoldMs (below the busy timeout of the writers it holds back);
// and how often a waiting restart looks again.
inline constexpr int kCheckpointReaderWaitMs = 100;
// (93.75 MiB of pages; the -wal file 94.3 MiB with the frames' headers.)
inline constexpr int kCheckpointHoldPages = 24 * kCheckpointWakePages;
inline constexpr int kCheckpointHoldMs = 4000;
inline constexpr int kCheckpointPollMicros = 200;
// How long one restart attempt waits before it reads the readers' slots again.
inline constexpr int kCheckpointAttemptMs = 20;
// The log file's size that a commit to a started-over log cuts it back to
// (journal_size_limit of every connection; the restart threshold with 4 KB
// pages).
inline constexpr int64_t kLogSizeLimitBytes = int64_t{kCheckpointRestartPages} * 4096;
// The pause without a wake-up, and without a commit of this process, after
// which the thread empties the log.
inline constexpr std::chrono::milliseconds kCheckpointIdleMs{1000};
// Step (util/test_steps.h) reached, on the checkpoint thread, when such a
// pause has passed without a wake-up, before it looks for a commit made in
// it.
inline constexpr std::string_view kStepLogIdlePause = "checkpoint idle pause";

class Checkpointer {
public:
    // `open` opens the thread's connection to the file, as the pool opens
    // its own (store.h's open_connection).
    using Opener = std::function<Result<sqlite::Connection>(const std::filesystem::path&)>;
    Checkpointer(std::filesystem::path path, Opener open);
    // Stops and joins the thread. Connections attached to it must be closed
    // first (their commit hook points here).
    ~Checkpointer();
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Turns off `conn`'s automatic checkpoint and hands its checkpoints to
    // this object.
    void attach(sqlite::Connection& conn);
    // Called by an attached connection's commit hook (holding the write
    // lock): a restart that starts the log over between this commit and its
    // wal hook leaves that hook nothing to restart.
    void note_commit();
    // Empties the log in the thread's place when it returns a value (whether
    // it emptied it); the thread's own connection does when it returns none.
    using LogEmptier = std::function<std::optional<bool>()>;
    void set_log_emptier(LogEmptier emptier) LOCKS_EXCLUDED(mu_);

    // Passive checkpoints the thread has run (tests).
    uint64_t checkpoints_run() const;
    // Logs started over, by the thread or a commit (tests).
    uint64_t restarts() const;
    // Restarts that waited for a reader in vain, and those of them at the
    // hard cap (tests).
    uint64_t waits_in_vain() const;
    uint64_t holds_in_vain() const;
    // Waits at the hard cap, by a commit or the thread, whether the log
    // started over or the readers stayed (tests).
    uint64_t holds() const;
    // Emptyings of the log the thread has begun, after a pause or for
    // truncate_when_idle_for_tests, and those that emptied it (tests).
    uint64_t truncations() const;
    uint64_t logs_emptied() const;
    // Blocks until no wake-up is pending or running (tests).
    void wait_idle_for_tests();
    // Runs the truncation due after a pause without wake-ups now, and blocks
    // until it ran (tests: the pause without waiting for it).
    void truncate_when_idle_for_tests();

private:
    // What the thread and the commits know of the current log.
    struct RestartPlan {
        int last_log = 0;  // log pages at the thread's last checkpoint
        int copied = 0;    // the pages it had copied
        // The log page that a restart waiting for a reader in vain had
        // copied up to (held_at: one at the hard cap, when the log had
        // held_log pages): the reader began at or before it, and is gone once
        // a checkpoint copies past it. -1: none.
        int blocked_at = -1;
        int held_at = -1;
        int held_log = 0;
        int held_in_vain = 0;  // waits at the cap in vain in a row on this log
        // Whether a restart may wait for readers now, at the hard cap or not.
        bool may_wait(bool hold, int log) const;
    };
    // kStartedOver: a writer of another process began the log again before
    // the restart could (it waited its turn behind that writer).
    enum class Outcome { kRestarted, kReadersStayed, kOtherCheckpoint, kStartedOver };
    static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
    // The restart of a commit that left `pages` in the log: past the inline
    // threshold one with a short wait, at the hard cap one that waits for a
    // checkpoint running and then for the readers (kCheckpointHoldMs in all).
    void restart_inline(sqlite3* db, const char* schema, int pages) LOCKS_EXCLUDED(mu_);
    // What a restart knows of the log it is to start over, read from the
    // shared index and the turn file when it was decided on.
    struct Target {
        std::optional<sqlite::LiveLog> log;
        bool hold = false;  // a wait at the hard cap
        // The restarts in vain every process noted by then, at the cap and short.
        std::optional<sqlite::RestartInVain> seen_cap;
        std::optional<sqlite::RestartInVain> seen_short;
        // Whether a wait (at the cap, or short) may be tried on this log: no
        // restart of it noted such a wait in vain, or the reader that one met
        // is gone (a copy went past where it stopped), or at the cap the log
        // has grown by the cap since.
        bool may_wait(bool at_cap) const;
        // Whether the log of `db` began again since.
        bool started_over(sqlite3* db) const;
        // A wait in vain on this log noted since (at the cap; for a short
        // restart, short ones too): the reader this restart waits for stays.
        std::optional<sqlite::RestartInVain> in_vain_since(sqlite3* db) const;
    };
    static Target read_target(sqlite3* db);
    // Whether a wait at the cap may be tried again after `in_a_row` waits in
    // vain, the last of which stopped its copy at `held_at` with `held_log`
    // pages in the log, now that `copied` of `log` pages are copied.
    static bool may_hold_again(int64_t held_at, int64_t held_log, int64_t in_a_row, int64_t copied, int64_t log);
    // Counts a restart's outcome on a log of `log` pages into the plan, and
    // a wait in vain into the turn file for the other processes; `copied`:
    // where it stopped; `restarts_before`: restarts() when it was decided on.
    void note_outcome(sqlite3* db, const Target& target, Outcome outcome, int log, int copied, uint64_t restarts_before)
        EXCLUSIVE_LOCKS_REQUIRED(mu_);
    void wake();
    void run();
    // One wake-up's work on the thread's connection: a passive checkpoint
    // and, past the thresholds, a restart.
    void checkpoint(sqlite::Connection& conn) LOCKS_EXCLUDED(mu_);
    // A restart checkpoint of `schema` (every attached database when null)
    // on `db` of the log `target` that waits until `deadline` (a
    // monotonic_secs value, moved on by the time it waited for its turn) at
    // most for the readers. `log`, `copied`: the log's pages and those copied
    // into the database by then (-1: kOtherCheckpoint).
    static Outcome restart_log(sqlite3* db, const char* schema, const Target& target, double& deadline, int& log,
                               int& copied);
    // How long one restart attempt looks for the readers (clock::monotonic_secs):
    // from `began`, until `attempt_end`, within `deadline`; moved on by a
    // wait for the write turn.
    struct PollWindow {
        double began;
        double attempt_end;
        double deadline;
        sqlite3* db;
        const Target* target;
        // It stopped as the log began again, or as another process's
        // restart waited for the same readers in vain.
        enum class Stop { kNo, kStartedOver, kInVain } stopped = Stop::kNo;
    };
    // The busy handler of a waiting restart (its PollWindow): looks again
    // until the attempt's end.
    static int poll_until(void* window, int count);
    // A truncating checkpoint that waits for nobody; true when the log was
    // emptied.
    static bool truncate_log(sqlite::Connection& conn);

    const std::filesystem::path path_;
    const Opener open_;
    mutable Mutex mu_;
    std::condition_variable_any cv_;
    bool pending_ GUARDED_BY(mu_) = false;
    bool running_ GUARDED_BY(mu_) = false;
    bool stop_ GUARDED_BY(mu_) = false;
    bool truncate_now_ GUARDED_BY(mu_) = false;  // truncate_when_idle_for_tests
    uint64_t runs_ GUARDED_BY(mu_) = 0;
    std::atomic<uint64_t> restarts_{0};  // changed under mu_
    // When the last commit of a connection it is attached to was made
    // (steady clock, ns since its epoch).
    std::atomic<int64_t> last_commit_ns_{0};
    uint64_t waits_in_vain_ GUARDED_BY(mu_) = 0;
    uint64_t holds_in_vain_ GUARDED_BY(mu_) = 0;
    uint64_t holds_ GUARDED_BY(mu_) = 0;
    uint64_t truncations_ GUARDED_BY(mu_) = 0;
    uint64_t emptied_ GUARDED_BY(mu_) = 0;
    RestartPlan plan_ GUARDED_BY(mu_);
    // The pages of the log last started over: it reads so, wholly copied,
    // until the next commit begins it anew. -1: none.
    int restarted_log_ GUARDED_BY(mu_) = -1;
    LogEmptier emptier_ GUARDED_BY(mu_);
    std::thread thread_ GUARDED_BY(mu_);  // started on the first wake-up
};

}  // namespace qv::store

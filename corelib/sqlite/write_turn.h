// Writers of one database file take turns for its write lock, first come,
// first served, across every connection and process of this system.
//
// SQLite's busy handler polls for the write-ahead log's write lock: a
// writer that happens to ask when it is free wins it, so beside writers
// that never pause a waiter can lose every poll until its busy timeout
// runs out, and one long holder (a replacement, `sleep`) makes every writer
// behind it give up after that timeout. Here a connection that is about to
// ask for the write lock first takes a ticket in a small working file
// beside the database ("<db>-turn") and waits until every earlier ticket
// is done; SQLite's lock is free by then unless a program that does not
// take turns holds it, and SQLite's busy handler then polls for it within
// the busy timeout, as before. The turn is given back when SQLite lets the
// write lock go, or at once when it could not take it.
//
// The turn file holds its header (bytes 0..7), the next ticket (bytes
// 8..15) and, for diagnostics only, who holds each recent ticket (pid and
// WorkLabel). It is a working file (util/working_file.h): made with the
// database's permissions, never used through a link nor when it is anything
// but this system's turn file (then the connection's writes take no turns,
// and wait as SQLite alone makes them), and removed by the last connection
// only while its name still holds that file. One of the previous layout
// (no header) is taken as this system's, its header written in bytes its
// writers never read, so both layouts keep queueing in one file. All else is in
// locks of the open file description (F_OFD_SETLK), which the kernel
// releases when their holder closes the file or dies: a ticket is taken
// under a short exclusive lock on byte 0, and its holder keeps an
// exclusive lock on one byte of its own (kTicketBase + ticket) while it
// waits and while it writes. Its turn comes when no earlier ticket's byte
// is locked; until then it asks for a read lock on such a byte (its
// predecessor's first), which the kernel grants when that holder lets go,
// waking exactly the one waiter behind it. Nothing a dead or killed
// process leaves in the file can stop the others; a removed file costs
// only the order of the writers that still use the old one. Each
// connection opens the file on its own (locks belong to an open file
// description, so the connections of one process queue like processes).
//
// A write transaction holds its read lock (its snapshot) when it asks for
// the write lock. It never waits holding it: a checkpoint ahead in the
// queue may be waiting for that very reader, and the snapshot would be
// stale by the time the turn came. A ticket with writers ahead answers
// SQLITE_BUSY at once; SQLite ends the read and calls the busy handler
// (set_busy_timeout), which waits for the turn with no lock of SQLite's
// held; the transaction then begins again, reading the newest state, and
// takes the lock its turn holds. A turn that comes at once to a read older
// than the last commit makes the same second try. A read that turns into a
// write gets no second try from SQLite: with writers ahead its statement
// fails with SQLITE_BUSY at once, as SQLite alone fails it, and the ticket
// goes back (kFcntlTurnStatementFailed).
//
// Only writes that would wait take turns: the WAL write lock asked for
// while the connection holds a read lock (a write transaction beginning),
// and checkpoints inside a CheckpointTurnScope (which hold no read lock and
// wait for the turn right there); never a connection whose
// busy timeout is 0 (Connection::busy_timeout tells the file through
// kFcntlWaitForTurn), nor one whose thread already holds the turn of the
// same file on another connection (it could never come). Reads never wait.
//
// Some writes of this system hold the write lock without a turn: a
// restart of the log inside a commit, whose committer may not wait for one
// (NoTurnWaitScope), and connections that do not wait. Such a holder marks
// the turn file while it asks for the lock and while it holds it (a shared
// lock on one byte). A write that finds the lock taken while the mark is
// there waits until the mark goes, as it would wait for a turn: that wait
// counts nothing against its busy timeout, so the timeout is spent only
// behind programs that take no turns, and a restart that holds writers
// back at the log's cap cannot make them fail.
//
// The wait keeps a bound (kWriteTurnBound): past it the ticket is given up
// and the lock is asked for once without a turn, as SQLite's busy handler
// would, so a stopped holder cannot hang every writer. A wait longer than
// kWriteTurnLogAfter logs a warning naming the holder it waited behind.
//
// Nothing may wait for the turn while holding a lock of this process that
// a writer takes under the write lock: that writer could then never let
// the turn go, and the waiter would give up only at the bound.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/util/database_files.h"

namespace qv::sqlite {

// What the turn file's name adds to the database's.
inline constexpr std::string_view kTurnFileSuffix = files::kTurnSuffix;
// File-control op (sqlite3_file_control on "main") by which a connection
// tells its database file whether its writes wait their turn: `arg` points
// to an int, non-zero for yes. Files of other VFSes answer SQLITE_NOTFOUND.
inline constexpr int kFcntlWaitForTurn = 0x71760001;
// File-control op by which a connection tells its database file that a
// statement failed with SQLITE_BUSY: a turn kept for a second try that will
// not come is given back. `arg` unused.
inline constexpr int kFcntlTurnStatementFailed = 0x71760002;
// The longest a write waits for its turn: far above the longest a
// replacement holds the write lock for (a restore of 200k edges holds it
// about half a minute).
inline constexpr std::chrono::seconds kWriteTurnBound{600};
// A wait longer than this logs what it waited for.
inline constexpr std::chrono::milliseconds kWriteTurnLogAfter{1000};
// The warning of such a wait; its fields: waited_ms, holder_pid, holder
// (the holder's WorkLabel), database.
inline constexpr std::string_view kMsgTurnWaited = "write waited for its turn";
// Step (util/test_steps.h) reached, on the waiting thread, when a write
// finds writers ahead of it and starts to wait.
inline constexpr std::string_view kStepTurnWait = "write turn wait";
// Step reached, on the waiting thread, when a write finds the lock held by
// a writer of this system that took no turn and starts to wait for it.
inline constexpr std::string_view kStepTurnlessWait = "write waits for a holder without a turn";

// For its scope, the calling thread's checkpoints that take the write lock
// (RESTART, TRUNCATE) on a connection that waits take their turn like a
// write. For a thread that holds no lock a writer takes under the write
// lock (a commit's hook runs under whatever its committer holds: a
// NoTurnWaitScope there keeps the checkpoint from waiting).
class CheckpointTurnScope {
public:
    CheckpointTurnScope();
    ~CheckpointTurnScope();
    CheckpointTurnScope(const CheckpointTurnScope&) = delete;
    CheckpointTurnScope& operator=(const CheckpointTurnScope&) = delete;
};

// Sets `db`'s busy timeout to `ms` (0 or less: none) with this module's
// busy handler: SQLite's own waits (1, 2, 5, 10 ... 100 ms, in all at most
// `ms`), except that a transaction whose turn came with a stale snapshot
// begins again at once, and such a second try counts no wait.
void set_busy_timeout(sqlite3* db, int ms);

// When the calling thread's last turn came (clock::monotonic_secs); 0
// before its first. Lets a wait that began before the turn start its own
// clock when it came.
double write_turn_granted_at();

// For its scope, the calling thread holds a lock of this process that a
// writer takes under the write lock (the state witness's chain lock, held
// across a commit): nothing it asks for waits its turn, a checkpoint inside
// a CheckpointTurnScope included (it polls for the lock as SQLite alone).
class NoTurnWaitScope {
public:
    NoTurnWaitScope();
    ~NoTurnWaitScope();
    NoTurnWaitScope(const NoTurnWaitScope&) = delete;
    NoTurnWaitScope& operator=(const NoTurnWaitScope&) = delete;
};

// The write turn of one open database file of the VFS (wal_batch_vfs.h),
// used by one connection (one thread at a time).
class WriteTurn {
public:
    // `db_name`: SQLite's full name of the database file.
    explicit WriteTurn(std::string db_name);
    // Gives a turn still held back and closes the turn file.
    ~WriteTurn();
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;

    // The real xShmLock of the file.
    using ShmLock = int (*)(sqlite3_file*, int offset, int n, int flags);
    // The file's xShmLock: `real` on `file`, with the turn taken before the
    // write lock when the call is one that waits (above) and given back when
    // the write lock goes or could not be taken. Past the bound:
    // SQLITE_BUSY, and the next asks of the same attempt go without a turn.
    int shm_lock(ShmLock real, sqlite3_file* file, int offset, int n, int flags);
    // Answers kFcntlWaitForTurn and kFcntlTurnStatementFailed; false for
    // any other op.
    bool file_control(int op, void* arg);
    // The shared index's first region, once mapped: its header tells
    // whether a snapshot is still the newest.
    void note_index(volatile void* region0) { index_ = region0; }
    // The last connection to the database closed it and removed its log
    // and index: the turn file goes with them (nobody has it open), when
    // its name still holds this system's turn file.
    void remove_file();
    // Run by the busy handler after shm_lock answered busy for a ticket
    // that has writers ahead (the transaction's read has ended since):
    // waits for the turn, up to the bound, with no lock of SQLite's held.
    void wait_pending();
    // Run by the busy handler after the write lock was refused: when a
    // writer of this system that took no turn holds it or asks for it (its
    // mark), waits until it is gone, up to the bound, and answers true (the
    // lock is worth asking for again, and the wait counts no busy time).
    bool wait_turnless_holder();

    // Who holds a ticket, as its holder wrote it in the turn file.
    struct Holder {
        int32_t pid = 0;
        std::string label;
    };

private:
    enum class Taken { kHeld, kNone, kTimedOut };
    // shm_lock but for noting a refused write lock for the busy handler.
    int lock(ShmLock real, sqlite3_file* file, int offset, int n, int flags);
    bool waits_here() const;
    // Whether the index's header moved since this connection's read lock.
    bool snapshot_stale() const;
    // Takes a ticket (the bound's clock starts).
    Taken take_ticket();
    // The byte of an earlier ticket still locked: -1 none, -2 unknown.
    off_t blocker() const;
    // Waits until no earlier ticket is held, or the bound.
    Taken wait_turn();
    // take_ticket, then wait_turn; the ticket given back unless held.
    Taken acquire();
    // The turn came: noted as held by this thread, and a long wait logged.
    void granted();
    // The write lock for a read that may have begun before the last commit.
    int lock_fresh(ShmLock real, sqlite3_file* file, int offset, int n, int flags);
    void release();
    bool open_file();
    // Sets or clears this connection's mark as a writer without a turn.
    bool mark_turnless();
    void unmark_turnless();
    // Writes who holds the write lock without a turn, for a long wait's log.
    void record_turnless_holder();

    const std::string db_name_;
    const std::string turn_name_;
    int fd_ = -1;
    bool open_failed_ = false;
    bool waits_ = false;                                // kFcntlWaitForTurn
    bool gave_up_ = false;                              // the bound passed in the current statement
    unsigned read_slots_ = 0;                           // WAL read locks held shared, by slot
    int64_t ticket_ = -1;                               // taken: -1 none
    bool pending_ = false;                              // taken, writers ahead: the busy handler waits
    bool holds_ = false;                                // the turn came
    bool waited_ = false;                               // the current ticket met writers ahead
    bool kept_ = false;                                 // the turn came, for a second try that reads afresh
    bool marked_ = false;                               // asks for or holds the write lock without a turn
    bool turnless_holds_ = false;                       // holds it so (noted as this thread's)
    std::chrono::steady_clock::time_point start_{};     // of the current ticket
    std::chrono::steady_clock::time_point deadline_{};  // its bound
    std::optional<Holder> holder_;                      // whom a long wait is behind
    volatile void* index_ = nullptr;
    unsigned char read_header_[48] = {};  // the index header at the read lock
};

// Test seams, process-wide: the bound and the log threshold of every wait
// from now on (a negative value restores the constant).
void set_write_turn_bound_for_tests(std::chrono::milliseconds bound);
void set_write_turn_log_after_for_tests(std::chrono::milliseconds after);
// How many tickets of the database at `db` are waiting or holding the turn
// now (locked ticket bytes of its turn file); 0 without one.
size_t write_turn_queue_for_tests(const std::filesystem::path& db);

}  // namespace qv::sqlite

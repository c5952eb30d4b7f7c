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
// WorkLabel; a ticket whose record would write over that of one still held
// is skipped, so a stopped holder stays named however many writers come and
// go). It is a working file (util/working_file.h): made with the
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
// lock on one byte), and once it holds the lock writes who it is. A write
// that finds the lock taken while the mark is there waits until the mark
// goes, as it would wait for a turn: a blocking request for an exclusive
// lock on that byte, which the kernel grants when the last mark goes. That
// wait counts nothing against its busy timeout, so the timeout is spent
// only behind programs that take no turns, and a restart that holds
// writers back at the log's cap cannot make them fail.
//
// One ask for the write lock is one wait, from the first time the lock
// could not be had until it is or the call gives up, whatever it waits
// behind: turns, holders without a turn, another program's lock (polled
// for as SQLite does, within the busy timeout), and the second tries and
// new tickets between them. The wait keeps one bound (kWriteTurnBound) for
// all of it, never started afresh: past it the ticket is given up, the lock
// is asked for once more without a turn, and the call fails with
// SQLITE_BUSY, so a stopped holder cannot hang every writer. Every wait
// sleeps until the kernel wakes it (a lock granted, or the bound's timer),
// never polling, but behind programs that take no turns. A wait that
// failed, ran out its bound, or lasted longer than kWriteTurnLogAfter, logs
// a warning naming
// the holder it waited behind: the pid and WorkLabel its record gives, or
// for another program the pid the kernel lists as holding SQLite's lock
// and that program's name.
//
// A call that asked for the lock through sqlite3 itself, with a busy
// handler other than this module's, tells the file when it ended without
// the lock (kFcntlTurnStatementFailed); otherwise its next ask would find
// the old wait's bound spent.
//
// Another thread may end a thread's waits ahead of their bound
// (wait_cut.h): a store's side writer at an orderly end of the process.
//
// Nothing may wait for the turn while holding a lock of this process that
// a writer takes under the write lock: that writer could then never let
// the turn go, and the waiter would give up only at the bound.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// statement (or a checkpoint) failed with SQLITE_BUSY: a turn kept for a
// second try that will not come is given back, and the wait for the write
// lock ends (logged when it had to sleep). `arg` unused.
inline constexpr int kFcntlTurnStatementFailed = 0x71760002;
// The log as the shared index tells it now, whoever wrote it last.
struct LiveLog {
    // The log's salts: they change each time the log starts over.
    uint64_t salts = 0;
    // Its frames, and those of them copied back into the database.
    uint32_t frames = 0;
    uint32_t copied = 0;
};
// Reads it through `db`'s "main" file: nullopt for a file of another VFS,
// one whose index is not mapped yet, or while a writer is halfway through
// publishing the header (its two copies differ).
std::optional<LiveLog> live_log(sqlite3* db);
// A restart of the log that waited for its readers in vain, as noted beside
// the database (in the turn file) for every process of this system that
// writes it: the log it was of (its salts), where its copy stopped (the
// place of the reader it waited for, which stays until a copy goes past it),
// and the log's frames then.
struct RestartInVain {
    uint64_t salts = 0;
    uint32_t copied = 0;
    uint32_t frames = 0;
    // Such waits of the same kind on this log in a row, this one included.
    uint32_t in_a_row = 1;
    bool operator==(const RestartInVain&) const = default;
};
// Notes such a wait through `db`'s "main" file: one at the log's size cap
// (`at_cap`) or a short one, each kept apart. No-op without a turn file.
void note_restart_in_vain(sqlite3* db, bool at_cap, const RestartInVain& wait);
// The last noted of that kind; nullopt when none, without a turn file, or
// when what its place holds is no whole note.
std::optional<RestartInVain> restart_in_vain(sqlite3* db, bool at_cap);
// The longest a write waits for the write lock, in all: far above the
// longest a replacement holds it for (a restore of 200k edges holds it
// about half a minute).
inline constexpr std::chrono::seconds kWriteTurnBound{600};
// A wait longer than this logs what it waited for; so does one that failed.
inline constexpr std::chrono::milliseconds kWriteTurnLogAfter{1000};
// The warning of such a wait; its fields: waited_ms, holder_pid, holder
// (the holder's WorkLabel, or another program's name), database.
inline constexpr std::string_view kMsgTurnWaited = "write waited for its turn";
// Step (util/test_steps.h) reached, on the waiting thread, when a write
// finds writers ahead of it and starts to wait.
inline constexpr std::string_view kStepTurnWait = "write turn wait";
// Step reached, on the waiting thread, when a write finds the lock held by
// a writer of this system that took no turn and starts to wait for it.
inline constexpr std::string_view kStepTurnlessWait = "write waits for a holder without a turn";
// Step reached, on the waiting thread, when a read or write beginning finds
// the index's header half published by a holder that does not go on, and
// starts to wait for it.
inline constexpr std::string_view kStepPublishingWait = "read waits for a half published header";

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
// busy handler: a write lock refused waits as WriteTurn says (for a turn,
// for a holder without one, within one bound), and only behind a program
// that takes no turns, and for locks other than the write lock, SQLite's
// own waits (1, 2, 5, 10 ... 100 ms, in all at most `ms`). A transaction
// whose turn came with a stale snapshot begins again at once.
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
    // Answers kFcntlWaitForTurn, kFcntlTurnStatementFailed and the ops of
    // live_log and of the notes of restarts in vain; false for any other op.
    bool file_control(int op, void* arg);
    // Whether the index's two header copies differ: a publication is under
    // way (false before the index is mapped).
    bool publishing() const;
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
    // Run by the busy handler after the write lock was refused, within the
    // wait's bound: when a writer of this system that took no turn holds it
    // or asks for it (its mark), waits until it is gone (counting nothing
    // against `busy_timeout`); otherwise sleeps SQLite's next wait, at most
    // `busy_timeout` in all the wait's sleeps. True when the lock is worth
    // asking for again; false when the bound or the busy timeout is spent
    // (the wait has ended and been logged: the call fails).
    bool wait_refused(std::chrono::milliseconds busy_timeout);
    // Run by the busy handler after a read beginning found the index's
    // header half published by a holder of the write lock that did not go on
    // (stopped in the middle): waits until it has published or let the lock
    // go, within the wait's bound. True when the read is worth beginning
    // again; false past the bound (the wait has ended and been logged).
    bool wait_publishing();

    // Who holds a ticket, as its holder wrote it in the turn file.
    struct Holder {
        int32_t pid = 0;
        std::string label;
    };

private:
    // kBusy: the registry was held and the caller would not wait.
    enum class Taken { kHeld, kNone, kTimedOut, kBusy };
    // The wait of one ask for the write lock (see above).
    struct Wait {
        bool active = false;
        bool slept = false;  // it blocked at least once
        std::chrono::steady_clock::time_point start{};
        std::chrono::steady_clock::time_point deadline{};  // its one bound
        // What SQLite's own waits behind another program have slept.
        std::chrono::milliseconds busy_spent{0};
        int busy_sleeps = 0;
        // Whom it waits behind now, and who that is once read.
        // kRegistry: the lock under which tickets are taken; kPublishing: a
        // writer that left the index's header half published.
        enum class Behind { kNobody, kTurn, kTurnless, kProgram, kRegistry, kPublishing } behind = Behind::kNobody;
        std::optional<Holder> holder;
    };
    // Starts the wait's clock, unless a wait is under way.
    void begin_wait();
    // The write lock was had (`failed` false) or the call gives up: a wait
    // that slept is logged when it failed or was long.
    void end_wait(bool failed);
    // A blocking wait of the current one returned.
    void woke();
    // shm_lock but for noting a refused write lock for the busy handler.
    int lock(ShmLock real, sqlite3_file* file, int offset, int n, int flags);
    bool waits_here() const;
    // Whether the index's header moved since this connection's read lock.
    bool snapshot_stale() const;
    // The log as the index tells it now (live_log).
    std::optional<LiveLog> read_live_log() const;
    // Takes a ticket (the wait's clock starts, unless it runs already);
    // unless `wait`, kBusy while the registry is held.
    Taken take_ticket(bool wait = true);
    // The byte of an earlier ticket still locked: -1 none, -2 unknown.
    off_t blocker() const;
    // Waits until no earlier ticket is held, or the bound.
    Taken wait_turn();
    // take_ticket, then wait_turn; the ticket given back unless held.
    Taken acquire();
    // The turn came: noted as held by this thread.
    void granted();
    // Who holds the earliest ticket before this one: its record, or the
    // program that locked its byte; nullopt when nobody does.
    std::optional<Holder> turn_holder() const;
    // Keeps `who` as whom the wait waits behind, unless it names nobody and
    // somebody was named already.
    void note_holder(std::optional<Holder> who);
    // A refused write lock of a read beginning: whether its holder left the
    // header half published and did not finish it while SQLite looked again.
    bool stopped_publishing();
    // Who holds SQLite's write lock: the process the kernel lists, named by
    // its record in the turn file when it has one.
    Holder write_lock_holder() const;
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
    int shm_fd_ = -1;  // SQLite's index file, to wait for its write lock's byte
    bool open_failed_ = false;
    int publishing_refusals_ = 0;  // since this connection's last read lock
    bool waits_ = false;           // kFcntlWaitForTurn
    bool gave_up_ = false;         // no more turns in the current wait
    unsigned read_slots_ = 0;      // WAL read locks held shared, by slot
    int64_t ticket_ = -1;          // taken: -1 none
    bool pending_ = false;         // taken, writers ahead: the busy handler waits
    bool holds_ = false;           // the turn came
    bool waited_ = false;          // the current ticket met writers ahead
    bool kept_ = false;            // the turn came, for a second try that reads afresh
    bool marked_ = false;          // asks for or holds the write lock without a turn
    bool turnless_holds_ = false;  // holds it so (noted as this thread's)
    Wait wait_;
    volatile void* index_ = nullptr;
    unsigned char read_header_[48] = {};  // the index header at the read lock
};

// The bound of a write's whole wait, and the wait past which it is logged,
// as they stand now (the constants, or what the test seams set).
std::chrono::milliseconds write_turn_bound();
std::chrono::milliseconds write_turn_log_after();

// Logs the warning of a wait for the write lock of the database `db`
// (kMsgTurnWaited), `waited` long, behind `holder`.
void log_turn_wait(const std::string& db, std::chrono::milliseconds waited, const WriteTurn::Holder& holder);

// Test seams, process-wide: the bound and the log threshold of every wait
// from now on (a negative value restores the constant).
void set_write_turn_bound_for_tests(std::chrono::milliseconds bound);
void set_write_turn_log_after_for_tests(std::chrono::milliseconds after);
// How many times the calling thread's waits for the write lock have woken
// so far: a blocking lock request granted or ended by the bound's timer, a
// sleep of the busy timeout. A waiter that polled would count each look.
uint64_t write_wait_wakeups_for_tests();
// How many tickets of the database at `db` are waiting or holding the turn
// now (locked ticket bytes of its turn file); 0 without one.
size_t write_turn_queue_for_tests(const std::filesystem::path& db);

}  // namespace qv::sqlite

#include "corelib/sqlite/write_turn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corelib/sqlite/wait_cut.h"
#include "corelib/util/clock.h"
#include "corelib/util/log.h"
#include "corelib/util/mutex.h"
#include "corelib/util/test_steps.h"
#include "corelib/util/waited_before.h"
#include "corelib/util/work_label.h"
#include "corelib/util/working_file.h"

namespace qv::sqlite {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kLogTarget = "quorvel_core::sqlite";

// The turn file. Bytes 0..7: its header (files::kTurnMagic), which tells
// it from any other file under its name. Byte 0: the lock under which
// tickets are taken. Byte 1: the mark of writers without a turn (shared
// locks). Bytes 8..15: the next ticket, little-endian. From kNotesAt: the
// last restart of the log that waited for its readers in vain, a short wait
// and then one at the log's size cap. From kRecordsAt: who holds each of
// the last kRecords tickets, then who last held the write lock without a
// turn. From kTicketBase: one byte per ticket, never written, only locked.
constexpr off_t kRegistryByte = 0;
constexpr off_t kTurnlessByte = 1;
constexpr off_t kCounterAt = 8;
constexpr off_t kNotesAt = 16;
constexpr off_t kRecordsAt = 64;
constexpr int64_t kRecords = 64;
constexpr off_t kTicketBase = off_t{1} << 32;
// A counter read past this is no ticket this system wrote: it starts over.
constexpr int64_t kMaxTicket = int64_t{1} << 48;
// Tickets tried when the counter names one still held (a counter written
// back over, a file truncated): the next ones are free.
constexpr int kTicketTries = 64;
// SQLite's WAL locks: the write lock's slot, and the read locks' slots.
constexpr int kWriteSlot = 0;
constexpr int kFirstReadSlot = 3;
constexpr int kReadSlots = 5;

struct Record {
    uint64_t ticket;
    int32_t pid;
    char label[52];
};
static_assert(sizeof(Record) == 64);
constexpr off_t kTurnlessRecordAt = kRecordsAt + kRecords * static_cast<off_t>(sizeof(Record));
static_assert(kTurnlessRecordAt + static_cast<off_t>(sizeof(Record)) <= kTicketBase);
// The ticket field of that record.
constexpr uint64_t kTurnlessTicket = ~uint64_t{0};
// A note of a restart in vain, as written (native byte order: it is read
// only by processes of this machine, which share the turn file's locks);
// `check` tells a note whole from one half written or written over.
struct Note {
    uint64_t salts;
    uint32_t copied;
    uint32_t frames;
    uint32_t in_a_row;
    uint32_t check;
};
static_assert(sizeof(Note) == 24);
static_assert(kNotesAt + 2 * static_cast<off_t>(sizeof(Note)) <= kRecordsAt);
constexpr uint32_t kNoteCheck = 0x716e7601;
uint32_t note_check(const Note& n) {
    return static_cast<uint32_t>(n.salts) ^ static_cast<uint32_t>(n.salts >> 32) ^ (n.copied * 3) ^ (n.frames * 5) ^
           (n.in_a_row * 7) ^ kNoteCheck;
}
off_t note_at(bool at_cap) { return kNotesAt + (at_cap ? static_cast<off_t>(sizeof(Note)) : 0); }
// File-control op (note_restart_in_vain, restart_in_vain): `arg` points to
// a NoteAsk.
constexpr int kFcntlRestartNote = 0x71760004;
struct NoteAsk {
    bool write;
    bool at_cap;
    std::optional<RestartInVain> note;
};
// How long a writer without a turn waits to mark the turn file while a
// waiter holds the mark's byte for the instant the kernel granted it; past
// that it goes unmarked, as if the file were missing.
constexpr auto kMarkWait = std::chrono::milliseconds(100);
// The byte of SQLite's shared-index file ("-shm") that its unix VFS locks
// for the write lock (its first lock byte, 120, plus slot 0).
constexpr off_t kShmWriteLockByte = 120;
// Refusals of the write lock, to a read beginning that found the index's
// header half published, before its holder is waited for.
constexpr int kPublishingLooks = 10;
// Lines of /proc/locks read at most when looking for the holder of that lock.
constexpr int kMaxLockLines = 1 << 16;

std::atomic<int64_t> g_bound_ms{std::chrono::duration_cast<milliseconds>(kWriteTurnBound).count()};
std::atomic<int64_t> g_log_after_ms{kWriteTurnLogAfter.count()};

thread_local int t_checkpoint_turns = 0;
thread_local int t_no_turn_waits = 0;
thread_local double t_granted_at = 0;
thread_local uint64_t t_wakeups = 0;
// A turn was kept for a second try: the busy handler that runs next on this
// thread begins it at once. And the calls of the busy handler so far in
// the current statement that were the write lock's (they count no busy
// time of the locks other than the write lock).
thread_local bool t_retry_now = false;
thread_local int t_free_tries = 0;
// A turn whose ticket has writers ahead, for the busy handler that runs next
// on this thread to wait for.
thread_local WriteTurn* t_pending_turn = nullptr;
// The turn of the file whose write lock was refused by the last lock this
// thread asked for, for the busy handler that runs next to wait in.
thread_local WriteTurn* t_refused_turn = nullptr;
// The turn of the file whose index header a writer left half published,
// holding the write lock, for the busy handler that runs next to wait in.
thread_local WriteTurn* t_publishing_turn = nullptr;

// The turns of open files: the busy handler waits only for a live one.
struct LiveTurns {
    Mutex mu;
    std::vector<const WriteTurn*> turns GUARDED_BY(mu);
};
LiveTurns& live_turns() {
    static auto* l = new LiveTurns();  // never destroyed: connections may close during exit
    return *l;
}
bool is_live(const WriteTurn* turn) {
    LiveTurns& l = live_turns();
    MutexLock lock(l.mu);
    return std::find(l.turns.begin(), l.turns.end(), turn) != l.turns.end();
}

// Size of the shared index's header (SQLite's WalIndexHdr), which the
// index holds twice; in it, the log's frames (mxFrame) and its salts. After
// the two copies, the count of frames copied back (nBackfill).
constexpr size_t kIndexHeader = 48;
constexpr size_t kHeaderFrames = 16;
constexpr size_t kHeaderSalts = 32;
constexpr size_t kIndexCopied = 2 * kIndexHeader;
// File-control op (live_log) by which a connection reads the log from the
// index: `arg` points to a std::optional<LiveLog>.
constexpr int kFcntlLiveLog = 0x71760003;

// SQLite's default busy handler: its waits in ms, and the waits before each.
constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
constexpr int kNDelays = static_cast<int>(std::size(kDelays));

int busy_handler(void* arg, int count) {
    if (count == 0) t_free_tries = 0;
    const int timeout = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    WriteTurn* const pending = std::exchange(t_pending_turn, nullptr);
    WriteTurn* const refused = std::exchange(t_refused_turn, nullptr);
    if (pending != nullptr && is_live(pending)) {
        pending->wait_pending();
        ++t_free_tries;
        return 1;
    }
    if (std::exchange(t_retry_now, false)) {
        ++t_free_tries;
        return 1;
    }
    WriteTurn* const publishing = std::exchange(t_publishing_turn, nullptr);
    if (publishing != nullptr && is_live(publishing)) {
        ++t_free_tries;
        return publishing->wait_publishing() ? 1 : 0;
    }
    if (refused != nullptr && is_live(refused)) {
        ++t_free_tries;
        return refused->wait_refused(milliseconds(timeout)) ? 1 : 0;
    }
    // A lock other than the write lock, or a file without turns.
    const int n = std::max(0, count - t_free_tries);
    int delay = 0, prior = 0;
    if (n < kNDelays) {
        delay = kDelays[n];
        prior = kTotals[n];
    } else {
        delay = kDelays[kNDelays - 1];
        prior = kTotals[kNDelays - 1] + delay * (n - (kNDelays - 1));
    }
    if (prior + delay > timeout) {
        delay = timeout - prior;
        if (delay <= 0) return 0;
    }
    sqlite3_sleep(delay);
    return 1;
}

// The (database, thread) pairs holding a turn in this process: a thread
// that asks again for a file it holds the turn of must not queue behind
// itself.
struct Holders {
    Mutex mu;
    std::vector<std::pair<std::string, std::thread::id>> held GUARDED_BY(mu);
};
Holders& holders() {
    static auto* h = new Holders();  // never destroyed: connections may close during exit
    return *h;
}

bool held_by_this_thread(const std::string& db) {
    Holders& h = holders();
    MutexLock lock(h.mu);
    const auto self = std::this_thread::get_id();
    return std::any_of(h.held.begin(), h.held.end(), [&](const auto& e) { return e.second == self && e.first == db; });
}

void note_held(const std::string& db, bool held) {
    Holders& h = holders();
    MutexLock lock(h.mu);
    const auto self = std::this_thread::get_id();
    if (held) {
        h.held.emplace_back(db, self);
        return;
    }
    // Given back on the thread that took it (a connection's write runs on
    // one thread); else the entry of another thread for the same file.
    auto it =
        std::find_if(h.held.begin(), h.held.end(), [&](const auto& e) { return e.second == self && e.first == db; });
    if (it == h.held.end()) {
        it = std::find_if(h.held.begin(), h.held.end(), [&](const auto& e) { return e.first == db; });
    }
    if (it != h.held.end()) h.held.erase(it);
}

// An OFD lock of `type` on [start, start + len); 0 or errno.
int set_lock(int fd, short type, off_t start, off_t len, bool wait) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = len;
    int rc = 0;
    do {
        rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? errno : 0;
}

bool refused(int err) { return err == EAGAIN || err == EACCES; }

// The start of a write lock another description holds in [start, start +
// len): -1 when none, -2 when the file cannot be asked. `pid`, when given:
// the process that holds it by a lock of its own (a program's fcntl lock),
// -1 for a lock of an open file description (as this system's are).
off_t write_locked(int fd, off_t start, off_t len, short as = F_RDLCK, pid_t* pid = nullptr) {
    if (len <= 0) return -1;
    struct flock l {};
    l.l_type = as;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = len;
    if (::fcntl(fd, F_OFD_GETLK, &l) < 0) return -2;
    if (pid != nullptr) *pid = l.l_pid;
    return l.l_type == F_UNLCK ? -1 : l.l_start;
}

// A blocking lock request made on a thread of its own, so that its caller
// can stop waiting: F_OFD_SETLKW has no timeout. The request uses a
// duplicate of the caller's descriptor (the same open file description,
// so the lock is the caller's). A request its caller gave up on ends when
// the kernel grants it (the holder let go or died) and lets go at once.
class LockRequest {
public:
    // Null when no thread or descriptor could be had.
    static std::shared_ptr<LockRequest> start(int fd, short type, off_t at, bool keep) {
        const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) return nullptr;
        auto r = std::shared_ptr<LockRequest>(new LockRequest(dup, type, at, keep));
        try {
            std::thread([r] { r->run(); }).detach();
        } catch (...) {
            ::close(dup);
            return nullptr;
        }
        return r;
    }

    // True once the request ended by `until`, or the thread's cut
    // (wait_cut.h), when earlier (granted, or failed: error()).
    bool wait_until(Clock::time_point until) {
        const WakeOnCut wake([this](Clock::time_point) {
            std::lock_guard lock(mu_);
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        while (!done_) {
            const Clock::time_point end = cut_deadline(until);
            if (Clock::now() >= end) return false;
            cv_.wait_until(lock, end);
        }
        return true;
    }
    int error() {
        std::lock_guard lock(mu_);
        return err_;
    }
    // The caller stops waiting: a lock granted from now on is let go at
    // once. True when it was granted already and is kept (the caller then
    // lets go of it).
    bool abandon() {
        std::lock_guard lock(mu_);
        abandoned_ = true;
        return done_ && err_ == 0 && keep_;
    }

private:
    LockRequest(int fd, short type, off_t at, bool keep) : fd_(fd), type_(type), at_(at), keep_(keep) {}

    void run() {
        const int err = set_lock(fd_, type_, at_, 1, true);
        {
            std::lock_guard lock(mu_);
            if (err == 0 && (!keep_ || abandoned_)) (void)set_lock(fd_, F_UNLCK, at_, 1, false);
            err_ = err;
            done_ = true;
        }
        cv_.notify_all();
        ::close(fd_);
    }

    const int fd_;
    const short type_;
    const off_t at_;
    const bool keep_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool abandoned_ = false;
    int err_ = 0;
};

enum class Got { kGranted, kTimedOut, kFailed };

// The signal that ends a blocking lock request of the calling thread at its
// time limit (a handler that does nothing, without SA_RESTART, so the
// request returns EINTR); 0 when the process has its own use for it.
int limit_signal() {
    static const int signal = [] {
        const int s = SIGRTMIN + 7;
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) != 0) return 0;
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return 0;
        struct sigaction mine {};
        mine.sa_handler = [](int) {};
        sigemptyset(&mine.sa_mask);
        return ::sigaction(s, &mine, nullptr) == 0 ? s : 0;
    }();
    return signal;
}

// One blocking lock request of `type` on byte `at`, waited for in the
// calling thread (the kernel wakes it when the lock is granted) under a
// timer that interrupts the request at the time limit (or the thread's cut,
// wait_cut.h, when earlier: a cut re-arms the timer) and every kLimitRepeat
// after (a signal that came before the request began is sent again). Where the thread cannot take that signal, the request runs on a
// thread of its own (LockRequest). Unless `keep`, a granted lock is let go
// at once (a wait for a byte to be free).
class Waiter {
public:
    Waiter(int fd, short type, off_t at, bool keep) : fd_(fd), type_(type), at_(at), keep_(keep) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    // Gives up a request still running on a thread of its own.
    ~Waiter() {
        if (request_ && request_->abandon()) (void)set_lock(fd_, F_UNLCK, at_, 1, false);
    }

    // Waits until the lock is granted or `until` passes; may be called again
    // after kTimedOut with a later limit.
    Got wait_until(Clock::time_point until) {
        if (!request_) {
            const Got in_thread = wait_here(until);
            if (in_thread != Got::kFailed || !fallback_) return in_thread;
            request_ = LockRequest::start(fd_, type_, at_, keep_);
            if (!request_) return Got::kFailed;
        }
        if (!request_->wait_until(until)) return Got::kTimedOut;
        const int err = request_->error();
        request_.reset();
        return err == 0 ? Got::kGranted : Got::kFailed;
    }

private:
    static constexpr auto kLimitRepeat = std::chrono::milliseconds(20);

    // kFailed with fallback_ set when the thread cannot wait here.
    Got wait_here(Clock::time_point until) {
        const int signal = limit_signal();
        sigset_t blocked;
        if (signal == 0 || ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, signal)) {
            fallback_ = true;
            return Got::kFailed;
        }
        struct sigevent event {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = signal;
        event._sigev_un._tid = static_cast<pid_t>(::gettid());
        timer_t timer;
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
            fallback_ = true;
            return Got::kFailed;
        }
        const Got got = wait_armed(timer, until);
        ::timer_delete(timer);
        if (got == Got::kGranted && !keep_) (void)set_lock(fd_, F_UNLCK, at_, 1, false);
        return got;
    }

    // The request under `timer`, set to fire at `until` or the cut.
    Got wait_armed(timer_t timer, Clock::time_point until) {
        std::atomic<bool> unarmed{false};
        const WakeOnCut wake([&](Clock::time_point cut) {
            const auto left = std::max(std::min(until, cut) - Clock::now(), Clock::duration(1));
            struct itimerspec spec {};
            const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            spec.it_value.tv_sec = static_cast<time_t>(left_ns / 1'000'000'000);
            spec.it_value.tv_nsec = static_cast<long>(left_ns % 1'000'000'000);
            spec.it_interval.tv_nsec = static_cast<long>(std::chrono::nanoseconds(kLimitRepeat).count());
            if (::timer_settime(timer, 0, &spec, nullptr) != 0) unarmed = true;
        });
        if (unarmed) {
            fallback_ = true;
            return Got::kFailed;
        }
        struct flock l {};
        l.l_type = type_;
        l.l_whence = SEEK_SET;
        l.l_start = at_;
        l.l_len = 1;
        while (true) {
            if (::fcntl(fd_, F_OFD_SETLKW, &l) == 0) return Got::kGranted;
            if (errno != EINTR) return Got::kFailed;
            if (Clock::now() >= cut_deadline(until)) return Got::kTimedOut;
        }
    }

    const int fd_;
    const short type_;
    const off_t at_;
    const bool keep_;
    bool fallback_ = false;
    std::shared_ptr<LockRequest> request_;
};

// Takes a lock of `type` on byte `at`, waiting until `deadline` at most.
Got lock_byte(int fd, short type, off_t at, Clock::time_point deadline) {
    const int err = set_lock(fd, type, at, 1, false);
    if (err == 0) return Got::kGranted;
    if (!refused(err)) return Got::kFailed;
    Waiter waiter(fd, type, at, true);
    return waiter.wait_until(deadline);
}

using Holder = WriteTurn::Holder;

// The record at `at`, when it is `ticket`'s.
std::optional<Holder> read_record(int fd, off_t at, uint64_t ticket) {
    Record r{};
    if (::pread(fd, &r, sizeof r, at) != static_cast<ssize_t>(sizeof r)) return std::nullopt;
    if (r.ticket != ticket) return std::nullopt;
    r.label[sizeof r.label - 1] = '\0';
    return Holder{r.pid, std::string(r.label)};
}

off_t record_at(int64_t ticket) {
    return kRecordsAt + static_cast<off_t>(ticket % kRecords) * static_cast<off_t>(sizeof(Record));
}

std::optional<Holder> read_holder(int fd, int64_t ticket) {
    return read_record(fd, record_at(ticket), static_cast<uint64_t>(ticket));
}

// Whether `ticket`'s record would write over that of an earlier ticket still
// waiting or holding the turn: behind a holder that was stopped, tickets
// come and go past it, and its record must stay for whoever logs its wait.
bool record_in_use(int fd, int64_t ticket) {
    Record r{};
    if (::pread(fd, &r, sizeof r, record_at(ticket)) != static_cast<ssize_t>(sizeof r)) return false;
    // A slot never written holds no ticket of its own.
    if (r.pid == 0 || r.ticket >= static_cast<uint64_t>(ticket) ||
        r.ticket % kRecords != static_cast<uint64_t>(ticket % kRecords)) {
        return false;
    }
    return write_locked(fd, kTicketBase + static_cast<off_t>(r.ticket), 1) >= 0;
}

// The calling process's record of itself, for `ticket`.
Record own_record(uint64_t ticket) {
    Record r{};
    r.ticket = ticket;
    r.pid = static_cast<int32_t>(::getpid());
    const std::string_view label = WorkLabel::current();
    if (!label.empty()) std::memcpy(r.label, label.data(), std::min(label.size(), sizeof r.label - 1));
    return r;
}

// Whether another description holds any lock on `at`.
bool any_lock(int fd, off_t at) { return write_locked(fd, at, 1, F_WRLCK) >= 0; }

// The earliest ticket before `ticket` whose byte is locked: the holder of
// the turn, or the first waiter when the holder has just let go. `pid`: as
// write_locked gives it for that byte.
std::optional<int64_t> earliest_locked(int fd, int64_t ticket, pid_t* pid = nullptr) {
    std::optional<int64_t> found;
    off_t end = kTicketBase + ticket;
    pid_t by = -1;
    for (off_t at; (at = write_locked(fd, kTicketBase, end - kTicketBase, F_RDLCK, &by)) >= 0; end = at) {
        found = at - kTicketBase;
        if (pid != nullptr) *pid = by;
    }
    return found;
}

// A process by its pid, its name (at most 15 bytes) for a label.
Holder named_process(pid_t pid) {
    Holder who{static_cast<int32_t>(pid), {}};
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, who.label);
    return who;
}

// The process that holds a write lock of its own (an fcntl lock, as SQLite's
// are) on byte `at` of the file at `path`, as the kernel lists the locks;
// pid 0 when none is found (locks of open file descriptions list no pid).
Holder lock_holder(const std::string& path, off_t at) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return {};
    std::ifstream locks("/proc/locks");
    std::string line;
    for (int n = 0; n < kMaxLockLines && std::getline(locks, line); ++n) {
        // "1: POSIX  ADVISORY  WRITE 4242 08:01:131074 120 120"; a waiter's
        // line has "->" after the number.
        char kind[16] = {}, access[16] = {}, end[24] = {};
        int pid = 0;
        unsigned major_id = 0, minor_id = 0;
        unsigned long inode = 0;
        long long start = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %*s %15s %d %x:%x:%lu %lld %23s", kind, access, &pid, &major_id,
                        &minor_id, &inode, &start, end) != 8) {
            continue;
        }
        if (std::string_view(kind) != "POSIX" || std::string_view(access) != "WRITE" || pid <= 0) continue;
        if (major_id != major(file.st_dev) || minor_id != minor(file.st_dev) || inode != file.st_ino) continue;
        const bool to_end = std::string_view(end) == "EOF";
        if (start > at || (!to_end && std::atoll(end) < at)) continue;
        return named_process(pid);
    }
    return {};
}

// The process that holds SQLite's write lock of the database `db` (by the
// lock SQLite takes on its "-shm" file).
Holder program_holder(const std::string& db) { return lock_holder(db + "-shm", kShmWriteLockByte); }

milliseconds bound() { return milliseconds(g_bound_ms.load(std::memory_order_relaxed)); }
milliseconds log_after() { return milliseconds(g_log_after_ms.load(std::memory_order_relaxed)); }

}  // namespace

void log_turn_wait(const std::string& db, milliseconds waited, const WriteTurn::Holder& who) {
    log::warn(kLogTarget, kMsgTurnWaited,
              {{"waited_ms", static_cast<int64_t>(waited.count())},
               {"holder_pid", static_cast<int64_t>(who.pid)},
               {"holder", who.label},
               {"database", db}});
}

milliseconds write_turn_bound() { return bound(); }
milliseconds write_turn_log_after() { return log_after(); }

double write_turn_granted_at() { return t_granted_at; }

void set_busy_timeout(sqlite3* db, int ms) {
    if (ms <= 0) {
        sqlite3_busy_handler(db, nullptr, nullptr);
        return;
    }
    sqlite3_busy_handler(db, &busy_handler, reinterpret_cast<void*>(static_cast<intptr_t>(ms)));
}

NoTurnWaitScope::NoTurnWaitScope() { ++t_no_turn_waits; }
NoTurnWaitScope::~NoTurnWaitScope() { --t_no_turn_waits; }

CheckpointTurnScope::CheckpointTurnScope() { ++t_checkpoint_turns; }
CheckpointTurnScope::~CheckpointTurnScope() { --t_checkpoint_turns; }

WriteTurn::WriteTurn(std::string db_name)
    : db_name_(std::move(db_name)), turn_name_(db_name_ + std::string(kTurnFileSuffix)) {
    LiveTurns& l = live_turns();
    MutexLock lock(l.mu);
    l.turns.push_back(this);
}

WriteTurn::~WriteTurn() {
    {
        LiveTurns& l = live_turns();
        MutexLock lock(l.mu);
        std::erase(l.turns, this);
    }
    release();
    unmark_turnless();
    if (fd_ >= 0) ::close(fd_);
    if (shm_fd_ >= 0) ::close(shm_fd_);
}

bool WriteTurn::file_control(int op, void* arg) {
    if (op == kFcntlLiveLog) {
        *static_cast<std::optional<LiveLog>*>(arg) = read_live_log();
        return true;
    }
    if (op == kFcntlRestartNote) {
        auto* ask = static_cast<NoteAsk*>(arg);
        if (!open_file()) {
            ask->note.reset();
            return true;
        }
        Note n{};
        if (ask->write) {
            if (ask->note) {
                n = Note{ask->note->salts, ask->note->copied, ask->note->frames, ask->note->in_a_row, 0};
                n.check = note_check(n);
                (void)::pwrite(fd_, &n, sizeof n, note_at(ask->at_cap));
            }
            return true;
        }
        ask->note.reset();
        if (::pread(fd_, &n, sizeof n, note_at(ask->at_cap)) == static_cast<ssize_t>(sizeof n) &&
            n.check == note_check(n)) {
            ask->note = RestartInVain{n.salts, n.copied, n.frames, n.in_a_row};
        }
        return true;
    }
    if (op == kFcntlTurnStatementFailed) {
        // The statement has ended without the lock; a turn it waited for or
        // kept for a second try that will not come goes back.
        t_retry_now = false;
        if (kept_ || pending_) release();
        end_wait(true);
        gave_up_ = false;
        return true;
    }
    if (op != kFcntlWaitForTurn) return false;
    waits_ = arg != nullptr && *static_cast<const int*>(arg) != 0;
    return true;
}

std::optional<LiveLog> WriteTurn::read_live_log() const {
    if (index_ == nullptr) return std::nullopt;
    unsigned char now[kIndexCopied + sizeof(uint32_t)];
    std::memcpy(now, const_cast<const void*>(index_), sizeof now);
    if (std::memcmp(now, now + kIndexHeader, kIndexHeader) != 0) return std::nullopt;
    LiveLog log;
    std::memcpy(&log.salts, now + kHeaderSalts, sizeof log.salts);
    std::memcpy(&log.frames, now + kHeaderFrames, sizeof log.frames);
    std::memcpy(&log.copied, now + kIndexCopied, sizeof log.copied);
    return log;
}

void note_restart_in_vain(sqlite3* db, bool at_cap, const RestartInVain& wait) {
    NoteAsk ask{true, at_cap, wait};
    (void)sqlite3_file_control(db, "main", kFcntlRestartNote, &ask);
}

std::optional<RestartInVain> restart_in_vain(sqlite3* db, bool at_cap) {
    NoteAsk ask{false, at_cap, std::nullopt};
    if (sqlite3_file_control(db, "main", kFcntlRestartNote, &ask) != SQLITE_OK) return std::nullopt;
    return ask.note;
}

std::optional<LiveLog> live_log(sqlite3* db) {
    std::optional<LiveLog> log;
    if (sqlite3_file_control(db, "main", kFcntlLiveLog, &log) != SQLITE_OK) return std::nullopt;
    return log;
}

bool WriteTurn::snapshot_stale() const {
    if (index_ == nullptr || read_slots_ == 0) return false;
    unsigned char now[kIndexHeader];
    std::memcpy(now, const_cast<const void*>(index_), kIndexHeader);
    return std::memcmp(now, read_header_, kIndexHeader) != 0;
}

namespace {

// Whether the file open on `fd`, `size` bytes long, is a turn file of the
// previous layout, which had no header: bytes 0..7 and 16..63 never
// written, the next ticket at 8..15, then whole records each of a ticket in
// its own slot (or the last slot's mark of a holder without a turn) with a
// pid and a label that ends in a zero byte. Such a file is taken as
// this system's, its header written over bytes 0..7 that its writers never
// read: processes of both layouts keep queueing in the one file, in order.
bool previous_turn_layout(int fd, off_t size) {
    const off_t end = kTurnlessRecordAt + static_cast<off_t>(sizeof(Record));
    const off_t record = static_cast<off_t>(sizeof(Record));
    if (size != kCounterAt + 8 && (size < kRecordsAt + record || size > end || (size - kRecordsAt) % record != 0)) {
        return false;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return false;
    const auto zero = [&](off_t from, off_t to) {
        return std::all_of(bytes.begin() + std::min(from, size), bytes.begin() + std::min(to, size),
                           [](unsigned char b) { return b == 0; });
    };
    uint64_t next = 0;
    std::memcpy(&next, bytes.data() + kCounterAt, sizeof next);
    if (!zero(0, kCounterAt) || !zero(kCounterAt + 8, kRecordsAt) || next > kMaxTicket + kTicketTries) return false;
    for (off_t at = kRecordsAt; at < size; at += record) {
        if (zero(at, at + record)) continue;
        Record r{};
        std::memcpy(&r, bytes.data() + at, sizeof r);
        const bool turnless = at == kTurnlessRecordAt;
        const uint64_t slot = static_cast<uint64_t>((at - kRecordsAt) / record);
        if (turnless ? r.ticket != kTurnlessTicket : r.ticket % kRecords != slot || r.ticket >= next) return false;
        if (r.pid <= 0 || r.label[sizeof r.label - 1] != '\0') return false;
    }
    return true;
}

constexpr files::WorkingKind kTurnKind{files::WorkingContent::kHeader, files::kTurnMagic, previous_turn_layout};

}  // namespace

void WriteTurn::remove_file() {
    // Only this system's turn file, and only the one opened here when it was:
    // another memory may bear the name.
    if (fd_ >= 0) {
        (void)files::remove_working_file(turn_name_, fd_, kTurnKind);
    } else {
        (void)files::remove_working_file(turn_name_, kTurnKind);
    }
}

bool WriteTurn::open_file() {
    if (fd_ >= 0) return true;
    if (open_failed_) return false;
    // A working file (util/working_file.h): as SQLite makes the log and the
    // index, the database's permissions and, for root, its owner, so that
    // every process that writes it can queue. Anything else at the name is
    // left as it is, and this connection's writes take no turns.
    fd_ = files::WorkingFile::open(turn_name_, db_name_, kTurnKind, files::WorkingAccess::kWriteOrMake).release();
    if (fd_ < 0) {
        open_failed_ = true;
        return false;
    }
    return true;
}

bool WriteTurn::waits_here() const {
    if (!waits_ || gave_up_) return false;
    if (read_slots_ == 0 && (t_checkpoint_turns == 0 || t_no_turn_waits > 0)) return false;
    return !held_by_this_thread(db_name_);
}

WriteTurn::Taken WriteTurn::take_ticket(bool wait) {
    if (!open_file()) return Taken::kNone;
    begin_wait();
    // A ticket, and the lock on its byte, under the registry lock. It is held
    // for a few system calls; one held longer is another program's (or a
    // process stopped right there): waited for as any hold, within the bound.
    int err = set_lock(fd_, F_WRLCK, kRegistryByte, 1, false);
    if (refused(err)) {
        if (!wait) return Taken::kBusy;
        wait_.behind = Wait::Behind::kRegistry;
        wait_.holder.reset();
        Waiter waiter(fd_, F_WRLCK, kRegistryByte, true);
        // Once it is long enough to be logged, whom it waits behind (the
        // kernel's list of locks is read only then).
        const Clock::time_point log_at = wait_.start + log_after();
        Got got = waiter.wait_until(std::min(log_at, wait_.deadline));
        if (got == Got::kTimedOut && Clock::now() < cut_deadline(wait_.deadline)) {
            wait_.holder = lock_holder(turn_name_, kRegistryByte);
            got = waiter.wait_until(wait_.deadline);
        }
        woke();
        if (got == Got::kTimedOut) {
            if (!wait_.holder || wait_.holder->pid == 0) wait_.holder = lock_holder(turn_name_, kRegistryByte);
            return Taken::kTimedOut;
        }
        err = got == Got::kGranted ? 0 : EIO;
    }
    if (err != 0) return Taken::kNone;
    int64_t ticket = -1;
    uint64_t next = 0;
    if (::pread(fd_, &next, sizeof next, kCounterAt) != static_cast<ssize_t>(sizeof next)) next = 0;
    int64_t t = next < static_cast<uint64_t>(kMaxTicket) ? static_cast<int64_t>(next) : 0;
    for (int tries = 0; tries < kTicketTries && ticket < 0; ++tries, ++t) {
        // The last try takes its ticket whatever record it writes over.
        if (tries + 1 < kTicketTries && record_in_use(fd_, t)) continue;
        if (set_lock(fd_, F_WRLCK, kTicketBase + t, 1, false) == 0) ticket = t;
    }
    const uint64_t after = static_cast<uint64_t>(ticket + 1);
    if (ticket >= 0 && ::pwrite(fd_, &after, sizeof after, kCounterAt) == static_cast<ssize_t>(sizeof after)) {
        const Record r = own_record(static_cast<uint64_t>(ticket));
        (void)::pwrite(fd_, &r, sizeof r, record_at(ticket));
    } else if (ticket >= 0) {
        (void)set_lock(fd_, F_UNLCK, kTicketBase + ticket, 1, false);
        ticket = -1;
    }
    (void)set_lock(fd_, F_UNLCK, kRegistryByte, 1, false);
    if (ticket < 0) return Taken::kNone;
    ticket_ = ticket;
    return Taken::kHeld;
}

off_t WriteTurn::blocker() const {
    off_t found = ticket_ > 0 ? write_locked(fd_, kTicketBase + ticket_ - 1, 1) : -1;
    if (found == -1) found = write_locked(fd_, kTicketBase, ticket_);
    return found;
}

WriteTurn::Taken WriteTurn::wait_turn() {
    while (true) {
        const off_t at = blocker();
        if (at == -2) return Taken::kNone;
        if (at < 0) break;
        // Whom it waits behind, read as it begins to wait: a waiter stopped
        // meanwhile (or one whose turn comes just past the log's threshold)
        // finds the holder gone when it looks again.
        wait_.behind = Wait::Behind::kTurn;
        note_holder(turn_holder());
        if (!waited_) {
            waited_ = true;
            steps::reached(kStepTurnWait);
        }
        Waiter waiter(fd_, F_RDLCK, at, false);
        const Got got = waiter.wait_until(wait_.deadline);
        woke();
        if (got == Got::kFailed) return Taken::kNone;
        if (got == Got::kTimedOut) {
            // Whoever holds the turn at the bound is whom the wait failed behind.
            note_holder(turn_holder());
            return Taken::kTimedOut;
        }
    }
    granted();
    return Taken::kHeld;
}

void WriteTurn::note_holder(std::optional<Holder> who) {
    if (who && (who->pid != 0 || !wait_.holder)) wait_.holder = std::move(who);
}

std::optional<WriteTurn::Holder> WriteTurn::turn_holder() const {
    pid_t pid = -1;
    const auto earliest = earliest_locked(fd_, ticket_, &pid);
    if (!earliest) return std::nullopt;
    // A process that locked the byte with a lock of its own is no writer of
    // this system, whatever record the ticket's slot holds.
    if (pid > 0) return named_process(pid);
    return read_holder(fd_, *earliest);
}

void WriteTurn::granted() {
    note_held(db_name_, true);
    holds_ = true;
    t_granted_at = clock::monotonic_secs();
    waited_ = false;
}

void WriteTurn::begin_wait() {
    if (wait_.active) return;
    wait_ = Wait{};
    wait_.active = true;
    // What the call waited for a worker, or for its process's own turn, is
    // part of its one bound.
    wait_.start = Clock::now() - WaitedBefore::current();
    wait_.deadline = wait_.start + bound();
}

void WriteTurn::end_wait(bool failed) {
    if (!wait_.active) return;
    Wait ended = std::move(wait_);
    wait_ = Wait{};
    gave_up_ = false;
    if (!ended.slept) return;
    const auto waited_for = std::chrono::duration_cast<milliseconds>(Clock::now() - ended.start);
    // A wait that ran out its bound is logged whatever came of it: the
    // write that then went on without a turn went past whom it waited for.
    if (!failed && waited_for < log_after() && Clock::now() < ended.deadline) return;
    Holder who = ended.holder.value_or(Holder{});
    // Read only now: a program's lock is looked for in the kernel's list.
    if (ended.behind == Wait::Behind::kProgram) who = program_holder(db_name_);
    log_turn_wait(db_name_, waited_for, who);
}

void WriteTurn::woke() {
    ++t_wakeups;
    wait_.slept = true;
}

WriteTurn::Taken WriteTurn::acquire() {
    const Taken ticket = take_ticket();
    if (ticket != Taken::kHeld) return ticket;
    const Taken turn = wait_turn();
    if (turn != Taken::kHeld) release();
    return turn;
}

void WriteTurn::wait_pending() {
    if (!pending_) return;
    pending_ = false;
    // The registry was held when the transaction asked: its ticket is taken
    // now, with no lock of SQLite's held.
    const Taken turn = ticket_ < 0 ? acquire() : wait_turn();
    if (turn == Taken::kHeld) {
        // The second try begins its read now: its snapshot is the newest.
        kept_ = true;
        return;
    }
    release();
    // Past the bound (or without a usable file): the next ask goes as SQLite's alone.
    gave_up_ = true;
}

bool WriteTurn::mark_turnless() {
    if (marked_) return true;
    if (!open_file()) return false;
    // Refused only while a waiter holds the byte for the instant it was
    // granted (it lets go at once).
    marked_ = lock_byte(fd_, F_RDLCK, kTurnlessByte, Clock::now() + kMarkWait) == Got::kGranted;
    return marked_;
}

void WriteTurn::unmark_turnless() {
    if (turnless_holds_) note_held(db_name_, false);
    turnless_holds_ = false;
    if (!marked_) return;
    (void)set_lock(fd_, F_UNLCK, kTurnlessByte, 1, false);
    marked_ = false;
}

void WriteTurn::record_turnless_holder() {
    // Noted as this thread's, as a turn is: a write of this thread on
    // another connection can never have the lock meanwhile, so it neither
    // queues nor waits for this mark.
    note_held(db_name_, true);
    turnless_holds_ = true;
    const Record r = own_record(kTurnlessTicket);
    (void)::pwrite(fd_, &r, sizeof r, kTurnlessRecordAt);
}

bool WriteTurn::wait_refused(milliseconds busy_timeout) {
    begin_wait();
    if (Clock::now() >= cut_deadline(wait_.deadline)) {
        end_wait(true);
        return false;
    }
    // A writer of this system without a turn: waited for until its mark
    // goes (an exclusive lock on the mark's byte, granted then let go).
    if (open_file() && any_lock(fd_, kTurnlessByte) && !held_by_this_thread(db_name_)) {
        steps::reached(kStepTurnlessWait);
        wait_.behind = Wait::Behind::kTurnless;
        Waiter waiter(fd_, F_WRLCK, kTurnlessByte, false);
        const Got got = waiter.wait_until(wait_.deadline);
        woke();
        // Its record is written once it holds the lock: read at the end.
        wait_.holder = read_record(fd_, kTurnlessRecordAt, kTurnlessTicket);
        if (got == Got::kGranted) return true;
        if (got == Got::kTimedOut) {
            end_wait(true);
            return false;
        }
        // The mark cannot be waited for: polled for below, as a program's lock.
    } else {
        wait_.behind = Wait::Behind::kProgram;
    }
    // A program that takes no turns: SQLite's own waits, within the busy
    // timeout and the bound.
    const int n = std::min(wait_.busy_sleeps, kNDelays - 1);
    const auto left = std::chrono::ceil<milliseconds>(cut_deadline(wait_.deadline) - Clock::now());
    const int delay =
        static_cast<int>(std::min({milliseconds(kDelays[n]), busy_timeout - wait_.busy_spent, left}).count());
    if (delay <= 0) {
        end_wait(true);
        return false;
    }
    sqlite3_sleep(delay);
    woke();
    ++wait_.busy_sleeps;
    wait_.busy_spent += milliseconds(delay);
    return true;
}

bool WriteTurn::publishing() const {
    if (index_ == nullptr) return false;
    unsigned char both[2 * kIndexHeader];
    std::memcpy(both, const_cast<const void*>(index_), sizeof both);
    return std::memcmp(both, both + kIndexHeader, kIndexHeader) != 0;
}

bool WriteTurn::stopped_publishing() {
    if (!publishing()) return false;
    // A writer that runs ends its publication within a few looks, which
    // SQLite makes at once; only one that does not is waited for.
    return ++publishing_refusals_ >= kPublishingLooks;
}

bool WriteTurn::wait_publishing() {
    begin_wait();
    if (wait_.behind != Wait::Behind::kPublishing) {
        wait_.behind = Wait::Behind::kPublishing;
        // Read while it holds: it is gone by the time the wait ends.
        wait_.holder = write_lock_holder();
        steps::reached(kStepPublishingWait);
    }
    if (shm_fd_ < 0) {
        shm_fd_ = ::open((db_name_ + "-shm").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    for (int look = 0;; ++look) {
        if (!publishing()) return true;
        const Clock::time_point now = Clock::now();
        // The bound, or the thread's cut when earlier (an orderly end).
        const Clock::time_point end = cut_deadline(wait_.deadline);
        if (now >= end) {
            note_holder(write_lock_holder());
            end_wait(true);
            return false;
        }
        // Until the holder lets the write lock go (a read lock of SQLite's
        // lock byte, granted then), looking again soon at first: a holder
        // that runs may have published and kept the lock for its transaction.
        const Clock::time_point until = look < kNDelays / 2 ? std::min(end, now + milliseconds(kDelays[look])) : end;
        Got got = Got::kFailed;
        if (shm_fd_ >= 0) {
            Waiter waiter(shm_fd_, F_RDLCK, kShmWriteLockByte, false);
            got = waiter.wait_until(until);
        } else {
            std::this_thread::sleep_until(std::min(until, now + milliseconds(kDelays[kNDelays - 1])));
        }
        woke();
        if (got == Got::kGranted) return true;
    }
}

WriteTurn::Holder WriteTurn::write_lock_holder() const {
    Holder who = program_holder(db_name_);
    if (fd_ < 0) return who;
    // A writer of this system named by its record: one that holds the lock
    // without a turn (while its mark is there), or the turn's holder.
    std::optional<Holder> recorded;
    if (any_lock(fd_, kTurnlessByte)) recorded = read_record(fd_, kTurnlessRecordAt, kTurnlessTicket);
    if (!recorded || recorded->pid != who.pid) {
        if (const auto earliest = earliest_locked(fd_, kMaxTicket); earliest) {
            if (auto h = read_holder(fd_, *earliest); h) recorded = h;
        }
    }
    if (recorded && (who.pid == 0 || recorded->pid == who.pid)) return *recorded;
    return who;
}

void WriteTurn::release() {
    kept_ = false;
    pending_ = false;
    waited_ = false;
    if (t_pending_turn == this) t_pending_turn = nullptr;
    if (ticket_ < 0) return;
    (void)set_lock(fd_, F_UNLCK, kTicketBase + ticket_, 1, false);
    ticket_ = -1;
    if (holds_) note_held(db_name_, false);
    holds_ = false;
}

int WriteTurn::lock_fresh(ShmLock real, sqlite3_file* file, int offset, int n, int flags) {
    // Another writer may have committed between this read and the ticket:
    // the read would be refused as stale, so the transaction tries again at
    // once, holding the turn.
    if (snapshot_stale()) {
        kept_ = true;
        t_retry_now = true;
        return SQLITE_BUSY;
    }
    const int rc = real(file, offset, n, flags);
    if (rc != SQLITE_OK) release();
    return rc;
}

int WriteTurn::shm_lock(ShmLock real, sqlite3_file* file, int offset, int n, int flags) {
    if ((flags & SQLITE_SHM_UNLOCK) == 0) {
        // A new ask: what an earlier one left for a busy handler that never
        // ran (a statement that failed at once) is void.
        t_refused_turn = nullptr;
        t_pending_turn = nullptr;
        t_publishing_turn = nullptr;
        t_retry_now = false;
    }
    const int rc = lock(real, file, offset, n, flags);
    const bool take = offset == kWriteSlot && (flags & (SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED)) == 0;
    if (take && rc == SQLITE_OK) end_wait(false);
    if (take && rc == SQLITE_BUSY) t_refused_turn = this;
    return rc;
}

int WriteTurn::lock(ShmLock real, sqlite3_file* file, int offset, int n, int flags) {
    const bool unlock = (flags & SQLITE_SHM_UNLOCK) != 0;
    const bool shared = (flags & SQLITE_SHM_SHARED) != 0;
    const bool take = offset == kWriteSlot && !unlock && !shared;
    if (take && kept_) {
        // The second try after the turn came: it reads the newest state now.
        kept_ = false;
        const int rc = real(file, offset, n, flags);
        if (rc != SQLITE_OK) release();
        return rc;
    }
    if (take && pending_) {
        // Asked again by a busy handler that did not wait for the turn
        // (not this module's): the lock once the turn came, else busy again.
        if (ticket_ < 0) {
            switch (take_ticket(false)) {
                case Taken::kHeld: break;
                case Taken::kBusy: t_pending_turn = this; return SQLITE_BUSY;
                case Taken::kNone:
                case Taken::kTimedOut: pending_ = false; return real(file, offset, n, flags);
            }
        }
        const off_t at = blocker();
        if (at >= 0) {
            t_pending_turn = this;
            return SQLITE_BUSY;
        }
        pending_ = false;
        if (at == -2) {
            release();
            return real(file, offset, n, flags);
        }
        granted();
        return lock_fresh(real, file, offset, n, flags);
    }
    if (take && ticket_ < 0 && waits_here()) {
        if (read_slots_ == 0) {
            // A checkpoint: it holds no read lock, so it waits right here.
            switch (acquire()) {
                case Taken::kHeld: break;
                case Taken::kNone:
                case Taken::kBusy: return real(file, offset, n, flags);
                case Taken::kTimedOut: gave_up_ = true; return SQLITE_BUSY;
            }
            const int rc = real(file, offset, n, flags);
            if (rc != SQLITE_OK) release();
            return rc;
        }
        // A transaction beginning to write holds its read lock: it never
        // waits with it (a checkpoint ahead in the queue may wait for that
        // very reader). Busy at once, the read ends, and the busy handler
        // waits for the turn; the next try reads afresh.
        switch (take_ticket(false)) {
            case Taken::kHeld: break;
            case Taken::kNone: return real(file, offset, n, flags);
            case Taken::kTimedOut: gave_up_ = true; return SQLITE_BUSY;
            case Taken::kBusy:
                // The registry is held: its ticket is taken in the busy handler.
                pending_ = true;
                t_pending_turn = this;
                return SQLITE_BUSY;
        }
        const off_t at = blocker();
        if (at == -2) {
            release();
            return real(file, offset, n, flags);
        }
        if (at >= 0) {
            wait_.behind = Wait::Behind::kTurn;
            note_holder(turn_holder());
            // It waits from here (counted as a wait that slept), though a
            // writer stopped before it blocks may find the holder gone by the
            // time it goes on.
            wait_.slept = true;
            waited_ = true;
            steps::reached(kStepTurnWait);
            pending_ = true;
            t_pending_turn = this;
            return SQLITE_BUSY;
        }
        granted();
        return lock_fresh(real, file, offset, n, flags);
    }
    // Without a turn: marked while it asks and while it holds the lock.
    const bool turnless = take && ticket_ < 0 && mark_turnless();
    const int rc = real(file, offset, n, flags);
    if (offset == kWriteSlot && !shared) {
        if (unlock) {
            release();
            unmark_turnless();
        } else if (rc == SQLITE_OK) {
            if (turnless) record_turnless_holder();
        } else if (turnless) {
            unmark_turnless();
        }
    }
    if (take && rc == SQLITE_BUSY && read_slots_ == 0 && stopped_publishing()) {
        // A read beginning found the index's header half published and the
        // write lock held: SQLite would look again for about 10 s and then
        // fail with "locking protocol". Its holder is waited for like any
        // other, by the busy handler within the bound: a code SQLite hands
        // straight back ends its looking.
        t_publishing_turn = this;
        return SQLITE_BUSY_RECOVERY;
    }
    // SQLite takes a read lock one slot at a time.
    if (shared && offset >= kFirstReadSlot && offset < kFirstReadSlot + kReadSlots) {
        const unsigned bits = 1u << (offset - kFirstReadSlot);
        if (unlock) {
            read_slots_ &= ~bits;
        } else if (rc == SQLITE_OK) {
            publishing_refusals_ = 0;
            // A read that waited for a publication ends its wait here; a
            // write that follows waits anew, behind a holder that has gone on.
            if (wait_.active && wait_.behind == Wait::Behind::kPublishing) end_wait(false);
            read_slots_ |= bits;
            // SQLite checks right after this lock that the header is still
            // the one its snapshot read.
            if (index_ != nullptr) std::memcpy(read_header_, const_cast<const void*>(index_), kIndexHeader);
        }
    }
    return rc;
}

void set_write_turn_bound_for_tests(milliseconds b) {
    g_bound_ms.store(b.count() < 0 ? std::chrono::duration_cast<milliseconds>(kWriteTurnBound).count() : b.count());
}

void set_write_turn_log_after_for_tests(milliseconds after) {
    g_log_after_ms.store(after.count() < 0 ? kWriteTurnLogAfter.count() : after.count());
}

uint64_t write_wait_wakeups_for_tests() { return t_wakeups; }

size_t write_turn_queue_for_tests(const std::filesystem::path& db) {
    std::filesystem::path turn = db;
    turn += std::string(kTurnFileSuffix);
    const int fd = files::WorkingFile::open(turn, db, kTurnKind, files::WorkingAccess::kRead).release();
    if (fd < 0) return 0;
    uint64_t next = 0;
    if (::pread(fd, &next, sizeof next, kCounterAt) != static_cast<ssize_t>(sizeof next)) next = 0;
    // The queue is short: each recent ticket's byte on its own.
    const int64_t last = static_cast<int64_t>(std::min<uint64_t>(next, kMaxTicket)) + kTicketTries;
    size_t count = 0;
    for (int64_t t = std::max<int64_t>(0, last - 4096); t < last; ++t) {
        if (write_locked(fd, kTicketBase + t, 1) >= 0) ++count;
    }
    ::close(fd);
    return count;
}

}  // namespace qv::sqlite

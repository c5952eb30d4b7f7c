// The orderly end of a store's owner (a released Python object) or of the
// whole process (the end of a command, the interpreter's exit, a server's
// stop): every connection the process opened on a memory is closed, so the
// last one to close folds the log into the database file and removes the
// working files, and the file alone holds every acknowledged write.
//
// What else holds a store at such an end is background work: the graph
// prewarm, the reads beside of the copies searches keep, the side writer.
// An ended store stops the reads at their next step (their statements are
// interrupted, as if they had failed, and nothing is logged of it) and
// starts none; the side writes still queued are waited for a few seconds at
// most (side_writes.h); then the end waits, within the same time, for the
// store's connections to close. Nothing of this is needed after a kill:
// SQLite recovers the log at the next open.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/connection_facts.h"

namespace qv::store {

class CausalStore;
class ConnectionPool;

using EndClock = std::chrono::steady_clock;

// How long an orderly end waits, in all, for side writes and for the close
// of what it lets go of: the busy timeout, what a write waits for another
// program's lock.
inline constexpr std::chrono::milliseconds kEndingWait{kBusyTimeoutMs};

// When an orderly end beginning now stops waiting.
EndClock::time_point ending_deadline();
// How long past that deadline an end still waits for the reports of what a
// side writer could not write, and for the close that follows: the writer's
// waits end at the deadline, and only work stuck outside them (a disk that
// does not answer) is left behind.
inline constexpr std::chrono::milliseconds kEndingReportGrace{1000};

// Test seam: the ending wait of every end from now on (a negative value
// restores kEndingWait).
void set_ending_wait_for_tests(std::chrono::milliseconds wait);

// Steps (util/test_steps.h): a store was ended, or a process end began
// (reached by the thread that ends it); and a background read looked
// whether its store has ended (reached by the reading thread, inside its
// statement, about every thousand steps of SQLite's machine).
inline constexpr std::string_view kStepStoreEnded = "store ended";
inline constexpr std::string_view kStepEndLook = "background read looks at the end";

// Marks `store` (every copy) as let go of by its owner: its background
// reads stop at their next step, and none starts from now on.
void end_store(const CausalStore& store);

// For its scope, every store of the process counts as ended (the end of a
// command or of the interpreter). Nests.
class ProcessEndScope {
public:
    ProcessEndScope();
    ~ProcessEndScope();
    ProcessEndScope(const ProcessEndScope&) = delete;
    ProcessEndScope& operator=(const ProcessEndScope&) = delete;
};

// Whether the store of `pool` was ended, or the process is ending.
bool store_ending(const ConnectionPool& pool);

// For its scope, a read on `conn` (a connection to the file of `pool`,
// which must outlive the scope) stops with SQLITE_INTERRUPT at its next
// step once that store is ending, or once `also` (when given; it must
// outlive the scope) is raised. For background reads only: a call's own
// statements are never cut.
class StopAtEnd {
public:
    StopAtEnd(sqlite::Connection& conn, const ConnectionPool& pool, const std::atomic<bool>* also = nullptr);
    ~StopAtEnd();
    StopAtEnd(const StopAtEnd&) = delete;
    StopAtEnd& operator=(const StopAtEnd&) = delete;

    // Whether the read is to stop now.
    bool due() const;

private:
    sqlite::Connection& conn_;
    const ConnectionPool& pool_;
    const std::atomic<bool>* also_;
};

// Raised by a pool once it has closed every connection it opened (its
// checkpointer's included).
using PoolClosed = std::shared_ptr<const std::atomic<bool>>;
// Called by the pool as it sets its flag: wakes wait_closed.
void note_pool_closed();
// Waits until `closed` is raised or `deadline` passes. Call it holding no
// copy of the store.
void wait_closed(const PoolClosed& closed, EndClock::time_point deadline);

}  // namespace qv::store

// Where the whole-store reads of the copies that searches keep in memory
// between calls (the copy of the live edges, the keyword index) run: beside
// the calls that found them due, on a thread of their own that ends with the
// read, one read per copy at a time. A search never waits for work that
// grows with the whole store; until the read is installed the searches
// answer from what they answer from without it (SQL), which is exact.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "corelib/sqlite/sqlite.h"

namespace qv::store {

class CausalStore;

// Starts `read` on a detached thread of its own (named "qv-refresh") with a
// connection of its own to `store`'s file (store::open_connection; null for
// a store in memory or when it cannot be opened), closed once `read`
// returns. Not one of the pool's: a pooled connection would apply the
// pending edge accesses, whose commit moves the data_version of the
// connection whose look-up asked for the read, and handed back it would
// come before that one. The thread holds a copy of `store` until it ends.
// False when no thread could be started, or the store was ended
// (orderly_end.h: nothing starts, and a read under way stops at its next
// step, its statements interrupted); `read` is then dropped, never run on
// the caller. `read` must not touch anything its captures do not keep
// alive.
bool refresh_beside(const CausalStore& store, std::function<void(sqlite::Connection*)> read);

// Starts `work`, which needs no connection (a fold of a held copy into a new
// one), on a detached thread of its own as refresh_beside does: the same
// name, and the same wait and hold for tests. False when no thread could be
// started (`work` is then dropped).
bool work_beside(std::function<void()> work);

// Counts one whole-store read of a held copy, in reads_on_callers() too
// when it runs outside refresh_beside (on a caller's thread).
void note_whole_store_read();

struct RefreshCounts {
    uint64_t beside = 0;      // whole-store reads run by refresh_beside
    uint64_t on_callers = 0;  // whole-store reads run on a caller's thread
};
// The counts of this process so far.
RefreshCounts refresh_counts();

// Blocks until no read started by refresh_beside is running (tests).
void wait_for_refreshes();
// The same until `deadline` at most (an orderly end: the reads of ended
// stores stop at their next step).
void wait_for_refreshes(std::chrono::steady_clock::time_point deadline);

// Test seam: while one is alive, refresh_beside queues its reads instead of
// starting them; release() (or the end of the hold) starts those queued, each
// on its own thread, and waits for every read to end.
class RefreshHoldForTests {
public:
    RefreshHoldForTests();
    ~RefreshHoldForTests();
    RefreshHoldForTests(const RefreshHoldForTests&) = delete;
    RefreshHoldForTests& operator=(const RefreshHoldForTests&) = delete;
    // Reads queued so far and not started.
    size_t queued() const;
    void release();
};

}  // namespace qv::store

// The turn of one process's writes that stamp new rows with the time now
// (CausalStore::timed_write_turn): such writes commit one at a time, in the
// order they asked, so their times reach the file in order.
//
// Its wait is part of the write's one wait for the write lock
// (sqlite/write_turn.h): it ends at the same bound, counted with what the
// call waited before it (util/waited_before.h: for a server's worker), and
// the wait for the write lock that follows counts both as spent rather than
// starting its own bound. So a write queued behind
// another of its process that waits out a stopped holder fails when its own
// bound is spent, not one bound after the other's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "corelib/sqlite/write_turn.h"
#include "corelib/util/result.h"
#include "corelib/util/waited_before.h"

namespace qv::store {

class TimedTurn {
public:
    // The turn while held: the next caller goes on once it is destroyed (on
    // the thread that took it: the bound it carries is that thread's).
    class Held {
    public:
        Held(Held&& other) noexcept;
        Held& operator=(Held&&) = delete;
        ~Held();

    private:
        friend class TimedTurn;
        Held(TimedTurn* turn, std::chrono::steady_clock::duration waited);
        TimedTurn* turn_;
        std::unique_ptr<WaitedBefore> waited_;
    };

    // Waits for the turn, first come first served, up to the write lock's
    // bound. `db`: the database as logged; `shown`: as named in errors.
    // Error past the bound, of kind ErrorKind::Locked ("<shown>: database is
    // locked", as a write whose wait for the lock ran out fails), logged with
    // whom it waited behind (this process, and what its holder was doing);
    // a wait longer than the log threshold that got the turn is logged too.
    Result<Held> take(const std::string& db, const std::string& shown);

private:
    void leave();
    // Moves past tickets whose callers gave up. Expects mu_.
    void skip_abandoned();

    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t next_ = 0;     // the next ticket handed out
    uint64_t serving_ = 0;  // the ticket whose turn it is
    std::set<uint64_t> abandoned_;
    sqlite::WriteTurn::Holder holder_;  // who holds the turn now, or held it last
};

}  // namespace qv::store

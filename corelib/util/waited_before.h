// What the calling thread's call has waited already before it could ask for
// anything: a call queued in a server behind other calls for a worker. A
// wait that keeps one bound for a whole call (the wait for the write lock,
// sqlite/write_turn.h) counts it as spent, so a call queued behind writes
// that wait is held no longer in all than one that asked at once. Front
// ends set it where a call starts on its worker.
#pragma once

#include <chrono>

namespace qv {

// Sets the calling thread's time waited for its scope. Scopes do not nest;
// a negative time counts as none.
class WaitedBefore {
public:
    explicit WaitedBefore(std::chrono::steady_clock::duration waited);
    ~WaitedBefore();
    WaitedBefore(const WaitedBefore&) = delete;
    WaitedBefore& operator=(const WaitedBefore&) = delete;

    // The calling thread's time waited; zero outside any scope.
    static std::chrono::steady_clock::duration current();
};

}  // namespace qv

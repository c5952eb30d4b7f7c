// An end that another thread may set for one thread's waits for the write
// lock (write_turn.h), ahead of their bound: a store's side writer waits
// for its turn for as long as any write may, but at an orderly end of the
// process (or the release of its store) what it still waits for may only
// hold that end a few seconds. Once cut, every wait of the thread ends by
// the cut's time, at once when it has passed, and fails as at the bound (the
// turn given back, the wait logged, SQLITE_BUSY); a wait under way wakes for
// the cut, whatever it sleeps in. A write that finds the lock free still
// takes it after the cut: only waiting ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "corelib/util/mutex.h"

namespace qv::sqlite {

class WaitCut {
public:
    using Clock = std::chrono::steady_clock;

    // The waits of the thread in this cut's scope end by `at` from now on
    // (those under way are woken). Any thread.
    void cut_at(Clock::time_point at);
    // They end at their bound again.
    void lift() { cut_at(Clock::time_point::max()); }
    // The cut's time; Clock::time_point::max() when none.
    Clock::time_point at() const;

private:
    friend class WakeOnCut;
    // Lock order: the cut's lock, then what a wake takes (a leaf otherwise).
    mutable Mutex mu_;
    Clock::time_point at_ GUARDED_BY(mu_) = Clock::time_point::max();
    // The wait under way on the thread in scope, told of every move.
    const std::function<void(Clock::time_point)>* wake_ GUARDED_BY(mu_) = nullptr;
};

// The calling thread's waits end at `cut` too, for the scope.
class WaitCutScope {
public:
    explicit WaitCutScope(std::shared_ptr<WaitCut> cut);
    ~WaitCutScope();
    WaitCutScope(const WaitCutScope&) = delete;
    WaitCutScope& operator=(const WaitCutScope&) = delete;

private:
    std::shared_ptr<WaitCut> cut_;
    WaitCut* outer_;
};

// The end of a wait of the calling thread whose bound ends at `bound_end`:
// that, or its cut when earlier.
WaitCut::Clock::time_point cut_deadline(WaitCut::Clock::time_point bound_end);

// For a wait that sleeps until a timer or a condition variable wakes it:
// `arm` is called at once with the calling thread's cut (max() without
// one), and again, from the cutting thread, whenever the cut moves while
// this lives; it sets the wait's wake-up to that time at the latest. Both
// calls run under the cut's lock, so a cut is never missed between a wait's
// look at it and its sleep.
class WakeOnCut {
public:
    explicit WakeOnCut(std::function<void(WaitCut::Clock::time_point)> arm);
    ~WakeOnCut();
    WakeOnCut(const WakeOnCut&) = delete;
    WakeOnCut& operator=(const WakeOnCut&) = delete;

private:
    const std::function<void(WaitCut::Clock::time_point)> arm_;
    WaitCut* cut_;
    const std::function<void(WaitCut::Clock::time_point)>* outer_ = nullptr;
};

}  // namespace qv::sqlite

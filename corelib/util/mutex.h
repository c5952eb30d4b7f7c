// A std::mutex that carries the thread-safety annotations (libstdc++'s does
// not), and a scoped lock for it. In builds with assertions (the sanitizer
// build) the mutex remembers its holder, so a "caller holds the lock" or
// "taken before that lock" contract is checked where it is stated.
#pragma once

#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

#include "corelib/util/thread_annotations.h"

namespace qv {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() EXCLUSIVE_LOCK_FUNCTION() {
        mu_.lock();
        set_holder();
    }
    bool try_lock() EXCLUSIVE_TRYLOCK_FUNCTION(true) {
        if (!mu_.try_lock()) return false;
        set_holder();
        return true;
    }
    void unlock() UNLOCK_FUNCTION() {
        clear_holder();
        mu_.unlock();
    }

    // Aborts (with assertions on) unless the calling thread holds the mutex.
    void assert_held() const ASSERT_EXCLUSIVE_LOCK() { assert(holder_.load(std::memory_order_relaxed) == self()); }
    // Aborts (with assertions on) when the calling thread holds the mutex.
    void assert_not_held() const { assert(holder_.load(std::memory_order_relaxed) != self()); }

private:
    static std::thread::id self() { return std::this_thread::get_id(); }
#ifdef NDEBUG
    void set_holder() {}
    void clear_holder() {}
#else
    // Only the holder writes it, so the holder's own read is exact and any
    // other thread never reads its own id.
    void set_holder() { holder_.store(self(), std::memory_order_relaxed); }
    void clear_holder() { holder_.store(std::thread::id(), std::memory_order_relaxed); }
    std::atomic<std::thread::id> holder_{};
#endif
    std::mutex mu_;
};

// Holds a Mutex for its scope (std::lock_guard, visible to the analysis).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() UNLOCK_FUNCTION() { mu_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mu_;
};

// Releases a held Mutex for its scope and takes it back on exit, so a
// MutexLock's holder can block or call out without the lock.
class SCOPED_CAPABILITY MutexUnlock {
public:
    explicit MutexUnlock(Mutex& mu) EXCLUSIVE_UNLOCK_FUNCTION(mu) : mu_(mu) { mu_.unlock(); }
    // Ending an unlocking scope is its release to the analysis, which then
    // counts the mutex held again.
    ~MutexUnlock() EXCLUSIVE_UNLOCK_FUNCTION() { mu_.lock(); }
    MutexUnlock(const MutexUnlock&) = delete;
    MutexUnlock& operator=(const MutexUnlock&) = delete;

private:
    Mutex& mu_;
};

}  // namespace qv

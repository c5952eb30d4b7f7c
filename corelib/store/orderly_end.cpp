#include "corelib/store/orderly_end.h"

#include <sqlite3.h>

#include <condition_variable>

#include "corelib/store/store.h"
#include "corelib/util/fork_gate.h"
#include "corelib/util/mutex.h"
#include "corelib/util/test_steps.h"

namespace qv::store {

namespace {

// Virtual machine steps between two looks at the store's end: a look is a
// load or two, and a read stops within a millisecond or so.
constexpr int kStepsBetweenLooks = 1000;

std::atomic<int64_t> g_ending_wait_ms{kEndingWait.count()};
std::atomic<int> g_process_ending{0};

// Pools closed: a waiter looks at its own flag each time one closes. Never
// destroyed: a pool may close on a detached thread while the process exits.
struct Closes {
    Mutex mu;
    std::condition_variable_any closed;
};
Closes& closes() {
    static auto* c = new Closes();
    return *c;
}

int look_at_end(void* stop) {
    steps::reached(kStepEndLook);
    return static_cast<const StopAtEnd*>(stop)->due() ? 1 : 0;
}

}  // namespace

EndClock::time_point ending_deadline() {
    return EndClock::now() + std::chrono::milliseconds(g_ending_wait_ms.load(std::memory_order_relaxed));
}

void set_ending_wait_for_tests(std::chrono::milliseconds wait) {
    g_ending_wait_ms.store(wait.count() < 0 ? kEndingWait.count() : wait.count(), std::memory_order_relaxed);
}

void end_store(const CausalStore& store) {
    store.pool()->mark_ended();
    steps::reached(kStepStoreEnded);
}

ProcessEndScope::ProcessEndScope() {
    g_process_ending.fetch_add(1, std::memory_order_acq_rel);
    steps::reached(kStepStoreEnded);
}
ProcessEndScope::~ProcessEndScope() { g_process_ending.fetch_sub(1, std::memory_order_acq_rel); }

bool store_ending(const ConnectionPool& pool) {
    return pool.ended() || g_process_ending.load(std::memory_order_acquire) > 0;
}

StopAtEnd::StopAtEnd(sqlite::Connection& conn, const ConnectionPool& pool, const std::atomic<bool>* also)
    : conn_(conn), pool_(pool), also_(also) {
    if (conn_.is_open()) sqlite3_progress_handler(conn_.raw(), kStepsBetweenLooks, &look_at_end, this);
}

bool StopAtEnd::due() const {
    return store_ending(pool_) || (also_ != nullptr && also_->load(std::memory_order_acquire));
}

StopAtEnd::~StopAtEnd() {
    if (conn_.is_open()) sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr);
}

void note_pool_closed() {
    Closes& c = closes();
    MutexLock lock(c.mu);
    c.closed.notify_all();
}

void wait_closed(const PoolClosed& closed, EndClock::time_point deadline) {
    if (!closed) return;
    // The last holder may be a thread waiting to enter the fork gate.
    const fork::Release unheld;
    Closes& c = closes();
    MutexLock lock(c.mu);
    while (!closed->load(std::memory_order_acquire)) {
        if (c.closed.wait_until(c.mu, deadline) == std::cv_status::timeout) return;
    }
}

}  // namespace qv::store

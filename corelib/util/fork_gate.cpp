#include "corelib/util/fork_gate.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>

namespace qv::fork {

namespace {

// Holders in flight, with this bit set while a fork runs.
constexpr uint64_t kClosed = uint64_t{1} << 63;
constexpr size_t kMaxHooks = 8;

std::atomic<uint64_t> g_state{0};
std::atomic<uint64_t> g_generation{0};
// The calling thread's nested holds (a child keeps the forking thread's).
thread_local int t_depth = 0;

// Where holders wait for a fork to end and a fork waits for its holders to
// leave, and the lock that lets one fork run at a time (held from prepare
// to parent or child). Made anew in each child: the copy may show waiters
// or a holder that do not exist there.
struct Waits {
    std::mutex mu;
    std::condition_variable cv;
    std::mutex fork_mu;
};
alignas(Waits) unsigned char g_waits_storage[sizeof(Waits)];
Waits* g_waits = nullptr;

std::array<Hooks, kMaxHooks> g_hooks{};
std::array<std::atomic<bool>, kMaxHooks> g_hook_ready{};
std::atomic<size_t> g_hook_count{0};
// The hooks whose prepare ran; the forking thread's alone (under fork_mu).
std::array<bool, kMaxHooks> g_prepared{};

void leave() {
    if (g_state.fetch_sub(1) & kClosed) {
        // The fork may be waiting for this one: wake it once it waits.
        { const std::lock_guard<std::mutex> lock(g_waits->mu); }
        g_waits->cv.notify_all();
    }
}

void enter() {
    while (g_state.fetch_add(1) & kClosed) {
        leave();
        std::unique_lock<std::mutex> lock(g_waits->mu);
        g_waits->cv.wait(lock, [] { return (g_state.load() & kClosed) == 0; });
    }
}

void prepare() {
    Waits& w = *g_waits;
    w.fork_mu.lock();
    // A thread that forks while holding the gate waits for the others only.
    const uint64_t own = t_depth > 0 ? 1 : 0;
    {
        std::unique_lock<std::mutex> lock(w.mu);
        g_state.fetch_or(kClosed);
        w.cv.wait(lock, [own] { return (g_state.load() & ~kClosed) == own; });
    }
    const size_t n = std::min(g_hook_count.load(), kMaxHooks);
    for (size_t i = 0; i < kMaxHooks; ++i) {
        g_prepared[i] = i < n && g_hook_ready[i].load(std::memory_order_acquire);
        if (g_prepared[i] && g_hooks[i].prepare) g_hooks[i].prepare();
    }
}

void parent() {
    for (size_t i = kMaxHooks; i-- > 0;) {
        if (g_prepared[i] && g_hooks[i].parent) g_hooks[i].parent();
    }
    Waits& w = *g_waits;
    {
        const std::lock_guard<std::mutex> lock(w.mu);
        g_state.fetch_and(~kClosed);
    }
    w.cv.notify_all();
    w.fork_mu.unlock();
}

void child() {
    g_generation.fetch_add(1);
    for (size_t i = kMaxHooks; i-- > 0;) {
        if (g_prepared[i] && g_hooks[i].child) g_hooks[i].child();
    }
    g_state.store(t_depth > 0 ? 1 : 0);
    g_waits = new (g_waits_storage) Waits();
}

bool register_handlers() {
    g_waits = new (g_waits_storage) Waits();
    // Without handlers (no memory for them) a fork is as unguarded as
    // before; the gate still counts its holders.
    (void)pthread_atfork(prepare, parent, child);
    return true;
}

void ensure_registered() {
    static const bool registered = register_handlers();
    (void)registered;
}

}  // namespace

Hold::Hold() {
    if (t_depth++ > 0) return;
    ensure_registered();
    enter();
}

Hold::~Hold() {
    if (--t_depth == 0) leave();
}

Release::Release() : depth_(t_depth) {
    if (depth_ == 0) return;
    t_depth = 0;
    leave();
}

Release::~Release() {
    if (depth_ == 0) return;
    enter();
    t_depth = depth_;
}

uint64_t generation() { return g_generation.load(std::memory_order_relaxed); }

void add_hooks(const Hooks& hooks) {
    ensure_registered();
    const size_t i = g_hook_count.fetch_add(1);
    assert(i < kMaxHooks);
    if (i >= kMaxHooks) return;
    g_hooks[i] = hooks;
    g_hook_ready[i].store(true, std::memory_order_release);
}

}  // namespace qv::fork

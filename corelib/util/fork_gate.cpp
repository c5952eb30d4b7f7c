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

std::atomic<uint64_t> detail::g_generation{0};

namespace {

constexpr size_t kMaxHooks = 8;
// Holders are counted on stripes of their own cache line, one per thread
// (threads beyond kStripes share), so that calls on several threads do not
// contend for one counter; a fork sums them.
constexpr size_t kStripes = 64;
struct alignas(64) Stripe {
    std::atomic<int64_t> holders{0};
};
std::array<Stripe, kStripes> g_stripes;
std::atomic<size_t> g_next_stripe{0};
// Set while a fork runs. A holder raises its stripe before reading it, the
// fork sets it before summing the stripes (all sequentially consistent), so
// each sees the other.
std::atomic<bool> g_closed{false};
// The calling thread's nested holds (a child keeps the forking thread's).
thread_local int t_depth = 0;
thread_local Stripe* t_stripe = nullptr;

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

Stripe& own_stripe() {
    if (t_stripe == nullptr) t_stripe = &g_stripes[g_next_stripe.fetch_add(1) % kStripes];
    return *t_stripe;
}

int64_t holders() {
    int64_t n = 0;
    for (const Stripe& s : g_stripes) n += s.holders.load();
    return n;
}

void leave() {
    own_stripe().holders.fetch_sub(1);
    if (g_closed.load()) {
        // The fork may be waiting for this one: wake it once it waits.
        { const std::lock_guard<std::mutex> lock(g_waits->mu); }
        g_waits->cv.notify_all();
    }
}

void enter() {
    for (;;) {
        own_stripe().holders.fetch_add(1);
        if (!g_closed.load()) return;
        leave();
        std::unique_lock<std::mutex> lock(g_waits->mu);
        g_waits->cv.wait(lock, [] { return !g_closed.load(); });
    }
}

void prepare() {
    Waits& w = *g_waits;
    w.fork_mu.lock();
    // A thread that forks while holding the gate waits for the others only.
    const int64_t own = t_depth > 0 ? 1 : 0;
    {
        std::unique_lock<std::mutex> lock(w.mu);
        g_closed.store(true);
        w.cv.wait(lock, [own] { return holders() == own; });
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
        g_closed.store(false);
    }
    w.cv.notify_all();
    w.fork_mu.unlock();
}

void child() {
    detail::g_generation.fetch_add(1);
    for (size_t i = kMaxHooks; i-- > 0;) {
        if (g_prepared[i] && g_hooks[i].child) g_hooks[i].child();
    }
    for (Stripe& s : g_stripes) s.holders.store(0);
    if (t_depth > 0) own_stripe().holders.store(1);
    g_closed.store(false);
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

void add_hooks(const Hooks& hooks) {
    ensure_registered();
    const size_t i = g_hook_count.fetch_add(1);
    assert(i < kMaxHooks);
    if (i >= kMaxHooks) return;
    g_hooks[i] = hooks;
    g_hook_ready[i].store(true, std::memory_order_release);
}

}  // namespace qv::fork

#include "corelib/store/refresh_beside.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "corelib/store/store.h"
#include "corelib/util/fork_gate.h"
#include "corelib/util/log.h"
#include "corelib/util/mutex.h"

namespace qv::store {
namespace {

constexpr const char* kThreadName = "qv-refresh";
constexpr std::string_view kLogTarget = "quorvel_core::store";
constexpr std::string_view kStartFailed = "copy refresh thread failed";

// Never destroyed: a detached read may end while the process exits.
struct Runner {
    Mutex mu;
    std::condition_variable_any ended;  // a read ended
    size_t running GUARDED_BY(mu) = 0;
    bool holding GUARDED_BY(mu) = false;
    std::vector<std::function<void()>> held GUARDED_BY(mu);  // while holding: reads not started
};

Runner& runner() {
    static auto* r = new Runner();
    return *r;
}

std::atomic<uint64_t> g_beside{0};
std::atomic<uint64_t> g_on_callers{0};
// Set on the threads refresh_beside starts.
thread_local bool t_refreshing = false;

bool start(std::function<void()> read) {
    Runner& r = runner();
    {
        MutexLock lock(r.mu);
        ++r.running;
    }
    try {
        std::thread([read = std::move(read)]() mutable {
            pthread_setname_np(pthread_self(), kThreadName);
            t_refreshing = true;
            // The read, the release of what it kept alive and the count: a
            // fork waits for all of them (util/fork_gate.h).
            const fork::Hold hold;
            try {
                read();
            } catch (...) {
                // Nothing may leave the thread; a failed read installs nothing.
            }
            read = nullptr;  // what it kept alive goes before a waiter goes on
            Runner& r = runner();
            MutexLock lock(r.mu);
            --r.running;
            r.ended.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        {
            MutexLock lock(r.mu);
            --r.running;
            r.ended.notify_all();
        }
        log::warn(kLogTarget, kStartFailed, {{"error", e.what()}});
        return false;
    }
}

void wait_idle(Runner& r) {
    MutexLock lock(r.mu);
    while (r.running != 0) r.ended.wait(r.mu);
}

}  // namespace

bool refresh_beside(const CausalStore& store, std::function<void(sqlite::Connection*)> read) {
    // Nobody is left to use what an ended store's read would install.
    if (store_ending(*store.pool())) return false;
    return work_beside([store, read = std::move(read)] {
        const auto& path = store.pool()->path();
        auto conn = path ? open_connection(*path) : Result<sqlite::Connection>(Error("store in memory"));
        std::optional<StopAtEnd> stop;
        if (conn.ok()) stop.emplace(*conn, *store.pool());
        read(conn.ok() ? &*conn : nullptr);
    });
}

bool work_beside(std::function<void()> work) {
    Runner& r = runner();
    {
        MutexLock lock(r.mu);
        if (r.holding) {
            r.held.push_back(std::move(work));
            return true;
        }
    }
    return start(std::move(work));
}

void note_whole_store_read() { (t_refreshing ? g_beside : g_on_callers).fetch_add(1, std::memory_order_relaxed); }

RefreshCounts refresh_counts() {
    return {g_beside.load(std::memory_order_relaxed), g_on_callers.load(std::memory_order_relaxed)};
}

void wait_for_refreshes() { wait_idle(runner()); }

void wait_for_refreshes(std::chrono::steady_clock::time_point deadline) {
    Runner& r = runner();
    // The reads take the fork gate.
    const fork::Release unheld;
    MutexLock lock(r.mu);
    while (r.running != 0) {
        if (r.ended.wait_until(r.mu, deadline) == std::cv_status::timeout) return;
    }
}

RefreshHoldForTests::RefreshHoldForTests() {
    Runner& r = runner();
    MutexLock lock(r.mu);
    r.holding = true;
}

RefreshHoldForTests::~RefreshHoldForTests() {
    {
        Runner& r = runner();
        MutexLock lock(r.mu);
        r.holding = false;
    }
    release();
}

size_t RefreshHoldForTests::queued() const {
    Runner& r = runner();
    MutexLock lock(r.mu);
    return r.held.size();
}

void RefreshHoldForTests::release() {
    Runner& r = runner();
    std::vector<std::function<void()>> held;
    {
        MutexLock lock(r.mu);
        held.swap(r.held);
    }
    for (auto& read : held) start(std::move(read));
    wait_idle(r);
}

}  // namespace qv::store

#include "corelib/memory/prewarm.h"

#include <pthread.h>

#include <condition_variable>
#include <string>
#include <system_error>

#include "corelib/memory/memory.h"
#include "corelib/store/edge_keyword_index.h"
#include "corelib/util/fork_gate.h"
#include "corelib/util/log.h"
#include "corelib/util/mutex.h"

namespace qv::memory {
namespace {

constexpr std::string_view kTarget = "quorvel_core::memory";
constexpr std::string_view kStartFailed = "graph prewarm thread failed";

// The prewarm threads running. Never destroyed: a detached thread may end
// while the process exits.
struct Running {
    Mutex mu;
    std::condition_variable_any ended;
    size_t count GUARDED_BY(mu) = 0;
};
Running& running() {
    static auto* r = new Running();
    return *r;
}

void* prewarm_main(void* arg) {
    // Take the handle over first, so nothing leaks whatever happens next.
    std::shared_ptr<Memory> memory(std::move(*static_cast<std::shared_ptr<Memory>*>(arg)));
    delete static_cast<std::shared_ptr<Memory>*>(arg);
    pthread_setname_np(pthread_self(), kPrewarmThreadName);
    try {
        // The build, and the release of the last handle if it is this one.
        const fork::Hold hold;
        Memory::run_graph_prewarm(std::move(memory));
    } catch (...) {
        // Nothing may leave the thread; the build logs its own failures.
    }
    // Counted until its handle, maybe the memory's last, has gone.
    Running& r = running();
    MutexLock lock(r.mu);
    --r.count;
    r.ended.notify_all();
    return nullptr;
}

}  // namespace

bool start_prewarm(std::shared_ptr<Memory> memory) {
    if (!memory || memory->store().in_memory()) return false;
    const std::string server = memory->server();
    Memory& target = *memory;
    target.note_prewarm_started();
    auto* handle = new std::shared_ptr<Memory>(std::move(memory));
    {
        Running& r = running();
        MutexLock lock(r.mu);
        ++r.count;
    }
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, prewarm_main, handle);
    if (rc != 0) {
        {
            Running& r = running();
            MutexLock lock(r.mu);
            --r.count;
            r.ended.notify_all();
        }
        target.note_prewarm_ended();
        log::warn(kTarget, kStartFailed, {{"error", std::system_category().message(rc)}, {"server", server}});
        target.store().seed_deferred_chunk_counter();
        store::end_store_warming(target.store());
        delete handle;
        return false;
    }
    pthread_detach(thread);
    return true;
}

void wait_for_prewarms(std::chrono::steady_clock::time_point deadline) {
    Running& r = running();
    // The threads take the fork gate for their builds.
    const fork::Release unheld;
    MutexLock lock(r.mu);
    while (r.count != 0) {
        if (r.ended.wait_until(r.mu, deadline) == std::cv_status::timeout) return;
    }
}

}  // namespace qv::memory

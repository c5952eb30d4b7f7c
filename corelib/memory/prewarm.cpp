#include "corelib/memory/prewarm.h"

#include <pthread.h>

#include <string>
#include <system_error>

#include "corelib/memory/memory.h"
#include "corelib/store/edge_keyword_index.h"
#include "corelib/util/fork_gate.h"
#include "corelib/util/log.h"

namespace qv::memory {
namespace {

constexpr std::string_view kTarget = "quorvel_core::memory";
constexpr std::string_view kStartFailed = "graph prewarm thread failed";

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
    return nullptr;
}

}  // namespace

bool start_prewarm(std::shared_ptr<Memory> memory) {
    if (!memory || memory->store().in_memory()) return false;
    const std::string server = memory->server();
    Memory& target = *memory;
    target.note_prewarm_started();
    auto* handle = new std::shared_ptr<Memory>(std::move(memory));
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, prewarm_main, handle);
    if (rc != 0) {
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

}  // namespace qv::memory

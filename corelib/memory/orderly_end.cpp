#include "corelib/memory/orderly_end.h"

#include <utility>

#include "corelib/memory/memory.h"
#include "corelib/memory/prewarm.h"
#include "corelib/store/orderly_end.h"
#include "corelib/store/refresh_beside.h"
#include "corelib/store/side_writes.h"

namespace qv::memory {

void release_at_end(std::shared_ptr<Memory> memory) {
    if (!memory) return;
    const auto deadline = store::ending_deadline();
    store::PoolClosed closed;
    {
        const store::CausalStore store = memory->store();
        closed = store.pool()->closed();
        store::end_store(store);
        // When a prewarm still holds a handle, the last one goes on its
        // thread once its build has stopped.
        memory.reset();
        store::settle_side_writes(store, deadline);
    }
    store::wait_closed(closed, deadline + store::kEndingReportGrace);
}

void end_process() {
    const store::ProcessEndScope ending;
    const auto deadline = store::ending_deadline();
    // The side writers' waits end at the deadline; the reads stop at once,
    // so past it only what is stuck outside its waits is left behind.
    const auto closed_by = deadline + store::kEndingReportGrace;
    // In this order: a prewarm's last handle may queue side writes, and a
    // side writer's release may be the store's last.
    wait_for_prewarms(closed_by);
    store::settle_all_side_writes(deadline);
    store::wait_for_refreshes(closed_by);
}

}  // namespace qv::memory

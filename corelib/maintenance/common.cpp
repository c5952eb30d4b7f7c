/*
 * Runs maintenance writes in bounded transactions, so that a long run commits as it goes, and
 * passes on the store's edge count.
 */
#include "corelib/maintenance/common.h"

#include <algorithm>

#include "corelib/store/content_guard.h"
#include "corelib/store/edges.h"
#include "corelib/store/row_util.h"

namespace qv::cli::commands {

Status write_in_batches(const store::CausalStore& store, size_t count,
                        const std::function<Status(sqlite::Connection&, size_t)>& write) {
    for (size_t start = 0; start < count; start += kMaintenanceWriteBatch) {
        // With a count of 2500 the batches are 0-999, 1000-1999 and 2000-2499. Connection and
        // transaction are scoped to one pass of the loop, so neither is held across batches.
        const size_t end = std::min(count, start + kMaintenanceWriteBatch);
        QV_TRY(pc, store.conn());
        QV_TRY(txn, store::begin_guarded_write(store, pc.conn()));
        for (size_t k = start; k < end; ++k) {
            Status written = write(pc.conn(), k);
            if (!written.ok()) {
                QV_CHECK(txn.commit());
                return written;
            }
        }
        QV_CHECK(txn.commit());
    }
    return Status::Ok();
}

Result<int64_t> count_edges(const store::CausalStore& store) { return store::count_edges(store); }

}  // namespace qv::cli::commands

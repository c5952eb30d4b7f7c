// What the maintenance modules share: the batch size of their writers and
// the edge count their reports print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "corelib/store/store.h"
#include "corelib/util/result.h"

// Namespace commands: the name the maintenance commands give these, kept
// where every front end reaches them.
namespace qv::cli::commands {

// Rows written per committed transaction by the maintenance writers.
inline constexpr size_t kMaintenanceWriteBatch = 1000;

// Calls `write(conn, k)` for k = 0 .. count-1 in order, on one pooled
// connection per kMaintenanceWriteBatch calls, each batch in one committed
// transaction, a guarded write (store/content_guard.h: on a pinned store a
// batch after a replacement of the content writes nothing and the run ends
// with kContentReplaced). A failed call ends the run: what its batch wrote
// so far is committed and its error returned.
Status write_in_batches(const store::CausalStore& store, size_t count,
                        const std::function<Status(sqlite::Connection&, size_t)>& write);

// Every edge row of the store, live or retired. Error: the database's.
Result<int64_t> count_edges(const store::CausalStore& store);

}  // namespace qv::cli::commands

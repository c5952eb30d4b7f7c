// What the maintenance modules share: the batch size of their writers and
// the edge count their reports print.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corelib/store/store.h"
#include "corelib/util/result.h"

// Namespace commands: the name the maintenance commands give these, kept
// where every front end reaches them.
namespace qv::cli::commands {

// Rows written per committed transaction by the maintenance writers.
inline constexpr size_t kMaintenanceWriteBatch = 1000;

// Every edge row of the store, live or retired. Error: the database's.
Result<int64_t> count_edges(const store::CausalStore& store);

}  // namespace qv::cli::commands

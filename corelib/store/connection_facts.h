// What every connection a store opens shares, for the files that run
// connections of their own beside the pool (the checkpointer, the state
// witness): the busy timeout, and SQLite's count of other connections'
// commits.
#pragma once

#include <cstdint>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

namespace qv::store {

// Busy timeout of every pooled connection.
inline constexpr int kBusyTimeoutMs = 5000;

// SQLite's data_version of `conn`: changes whenever another connection
// commits to the database. Error: the database's.
Result<int64_t> data_version(sqlite::Connection& conn);

}  // namespace qv::store

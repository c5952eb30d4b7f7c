// The state of the database that one connection sees, for copies held in
// memory between calls: such a copy answers only while the mark it was read
// under is unchanged.
#pragma once

#include <cstdint>

#include "corelib/util/result.h"

namespace qv::sqlite {
class Connection;
}

namespace qv::store {

class CausalStore;

struct DbMark {
    uint64_t connection = 0;   // sqlite::Connection::serial
    int64_t data_version = 0;  // moves with another connection's commit
    uint64_t write_epoch = 0;  // moves with a commit of the pool's own connections
    bool operator==(const DbMark&) const = default;
};

// The mark of `conn` now; read inside the caller's read transaction, the
// mark of that transaction's snapshot. Error: the data_version pragma's.
Result<DbMark> read_db_mark(const CausalStore& store, sqlite::Connection& conn);

}  // namespace qv::store

#include "corelib/store/db_mark.h"

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/store.h"

namespace qv::store {

Result<DbMark> read_db_mark(const CausalStore& store, sqlite::Connection& conn) {
    // The epoch first: a commit of `conn` itself cannot come between the two
    // reads, and any other connection's changes data_version.
    const uint64_t epoch = store.pool()->write_epoch();
    QV_TRY(version, data_version(conn));
    return DbMark{conn.serial(), version, epoch};
}

}  // namespace qv::store

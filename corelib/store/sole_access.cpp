#include "corelib/store/sole_access.h"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "corelib/store/file_copies.h"

namespace qv::store {

namespace {

constexpr std::string_view kLockingModeExclusive = "PRAGMA locking_mode=EXCLUSIVE";
// The first access in exclusive locking mode takes the file lock (on a WAL
// database, the exclusive lock that idle connections' shared locks block);
// BEGIN EXCLUSIVE does the same for a rollback-journal database.
constexpr std::string_view kTakeLock = "BEGIN EXCLUSIVE; SELECT count(*) FROM sqlite_master; COMMIT";
// Answers (busy, log frames, frames checkpointed).
constexpr std::string_view kCheckpointTruncate = "PRAGMA wal_checkpoint(TRUNCATE)";

Status checkpoint_truncate(sqlite::Connection& conn) {
    QV_TRY(st, conn.prepare(kCheckpointTruncate));
    QV_TRY(row, st.step());
    if (row && st.column_int64(0) != 0) return Error("checkpoint could not finish");
    return Status::Ok();
}

// Copies the main database of `from` into `dest` in one backup step.
Status backup_connection(sqlite::Connection& from, const std::filesystem::path& dest) {
    QV_TRY(name, sqlite::FileName::of(dest));
    QV_TRY(out, sqlite::Connection::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    return copy_pages(from, out);
}

}  // namespace

Result<SoleAccess> SoleAccess::open(const std::filesystem::path& path) {
    QV_TRY(name, sqlite::FileName::of(path));
    QV_TRY(conn, sqlite::Connection::open(name, SQLITE_OPEN_READWRITE));
    QV_CHECK(conn.busy_timeout(0));
    QV_CHECK(conn.exec(kLockingModeExclusive));
    Status locked = conn.exec(kTakeLock);
    if (!locked.ok()) {
        if ((conn.last_error_code() & 0xFF) == SQLITE_BUSY) return Error(ErrorKind::InUse, std::string(kDatabaseInUse));
        return locked.error();
    }
    return SoleAccess(std::move(conn));
}

Status SoleAccess::fold_wal() { return checkpoint_truncate(conn_); }

Status SoleAccess::backup_to(const std::filesystem::path& dest) { return backup_connection(conn_, dest); }

Status backup_to(const CausalStore& store, const std::filesystem::path& dest) {
    QV_TRY(pc, store.conn());
    return backup_connection(pc.conn(), dest);
}

Status fold_wal(const CausalStore& store) {
    QV_TRY(pc, store.conn());
    return checkpoint_truncate(pc.conn());
}

}  // namespace qv::store

#include "corelib/store/file_copies.h"

#include <fmt/format.h>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/migrate.h"
#include "corelib/store/schema.h"
#include "corelib/store/store.h"

namespace qv::store {

namespace {

constexpr std::string_view kVacuumInto = "VACUUM INTO ?1";
constexpr std::string_view kUserVersion = "PRAGMA user_version";
constexpr std::string_view kCountSchema = "SELECT COUNT(*) FROM sqlite_master";
constexpr std::string_view kNotReadable = "{} is not a readable database";
constexpr std::string_view kPageSize = "PRAGMA page_size";
// The page size holds once the first write (entering WAL mode) fixes it; a
// pragma takes no bound value, and the size is an integer.
constexpr std::string_view kSetPageSizeAndWal = "PRAGMA page_size = {}; PRAGMA journal_mode = WAL";

// A connection of its own on a plain file name, waiting for locks as the pool does.
Result<sqlite::Connection> open_plain(const std::filesystem::path& path, int flags) {
    QV_TRY(name, sqlite::FileName::of(path));
    QV_TRY(conn, sqlite::Connection::open(name, flags));
    QV_CHECK(conn.busy_timeout(kBusyTimeoutMs));
    return conn;
}

}  // namespace

Status copy_pages(sqlite::Connection& from, sqlite::Connection& to) {
    sqlite3_backup* backup = sqlite3_backup_init(to.raw(), "main", from.raw(), "main");
    if (backup == nullptr) return to.error_from(sqlite3_errcode(to.raw()));
    const int step = sqlite3_backup_step(backup, -1);
    const int finish = sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE) return to.error_from(step);
    if (finish != SQLITE_OK) return to.error_from(finish);
    return Status::Ok();
}

Status vacuum_into(const std::filesystem::path& db, const std::filesystem::path& target) {
    QV_TRY(conn, open_plain(db, SQLITE_OPEN_READWRITE));
    // The target is opened as ATTACH opens a name: a URI when it looks like
    // one, hence the file name.
    QV_TRY(target_name, sqlite::FileName::of(target));
    QV_TRY(stmt, conn.prepare(kVacuumInto));
    QV_CHECK(stmt.bind(1, target_name.str()));
    QV_TRY(done, stmt.execute());
    (void)done;
    return Status::Ok();
}

Result<int64_t> check_store_file(const std::filesystem::path& path) {
    auto version = [&]() -> Result<int64_t> {
        QV_TRY(conn, open_plain(path, SQLITE_OPEN_READONLY));
        // Reading the schema makes SQLite parse the file's header and pages.
        QV_TRY(tables, conn.query_int64(kCountSchema));
        (void)tables;
        return conn.query_int64(kUserVersion);
    }();
    if (!version.ok()) return version.error().context(fmt::format(kNotReadable, path.string()));
    if (*version > SCHEMA_VERSION) return migrate::newer_version_error(*version);
    return version;
}

Result<int64_t> page_size_of(const std::filesystem::path& path) {
    QV_TRY(conn, open_plain(path, SQLITE_OPEN_READONLY));
    return conn.query_int64(kPageSize);
}

Status create_with_page_size(const std::filesystem::path& path, int64_t page_size) {
    QV_TRY(conn, open_plain(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    return conn.exec(fmt::format(fmt::runtime(kSetPageSizeAndWal), page_size));
}

bool refused_as_damaged(const std::filesystem::path& path) {
    auto conn = open_plain(path, SQLITE_OPEN_READONLY);
    if (!conn.ok() || conn->query_int64(kCountSchema).ok()) return false;
    const int code = sqlite3_errcode(conn->raw()) & 0xFF;
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

Status install_copy(const std::filesystem::path& source, const std::filesystem::path& target) {
    QV_TRY(from, open_plain(source, SQLITE_OPEN_READONLY));
    QV_TRY(to, open_plain(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    return copy_pages(from, to);
}

Status backup_file(const std::filesystem::path& source, const std::filesystem::path& dest) {
    // Read-write, so that the log of a writer that died can be recovered.
    QV_TRY(from, open_plain(source, SQLITE_OPEN_READWRITE));
    QV_TRY(to, open_plain(dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    return copy_pages(from, to);
}

Status backup_to(const CausalStore& store, const std::filesystem::path& dest) {
    QV_TRY(pc, store.conn());
    QV_TRY(to, open_plain(dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    return copy_pages(pc.conn(), to);
}

}  // namespace qv::store

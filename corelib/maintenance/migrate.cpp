/*
 * Brackets the migrations with two reads of the schema version on one connection, so equal before
 * and after values mean the run left the version unchanged.
 */
#include "corelib/maintenance/migrate.h"

#include "corelib/maintenance/stats.h"
#include "corelib/store/migrate.h"
#include "corelib/store/store.h"

namespace qv::cli::commands {

namespace {
constexpr std::string_view kUserVersion = "PRAGMA user_version";
}  // namespace

Result<MigrationRun> migrate_database(const std::filesystem::path& db) {
    QV_TRY(conn, store::open_plain_connection(db));
    MigrationRun run;
    // Has to be read before run_migrations, which may raise it.
    QV_TRY(before, query_i64(conn, kUserVersion));
    run.before = before;
    QV_CHECK(migrate::run_migrations(conn));
    QV_TRY(after, query_i64(conn, kUserVersion));
    run.after = after;
    return run;
}

}  // namespace qv::cli::commands

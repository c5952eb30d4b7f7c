// The schema migration of `migrate`: the migration ladder run on a plain
// connection to a database file, with the schema version before and after.
#pragma once

#include <cstdint>
#include <filesystem>

#include "corelib/util/result.h"

// Namespace commands: the name the migrate command gives this function,
// kept where every front end reaches it.
namespace qv::cli::commands {

// PRAGMA user_version before and after the run.
struct MigrationRun {
    int64_t before = 0;
    int64_t after = 0;
};

// Opens `db` (created when missing) without the store's checks and runs every
// migration up to the current schema version. Error: the open's, the
// version reads', or the migration's ("DB schema version {} is newer than
// supported {}" for a newer file).
Result<MigrationRun> migrate_database(const std::filesystem::path& db);

}  // namespace qv::cli::commands

// The schema ladder: brings a database of any older layout up to
// store::SCHEMA_VERSION inside one transaction, creates a fresh one directly
// and refuses a newer one. Run by every store opener on its first connection
// before any other work.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

namespace qv::migrate {

// Foreign keys off, migrate_schema, foreign keys on again (also after a
// failure), then report_foreign_key_violations, on every run. Error: the
// ladder's, or the re-enabling's.
Status run_migrations(sqlite::Connection& conn);

// Runs "PRAGMA foreign_key_check" and reports on standard error: the
// violations found ("[migrate] foreign_key_check: {} violation(s) in legacy
// data (kept as-is): {}") or a check that could not run ("[migrate]
// foreign_key_check failed to run: {}"); nothing when there is none. Rows are
// never changed and nothing fails.
void report_foreign_key_violations(sqlite::Connection& conn);
// The report of a check that could not run, with the error text.
void report_foreign_key_check_failure(std::string_view error);

// The ladder in one transaction, which takes the write lock up front unless
// the database is already at version 19 (then it writes nothing, or retries
// holding the lock when it must and another writer came first); any failure
// rolls everything back and is returned. A stored version above 19 fails
// with "DB schema version {} is newer than supported {}".
Status migrate_schema(sqlite::Connection& conn);

// "DB schema version {stored} is newer than supported 19".
Error newer_version_error(int64_t stored);

// The version of a database whose user_version is unset, from its columns:
// 19 when causal_edges is missing (fresh), else 1..9.
Result<int64_t> detect_version(sqlite::Connection& conn);

// True when a table of that name exists. Error: the query's.
Result<bool> table_exists(sqlite::Connection& conn, std::string_view name);
// Column names of a table (empty for a missing table). Error: the query's.
Result<std::set<std::string>> column_names(sqlite::Connection& conn, std::string_view table);

// "UPDATE meta_causal_edges SET discovered_at = ?1 WHERE discovered_at = 0".
Status backfill_meta_discovered_at(sqlite::Connection& conn, int64_t now);

// One function per step from 10 to 19 (the earlier ones are internal).
Status migrate_to_v10(sqlite::Connection& conn);
Status migrate_to_v11(sqlite::Connection& conn);
Status migrate_to_v12(sqlite::Connection& conn);
Status migrate_to_v13(sqlite::Connection& conn);
Status migrate_to_v14(sqlite::Connection& conn);
Status migrate_to_v15(sqlite::Connection& conn);
Status migrate_to_v16(sqlite::Connection& conn);
Status migrate_to_v17(sqlite::Connection& conn);
Status migrate_to_v18(sqlite::Connection& conn);
Status migrate_to_v19(sqlite::Connection& conn);

}  // namespace qv::migrate

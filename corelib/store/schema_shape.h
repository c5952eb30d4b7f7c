// Whether a database has the tables of schema version 19 in a form this
// system can read and write, compared against a reference built in memory
// from SCHEMA_BATCH (so the two cannot drift apart).
//
// What is compared, table by table in SCHEMA_BATCH's order, stopping at the
// first difference:
// - every column of the reference is there, with the same type affinity and
//   collation; not NOT NULL where the reference allows NULL (writes store
//   NULL there); no default of its own that differs from the reference's
//   where writes rely on the default (a NOT NULL column without a default is
//   always written, so a default there is never used);
// - the same primary key, and AUTOINCREMENT exactly where the reference has
//   it (ids are never handed out twice);
// - a column the reference lacks can be left out of a row (nullable or with
//   a default): the migration ladder keeps legacy columns, and `refute
//   --store` adds two of its own;
// - no CHECK constraint, foreign key or UNIQUE constraint that the reference
//   lacks (they would refuse rows this system writes); every UNIQUE
//   constraint of the reference (upserts name them);
// - exactly the reference's named indexes on these tables, each defined as
//   the reference defines it;
// - no trigger anywhere (it would act on every write).
// Accepted as the migration ladder leaves them in tables it never rebuilds:
// columns in another order, a NOT NULL, default, CHECK or foreign key of the
// reference that a column lacks. Other tables and views are not looked at.
#pragma once

#include <optional>
#include <string>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

namespace qv::store {

// The first way the schema of the main database on `conn` differs from the
// reference, as a phrase ("it has no table bm25_index", "table
// causal_edges has no column bias_flag"), or nullopt when it has none.
// Reads only. Error: SQLite's text for a schema query.
Result<std::optional<std::string>> schema_difference(sqlite::Connection& conn);

}  // namespace qv::store

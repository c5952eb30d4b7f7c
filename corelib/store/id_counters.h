// The ids a store's lesson tables have handed out: the AUTOINCREMENT counter
// of causal_edges and of meta_causal_edges, and moving a rebuilt file's new
// rows above ids handed out meanwhile. Every function runs on the caller's
// connection; none opens a transaction.
#pragma once

#include <cstdint>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

namespace qv::store {

// The tables whose ids name lessons to callers (invalidate_decision,
// invalidate_pattern).
enum class LessonTable { kCausalEdges, kMetaEdges };

// The highest id `table` has handed out: its counter, or its largest id when
// that is higher (a row written with its own id); 0 when none. Error: the
// database's.
Result<int64_t> ids_handed_out(sqlite::Connection& conn, LessonTable table);

// Adds `by` to the id of every row of `table` whose id is above `above`, and
// raises the counter to the largest id. The rows are ones no other row
// names (a rebuild's import writes none that do). Error: the database's.
Status move_ids_up(sqlite::Connection& conn, LessonTable table, int64_t above, int64_t by);

}  // namespace qv::store

// The ids a store's lesson tables have handed out: the AUTOINCREMENT counter
// of causal_edges and of meta_causal_edges, and moving rows of a file about
// to replace another's content to other ids, so that none takes an id the
// replaced file handed out for another lesson. A moved causal edge takes
// every column that names it along (edge_references.h). Every function runs
// on the caller's connection; none opens a transaction.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

namespace qv::store {

// The tables whose ids name lessons to callers (invalidate_decision,
// invalidate_pattern).
enum class LessonTable { kCausalEdges, kMetaEdges };

// "causal_edges" or "meta_causal_edges".
std::string_view lesson_table_name(LessonTable table);

// The highest id `table` has handed out: its counter, or its largest id when
// that is higher (a row written with its own id); 0 when none, or when the
// file has no such table. Error: the database's.
Result<int64_t> ids_handed_out(sqlite::Connection& conn, LessonTable table);

struct IdMove {
    int64_t from = 0;
    int64_t to = 0;
};

// Moves the row of `table` with id `from` to `to`, for each move, and
// raises the counter to the largest id. Every `to` is above all ids of the
// table and of the columns naming its rows. Reads causal_edges whole for the
// edges naming moved ones: never under a write lock. In the caller's
// transaction; foreign keys are deferred to its commit. Error: the
// database's.
Status move_rows(sqlite::Connection& conn, LessonTable table, const std::vector<IdMove>& moves);

// Adds `by` to the id of every row of `table` whose id is above `above`,
// and raises the counter to the largest id. `naming` lists the causal edges
// (by their ids before the move) whose superseded_by or influenced_by names
// a moved edge: edges_naming_above read it before. Reads only the moved
// rows and those that name them, so it may run under a write lock. In the
// caller's transaction; foreign keys are deferred to its commit. Error: the
// database's.
Status move_ids_up(sqlite::Connection& conn, LessonTable table, int64_t above, int64_t by,
                   const std::vector<int64_t>& naming = {});

}  // namespace qv::store

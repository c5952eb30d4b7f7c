// The columns that name causal edges by id, besides causal_edges.id:
// edge_embeddings.edge_id, decision_forks.edge_id_a and edge_id_b (the
// smaller id first), causal_edges.superseded_by and the ids of
// causal_edges.influenced_by (a JSON array text). When edges move to other
// ids (id_counters.h) these move with them. An influenced_by text that is
// no array of integers is left as it is: its readers take it as naming no
// edge. Every function runs on the caller's connection and transaction,
// with foreign keys off or deferred until the moves are whole.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

namespace qv::store {

// The ids of the causal edges whose superseded_by or influenced_by names an
// edge for which `named` is true. Reads causal_edges whole: never under a
// write lock. Error: the database's.
Result<std::vector<int64_t>> edges_naming(sqlite::Connection& conn, const std::function<bool(int64_t)>& named);

// The same for the edges above `above`.
Result<std::vector<int64_t>> edges_naming_above(sqlite::Connection& conn, int64_t above);

// Rewrites superseded_by and the influenced_by ids of the causal edges
// `edges` through `to` (an id that does not move maps to itself). Error: the
// database's.
Status rename_edges_named_by(sqlite::Connection& conn, const std::vector<int64_t>& edges,
                             const std::function<int64_t(int64_t)>& to);

// Moves the embedding and the forks of edge `from` to `to`, an id no row of
// either names. Error: the database's.
Status move_edge_references(sqlite::Connection& conn, int64_t from, int64_t to);

// Adds `by` to every edge id above `above` in edge_embeddings and
// decision_forks. Reads only those rows. Error: the database's.
Status shift_edge_references(sqlite::Connection& conn, int64_t above, int64_t by);

}  // namespace qv::store

/*
 * Finds the causal edges whose rows name given ids and rewrites those ids when edges are
 * renumbered. Finding and rewriting are separate passes: the finders return edge ids, and the
 * rename takes such a list and re-reads each row by id. Embeddings and forks are instead changed
 * by plain SQL updates, for one edge or for a whole range. An error ends a function at once with
 * its earlier updates already made, so undoing them falls to the caller's transaction.
 */
#include "corelib/store/edge_references.h"

#include <optional>
#include <string>
#include <string_view>

#include "corelib/store/edges.h"
#include "corelib/store/row_util.h"

namespace qv::store {

namespace {

constexpr std::string_view kEdgesWithReferences =
    "SELECT id, superseded_by, influenced_by FROM causal_edges\n"
    "WHERE superseded_by IS NOT NULL OR influenced_by IS NOT NULL";
constexpr std::string_view kReferencesOfEdge = "SELECT superseded_by, influenced_by FROM causal_edges WHERE id = ?1";
// In both setters the new value is ?1 and the edge's id ?2, so the value is bound first.
constexpr std::string_view kSetSupersededBy = "UPDATE causal_edges SET superseded_by = ?1 WHERE id = ?2";
constexpr std::string_view kSetInfluencedBy = "UPDATE causal_edges SET influenced_by = ?1 WHERE id = ?2";

constexpr std::string_view kMoveEmbedding = "UPDATE edge_embeddings SET edge_id = ?2 WHERE edge_id = ?1";
// The smaller id of a pair stays first.
constexpr std::string_view kMoveForksA =
    "UPDATE decision_forks SET edge_id_a = min(?2, edge_id_b), edge_id_b = max(?2, edge_id_b) WHERE edge_id_a = ?1";
// SQLite evaluates both right-hand sides against the old row, so max still sees the old edge_id_a.
// Moving 9 to 2 turns the pair (4, 9) into (2, 4).
constexpr std::string_view kMoveForksB =
    "UPDATE decision_forks SET edge_id_a = min(edge_id_a, ?2), edge_id_b = max(edge_id_a, ?2) WHERE edge_id_b = ?1";

// Two steps, as a row may not take a key another row still holds: the moved
// ids go below -(?1 + ?2) first, then back to their new values.
constexpr std::string_view kEmbeddingsToNegative =
    "UPDATE edge_embeddings SET edge_id = -(edge_id + ?2) WHERE edge_id > ?1";
constexpr std::string_view kEmbeddingsBack = "UPDATE edge_embeddings SET edge_id = -edge_id WHERE edge_id < -?1";
// The WHERE takes a row when either id is above the bound, so each column needs its own CASE: with
// ?1 = 10 and ?2 = 5, (4, 12) becomes (4, -17), and kForksBack makes it (4, 17).
constexpr std::string_view kForksToNegative =
    "UPDATE decision_forks\n"
    "SET edge_id_a = CASE WHEN edge_id_a > ?1 THEN -(edge_id_a + ?2) ELSE edge_id_a END,\n"
    "    edge_id_b = CASE WHEN edge_id_b > ?1 THEN -(edge_id_b + ?2) ELSE edge_id_b END\n"
    "WHERE edge_id_a > ?1 OR edge_id_b > ?1";
constexpr std::string_view kForksBack =
    "UPDATE decision_forks\n"
    "SET edge_id_a = CASE WHEN edge_id_a < -?1 THEN -edge_id_a ELSE edge_id_a END,\n"
    "    edge_id_b = CASE WHEN edge_id_b < -?1 THEN -edge_id_b ELSE edge_id_b END\n"
    "WHERE edge_id_a < -?1 OR edge_id_b < -?1";

// What an edge's row names: superseded_by when it is an integer, the ids of
// influenced_by when it is an array of integers.
struct Named {
    std::optional<int64_t> superseded_by;
    std::optional<std::vector<int64_t>> influenced_by;
};

// A column of another type, NULL included, leaves its field unset, which later means there is
// nothing to match or rewrite.
Named named_in(const sqlite::Statement& stmt, int superseded_col, int influenced_col) {
    Named n;
    if (stmt.column_type(superseded_col) == sqlite::ColumnType::Integer) {
        n.superseded_by = stmt.column_int64(superseded_col);
    }
    if (stmt.column_type(influenced_col) == sqlite::ColumnType::Text) {
        n.influenced_by = parse_influenced_by(stmt.column_text(influenced_col));
    }
    return n;
}

bool names_any(const Named& n, const std::function<bool(int64_t)>& named) {
    if (n.superseded_by && named(*n.superseded_by)) return true;
    if (!n.influenced_by) return false;
    for (int64_t id : *n.influenced_by) {
        if (named(id)) return true;
    }
    return false;
}

}  // namespace

Result<std::vector<int64_t>> edges_naming(sqlite::Connection& conn, const std::function<bool(int64_t)>& named) {
    std::vector<int64_t> out;
    QV_TRY(stmt, conn.prepare(kEdgesWithReferences));
    for (;;) {
        QV_TRY(row, stmt.step());
        if (!row) return out;
        // An edge is listed once even when both of its columns match, since names_any gives one
        // answer per row.
        if (names_any(named_in(stmt, 1, 2), named)) out.push_back(stmt.column_int64(0));
    }
}

Result<std::vector<int64_t>> edges_naming_above(sqlite::Connection& conn, int64_t above) {
    return edges_naming(conn, [above](int64_t id) { return id > above; });
}

Status rename_edges_named_by(sqlite::Connection& conn, const std::vector<int64_t>& edges,
                             const std::function<int64_t(int64_t)>& to) {
    if (edges.empty()) return Status::Ok();
    QV_TRY(read, conn.prepare_cached(kReferencesOfEdge));
    for (int64_t id : edges) {
        QV_CHECK(read.bind(1, id));
        QV_TRY(found, read.step());
        Named n = found ? named_in(read, 0, 1) : Named{};
        // The values are already held in n, and SQLite refuses new bindings on a stepped statement
        // until it is reset.
        read.reset();
        // A value that names no edge, or none that moves, stays as written.
        if (n.superseded_by && to(*n.superseded_by) != *n.superseded_by) {
            QV_CHECK(rows::execute_bound(conn, kSetSupersededBy, to(*n.superseded_by), id));
        }
        if (!n.influenced_by) continue;
        bool moved = false;
        for (int64_t& named : *n.influenced_by) {
            // Each id is mapped once from its stored value, so chains don't run on: with 5 to 6
            // and 6 to 7, [5, 6] becomes [6, 7].
            const int64_t now = to(named);
            moved = moved || now != named;
            named = now;
        }
        if (!moved) continue;
        QV_CHECK(rows::execute_bound(conn, kSetInfluencedBy, influenced_by_text(*n.influenced_by), id));
    }
    return Status::Ok();
}

Status move_edge_references(sqlite::Connection& conn, int64_t from, int64_t to) {
    QV_CHECK(rows::execute_bound(conn, kMoveEmbedding, from, to));
    QV_CHECK(rows::execute_bound(conn, kMoveForksA, from, to));
    return rows::execute_bound(conn, kMoveForksB, from, to);
}

Status shift_edge_references(sqlite::Connection& conn, int64_t above, int64_t by) {
    QV_CHECK(rows::execute_bound(conn, kEmbeddingsToNegative, above, by));
    // The bound is above + by because the parked ids all lie below its negative: with above = 10
    // and by = 5, id 11 is parked at -16, which is below -15, and returns as 16. This relies on no
    // other stored id lying that low.
    QV_CHECK(rows::execute_bound(conn, kEmbeddingsBack, above + by));
    QV_CHECK(rows::execute_bound(conn, kForksToNegative, above, by));
    return rows::execute_bound(conn, kForksBack, above + by);
}

}  // namespace qv::store

/*
 * Finds the highest id a lesson table has given out and renumbers rows, either by a list of single
 * moves or by shifting a whole upper range. Both kinds of move defer foreign keys, rewrite what
 * names a causal edge while the rows still carry their old ids, then change the ids and lift the
 * counter. Rows of the meta table skip the rewriting step. The SQL for each table sits in
 * constants that one lookup picks from.
 */
#include "corelib/store/id_counters.h"

#include <unordered_map>

#include "corelib/store/edge_references.h"
#include "corelib/store/migrate.h"
#include "corelib/store/row_util.h"

namespace qv::store {

namespace {

constexpr std::string_view kSequenceTable = "sqlite_sequence";

// Each side is coalesced to 0 because SQLite's two-argument max gives NULL as soon as one argument
// is NULL, as with an empty table or one without a counter row.
constexpr std::string_view kEdgeIdsHandedOut =
    "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'causal_edges'), 0),\n"
    "           coalesce((SELECT max(id) FROM causal_edges), 0))";
constexpr std::string_view kMetaEdgeIdsHandedOut =
    "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'meta_causal_edges'), 0),\n"
    "           coalesce((SELECT max(id) FROM meta_causal_edges), 0))";
// A table without a counter (no AUTOINCREMENT table in the file).
constexpr std::string_view kLargestEdgeId = "SELECT max(coalesce(max(id), 0), 0) FROM causal_edges";
constexpr std::string_view kLargestMetaEdgeId = "SELECT max(coalesce(max(id), 0), 0) FROM meta_causal_edges";

constexpr std::string_view kMoveEdge = "UPDATE causal_edges SET id = ?2 WHERE id = ?1";
constexpr std::string_view kMoveMetaEdge = "UPDATE meta_causal_edges SET id = ?2 WHERE id = ?1";
// Two steps, as a row may not take an id another row still holds: the moved
// rows go below -(?1 + ?2) first, then back to their new ids.
constexpr std::string_view kEdgesToNegative = "UPDATE causal_edges SET id = -(id + ?2) WHERE id > ?1";
// Here ?1 is the sum of the shift's bound and distance, so a row already negative but not below
// minus that sum keeps its id.
constexpr std::string_view kEdgesBack = "UPDATE causal_edges SET id = -id WHERE id < -?1";
constexpr std::string_view kMetaEdgesToNegative = "UPDATE meta_causal_edges SET id = -(id + ?2) WHERE id > ?1";
constexpr std::string_view kMetaEdgesBack = "UPDATE meta_causal_edges SET id = -id WHERE id < -?1";
// A row given a higher id by an UPDATE leaves the counter where it was.
constexpr std::string_view kRaiseEdgeCounter =
    "UPDATE sqlite_sequence SET seq = (SELECT max(id) FROM causal_edges)\n"
    "WHERE name = 'causal_edges' AND seq < (SELECT max(id) FROM causal_edges)";
constexpr std::string_view kRaiseMetaEdgeCounter =
    "UPDATE sqlite_sequence SET seq = (SELECT max(id) FROM meta_causal_edges)\n"
    "WHERE name = 'meta_causal_edges' AND seq < (SELECT max(id) FROM meta_causal_edges)";
// Until the commit: a moved edge and the rows naming it move one by one.
constexpr std::string_view kDeferForeignKeys = "PRAGMA defer_foreign_keys = ON";

// Filled by position in statements(); all fields share one type, so a swapped pair would still
// compile.
struct TableStatements {
    std::string_view handed_out;
    std::string_view largest_id;
    std::string_view move;
    std::string_view to_negative;
    std::string_view back;
    std::string_view raise_counter;
};

TableStatements statements(LessonTable table) {
    if (table == LessonTable::kCausalEdges) {
        return {kEdgeIdsHandedOut, kLargestEdgeId, kMoveEdge, kEdgesToNegative, kEdgesBack, kRaiseEdgeCounter};
    }
    return {kMetaEdgeIdsHandedOut, kLargestMetaEdgeId, kMoveMetaEdge,
            kMetaEdgesToNegative,  kMetaEdgesBack,     kRaiseMetaEdgeCounter};
}

}  // namespace

std::string_view lesson_table_name(LessonTable table) {
    return table == LessonTable::kCausalEdges ? "causal_edges" : "meta_causal_edges";
}

Result<int64_t> ids_handed_out(sqlite::Connection& conn, LessonTable table) {
    QV_TRY(present, migrate::table_exists(conn, lesson_table_name(table)));
    if (!present) return int64_t{0};
    // SQLite creates sqlite_sequence only with the first AUTOINCREMENT table, and a statement
    // naming a missing table fails to prepare.
    QV_TRY(counted, migrate::table_exists(conn, kSequenceTable));
    const TableStatements sql = statements(table);
    return conn.query_int64(counted ? sql.handed_out : sql.largest_id);
}

Status move_rows(sqlite::Connection& conn, LessonTable table, const std::vector<IdMove>& moves) {
    if (moves.empty()) return Status::Ok();
    QV_CHECK(conn.exec(kDeferForeignKeys));
    if (table == LessonTable::kCausalEdges) {
        std::unordered_map<int64_t, int64_t> to;
        for (const IdMove& m : moves) to.emplace(m.from, m.to);
        QV_TRY(naming, edges_naming(conn, [&to](int64_t id) { return to.count(id) > 0; }));
        // Ids without a move map to themselves, since an edge may name moved and unmoved edges
        // side by side.
        QV_CHECK(rename_edges_named_by(conn, naming, [&to](int64_t id) {
            auto it = to.find(id);
            return it == to.end() ? id : it->second;
        }));
        for (const IdMove& m : moves) QV_CHECK(move_edge_references(conn, m.from, m.to));
    }
    const TableStatements sql = statements(table);
    // One direct update per row is enough, because every target lies above all ids in use and
    // cannot collide.
    for (const IdMove& m : moves) QV_CHECK(rows::execute_bound(conn, sql.move, m.from, m.to));
    return conn.exec(sql.raise_counter);
}

Status move_ids_up(sqlite::Connection& conn, LessonTable table, int64_t above, int64_t by,
                   const std::vector<int64_t>& naming) {
    QV_CHECK(conn.exec(kDeferForeignKeys));
    if (table == LessonTable::kCausalEdges) {
        QV_CHECK(rename_edges_named_by(conn, naming, [above, by](int64_t id) { return id > above ? id + by : id; }));
        QV_CHECK(shift_edge_references(conn, above, by));
    }
    const TableStatements sql = statements(table);
    // With above = 10 and by = 5, ids 11 and 16 become -16 and -21, then 16 and 21; adding 5
    // directly could set 11 to 16 while that id is still taken. Row 10 stays put.
    QV_CHECK(rows::execute_bound(conn, sql.to_negative, above, by));
    QV_CHECK(rows::execute_bound(conn, sql.back, above + by));
    return conn.exec(sql.raise_counter);
}

}  // namespace qv::store

#include "corelib/store/id_counters.h"

#include <string_view>

namespace qv::store {

namespace {

constexpr std::string_view kEdgeIdsHandedOut =
    "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'causal_edges'), 0),\n"
    "           coalesce((SELECT max(id) FROM causal_edges), 0))";
constexpr std::string_view kMetaEdgeIdsHandedOut =
    "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'meta_causal_edges'), 0),\n"
    "           coalesce((SELECT max(id) FROM meta_causal_edges), 0))";

// Two steps, as a row may not take an id another row still holds: the moved
// rows go below -(?1 + ?2) first, then back to their new ids.
constexpr std::string_view kEdgesToNegative = "UPDATE causal_edges SET id = -(id + ?2) WHERE id > ?1";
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

struct MoveStatements {
    std::string_view to_negative;
    std::string_view back;
    std::string_view raise_counter;
};

MoveStatements move_statements(LessonTable table) {
    if (table == LessonTable::kCausalEdges) return {kEdgesToNegative, kEdgesBack, kRaiseEdgeCounter};
    return {kMetaEdgesToNegative, kMetaEdgesBack, kRaiseMetaEdgeCounter};
}

}  // namespace

Result<int64_t> ids_handed_out(sqlite::Connection& conn, LessonTable table) {
    return conn.query_int64(table == LessonTable::kCausalEdges ? kEdgeIdsHandedOut : kMetaEdgeIdsHandedOut);
}

Status move_ids_up(sqlite::Connection& conn, LessonTable table, int64_t above, int64_t by) {
    const MoveStatements sql = move_statements(table);
    QV_TRY(to_negative, conn.prepare(sql.to_negative));
    QV_CHECK(to_negative.bind_all(above, by));
    QV_TRY(moved, to_negative.execute());
    (void)moved;
    QV_TRY(back, conn.prepare(sql.back));
    QV_CHECK(back.bind(1, above + by));
    QV_TRY(returned, back.execute());
    (void)returned;
    return conn.exec(sql.raise_counter);
}

}  // namespace qv::store

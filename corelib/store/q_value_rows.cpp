/*
 * Runs fixed read-only queries on the caller's connection: one yes-or-no check over whole tables,
 * look-ups by chunk id, and two full scans of narrow columns. The check comes first, since the
 * look-ups stand in for the graph load only where it answered true. Rows go through the strict
 * readers of row_util.h, so an unexpected column type ends a call with an error instead of a
 * converted value. Nothing here opens a transaction: calls that must agree with one another need
 * the caller's.
 */
#include "corelib/store/q_value_rows.h"

#include "corelib/store/row_util.h"

namespace qv::store {

namespace {

// Each condition names the columns graph_rows reads, with the types its
// strict readers take (REAL also from an integer; valid_to and task_tag may
// be NULL).
#define QV_CAUSAL_EDGE_TYPES_OFF                                                      \
    "typeof(from_id) <> 'text' OR typeof(to_id) <> 'text' "                           \
    "OR typeof(relation) <> 'text' OR typeof(confidence) NOT IN ('real', 'integer') " \
    "OR typeof(valid_to) NOT IN ('null', 'integer') OR typeof(task_tag) NOT IN ('null', 'text')"
// Starts with AND because it continues a list of conditions. typeof gives 'null' for NULL, so a
// NULL end or weight counts as a mismatch too.
#define QV_OTHER_ROWS_EXACT                                                                                        \
    "AND NOT EXISTS (SELECT 1 FROM meta_causal_edges WHERE valid_to IS NULL AND (typeof(from_id) <> 'text' "       \
    "OR typeof(to_id) <> 'text' OR typeof(confidence) NOT IN ('real', 'integer'))) "                               \
    "AND NOT EXISTS (SELECT 1 FROM cooccurrence_edges WHERE typeof(from_id) <> 'text' OR typeof(to_id) <> 'text' " \
    "OR typeof(weight) NOT IN ('real', 'integer'))"
#define QV_FACTS_AND_CHUNKS_EXACT                                                                \
    "SELECT NOT EXISTS (SELECT 1 FROM agent_facts WHERE valid_to IS NULL) "                      \
    "AND NOT EXISTS (SELECT 1 FROM chunks WHERE typeof(id) <> 'text' OR typeof(text) <> 'text' " \
    "OR typeof(created_at) <> 'integer' OR typeof(q_value) NOT IN ('real', 'integer')) "
// Each NOT EXISTS gives 1 or 0, so the whole is 1 on empty tables and 0 once, say, a single chunk
// stores its q_value as text.
constexpr std::string_view kGraphRowsByKeyExact = QV_FACTS_AND_CHUNKS_EXACT
    "AND NOT EXISTS (SELECT 1 FROM causal_edges WHERE " QV_CAUSAL_EDGE_TYPES_OFF ") " QV_OTHER_ROWS_EXACT;
// The same with the causal edges left to check the retired ones, found
// through the validity index (which the planner would not pick for IS NOT
// NULL without statistics).
constexpr std::string_view kGraphRowsByKeyExactBesideLive = QV_FACTS_AND_CHUNKS_EXACT
    "AND NOT EXISTS (SELECT 1 FROM causal_edges INDEXED BY idx_causal_valid WHERE valid_to IS NOT NULL AND (" QV_CAUSAL_EDGE_TYPES_OFF
    ")) " QV_OTHER_ROWS_EXACT;
constexpr std::string_view kChunkQValue = "SELECT q_value FROM chunks WHERE id = ?1";
// The id breaks ties in event_time. This order must stay the one of kEdgeConfidencesInLoadOrder,
// so that both give a chunk's confidences in the same sequence.
constexpr std::string_view kOutEdgeConfidences =
    "SELECT confidence FROM causal_edges WHERE from_id = ?1 ORDER BY event_time ASC, id ASC";
constexpr std::string_view kChunkQRows = "SELECT id, q_value FROM chunks";
constexpr std::string_view kEdgeConfidencesInLoadOrder =
    "SELECT from_id, confidence FROM causal_edges ORDER BY event_time ASC, id ASC";
// ?1 appears three times but is bound once. UNION ALL keeps repeats: a live causal edge and a
// co-occurrence edge from A to B give B twice.
constexpr std::string_view kActiveLinkTargets =
    "SELECT to_id FROM causal_edges WHERE from_id = ?1 AND valid_to IS NULL "
    "UNION ALL SELECT to_id FROM meta_causal_edges WHERE from_id = ?1 AND valid_to IS NULL "
    "UNION ALL SELECT to_id FROM cooccurrence_edges WHERE from_id = ?1";

// The id is bound as text, so a from_id stored as a blob never matches it.
template <class T>
Result<std::vector<T>> column_values(sqlite::Connection& conn, std::string_view sql, const std::string& id) {
    QV_TRY(stmt, conn.prepare_cached(sql));
    QV_CHECK(stmt.bind_all(id));
    return rows::read_rows<T>(stmt, [](const sqlite::Statement& r, T& v) { return rows::read_column(r, 0, v); });
}

}  // namespace

Result<bool> graph_rows_by_key_exact(sqlite::Connection& conn, bool live_edges_read) {
    // INDEXED BY makes the statement fail to prepare when idx_causal_valid is absent; that comes
    // back as an error, not as false.
    QV_TRY(exact, conn.query_int64(live_edges_read ? kGraphRowsByKeyExactBesideLive : kGraphRowsByKeyExact));
    return exact != 0;
}

// A NULL q_value is a column error from the strict double reader; nullopt is left for a missing
// row.
Result<std::optional<double>> chunk_q_value(sqlite::Connection& conn, const std::string& id) {
    return rows::first_value<double>(conn, kChunkQValue, id);
}

Result<std::vector<ChunkQRow>> chunk_q_rows(sqlite::Connection& conn) {
    QV_TRY(stmt, conn.prepare_cached(kChunkQRows));
    return rows::read_rows<ChunkQRow>(
        stmt, [](const sqlite::Statement& r, ChunkQRow& v) { return rows::read_columns(r, v.id, v.q_value); });
}

Result<std::vector<EdgeConfidenceRow>> edge_confidences_in_load_order(sqlite::Connection& conn) {
    QV_TRY(stmt, conn.prepare_cached(kEdgeConfidencesInLoadOrder));
    return rows::read_rows<EdgeConfidenceRow>(stmt, [](const sqlite::Statement& r, EdgeConfidenceRow& v) {
        return rows::read_columns(r, v.from_id, v.confidence);
    });
}

Result<std::vector<double>> out_edge_confidences(sqlite::Connection& conn, const std::string& id) {
    return column_values<double>(conn, kOutEdgeConfidences, id);
}

Result<std::vector<std::string>> active_link_targets(sqlite::Connection& conn, const std::string& id) {
    return column_values<std::string>(conn, kActiveLinkTargets, id);
}

}  // namespace qv::store

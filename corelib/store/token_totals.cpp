/*
 * Writes each chunk's token count and reads back the summed edge totals for one tag or for all.
 * The reader turns sums it cannot vouch for into nullopt.
 */
#include "corelib/store/token_totals.h"

namespace qv::store {
namespace {

constexpr std::string_view kInsertChunkTokens =
    "INSERT OR REPLACE INTO chunk_token_counts (chunk_id, tokens) VALUES (?1, ?2)";
// The row tagged -1 marks totals that can no longer be trusted; it counts
// for every tag.
constexpr std::string_view kSelectLiveEdgeTotals =
    "SELECT COALESCE(SUM(live_edges) FILTER (WHERE tagged >= 0), 0),"
    " COALESCE(SUM(tokens) FILTER (WHERE tagged >= 0), 0), COALESCE(SUM(uncounted), 0)"
    " FROM edge_token_totals WHERE tagged < 0 OR ?1 IS NULL OR (tagged = 1 AND task_tag = ?1)";

}  // namespace

Status record_chunk_tokens(sqlite::Connection& conn, std::string_view chunk_id, uint64_t tokens) {
    QV_TRY(stmt, conn.prepare_cached(kInsertChunkTokens));
    QV_CHECK(stmt.bind_all(chunk_id, tokens));
    QV_TRY(done, stmt.execute());
    (void)done;
    return Status::Ok();
}

Result<std::optional<LiveEdgeTotals>> live_edge_totals(sqlite::Connection& conn,
                                                       const std::optional<std::string>& task_tag) {
    QV_TRY(stmt, conn.prepare_cached(kSelectLiveEdgeTotals));
    QV_CHECK(stmt.bind(1, task_tag));
    QV_TRY(row, stmt.step());
    // An aggregate without GROUP BY yields one row even when nothing matches, so a tag with no
    // rows gives totals of 0 and 0, not nullopt.
    if (!row) return std::optional<LiveEdgeTotals>();
    const int64_t edges = stmt.column_int64(0), tokens = stmt.column_int64(1), uncounted = stmt.column_int64(2);
    // Rows of 10 edges and 200 tokens beside a -1 row with uncounted 1 sum to 10, 200 and 1, hence
    // nullopt. The sign tests come before the casts, which would turn -1 into a huge count.
    if (uncounted != 0 || edges < 0 || tokens < 0) return std::optional<LiveEdgeTotals>();
    return std::optional<LiveEdgeTotals>(LiveEdgeTotals{static_cast<uint64_t>(edges), static_cast<uint64_t>(tokens)});
}

}  // namespace qv::store

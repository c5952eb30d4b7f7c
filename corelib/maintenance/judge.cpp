/*
 * Supplies edges for judging and stores the verdicts. The read ranks edges by confidence, and the
 * write changes that same confidence, so a verdict can alter which edges a later read returns. The
 * edge id carried in each row is what ties a verdict to its edge.
 */
#include "corelib/maintenance/judge.h"

#include <algorithm>

#include "corelib/store/content_guard.h"
#include "corelib/store/row_util.h"

namespace qv::cli::commands {

namespace {

namespace rows = store::rows;

// Column order is part of the contract with the row reader below: the directory line is read from
// the front of the row and the edge id from index 5. A column added before the id means changing
// that index too.
constexpr std::string_view kSelectStrongestEdges =
    "SELECT cf.id, ce.task_tag, cf.text, ct.text, ce.relation, ce.id"
    "\n             FROM causal_edges ce"
    "\n             JOIN chunks cf ON cf.id = ce.from_id"
    "\n             JOIN chunks ct ON ct.id = ce.to_id"
    "\n             ORDER BY ce.confidence DESC, ce.event_time DESC, ce.id DESC"
    "\n             LIMIT ?1";

constexpr std::string_view kUpdateEdgeJudgment =
    "UPDATE causal_edges SET confidence = ?2, discovered_by = ?3"
    "\n             WHERE id = ?1 AND valid_to IS NULL";

}  // namespace

Result<std::vector<JudgedEdge>> strongest_edges(const store::CausalStore& store, int64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSelectStrongestEdges));
    QV_CHECK(stmt.bind(1, limit));
    return rows::collect<JudgedEdge>(stmt, [](const sqlite::Statement& r) -> Result<JudgedEdge> {
        JudgedEdge e;
        QV_TRY(row, store::DirectoryRow::from_row(r));
        e.row = std::move(row);
        QV_CHECK(rows::read_columns_from(r, 5, e.edge_id));
        return e;
    });
}

Result<int64_t> write_edge_judgment(const store::CausalStore& store, int64_t edge_id, double confidence,
                                    std::string_view discovered_by) {
    // NaN fails both comparisons of clamp; it is no confidence at all.
    const double clamped = confidence >= 0.0 ? std::min(confidence, 1.0) : 0.0;
    // The guarded write's callback returns only a status, so the row count leaves it through this
    // captured variable.
    int64_t changed = 0;
    QV_CHECK(store::write_guarded(store, [&](sqlite::Connection& conn) -> Status {
        QV_TRY(stmt, conn.prepare_cached(kUpdateEdgeJudgment));
        QV_CHECK(stmt.bind_all(edge_id, clamped, discovered_by));
        QV_TRY(done, stmt.execute());
        changed = done;
        return Status::Ok();
    }));
    return changed;
}

}  // namespace qv::cli::commands

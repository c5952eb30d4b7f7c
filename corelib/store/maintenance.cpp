/*
 * Reads live causal edges in event-time order and writes maintenance results back: bridge edges
 * between unconnected pairs, refutation grades and outcome polarity. The two bulk writers work in
 * slices of kMaintenanceWriteBatch, each in its own transaction, so a later failure leaves earlier
 * slices committed. The functions share no state but the database. On a table without the
 * refutation columns, ensure_refutation_columns has to run before store_refutations, whose UPDATE
 * names them.
 */
#include "corelib/store/maintenance.h"

#include <algorithm>
#include <array>

#include "corelib/store/row_util.h"

namespace qv::store {

namespace {

// The inner joins leave out an edge when either end has no chunk row, while kSelectLiveEdgeEnds
// returns it. The column order must match the read_columns call in link_edge_rows.
constexpr std::string_view kSelectLinkRows =
    "SELECT ce.rowid, ce.from_id, ce.to_id, cf.text, ct.text,\n"
    "ce.task_tag, ce.confidence, ce.event_time\n"
    "FROM causal_edges ce\n"
    "JOIN chunks cf ON cf.id = ce.from_id\n"
    "JOIN chunks ct ON ct.id = ce.to_id\n"
    "WHERE ce.valid_to IS NULL\n"
    "ORDER BY ce.event_time ASC, ce.rowid ASC";
// There is no valid_to condition, so a retired edge also counts and keeps a bridge from being
// added; an edge in the opposite direction does not.
constexpr std::string_view kCountEdgesBetween = "SELECT COUNT(*) FROM causal_edges WHERE from_id = ?1 AND to_id = ?2";
constexpr std::string_view kInsertBridge =
    "INSERT INTO causal_edges\n"
    "(from_id, to_id, relation, confidence, discovered_by, event_time, discovered_at, task_tag)\n"
    "VALUES (?1, ?2, 'caused', ?3, 'rule', ?4, ?4, ?5)";
constexpr std::string_view kSelectLiveEdgeEnds =
    "SELECT id, from_id, to_id, relation FROM causal_edges WHERE valid_to IS NULL ORDER BY event_time ASC, id ASC";
constexpr std::string_view kHasEdgeColumn = "SELECT COUNT(*) FROM pragma_table_info('causal_edges') WHERE name = ?1";
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kRefutationColumns = {{
    {"refutation_grade", "ALTER TABLE causal_edges ADD COLUMN refutation_grade TEXT"},
    {"refutation_detail", "ALTER TABLE causal_edges ADD COLUMN refutation_detail TEXT"},
}};
// An edge retired since the caller read it matches no row and stays as it was.
constexpr std::string_view kStoreRefutation =
    "UPDATE causal_edges SET refutation_grade = ?1, refutation_detail = ?2 WHERE id = ?3 AND valid_to IS NULL";
constexpr std::string_view kSetOutcomePolarity = "UPDATE causal_edges SET outcome_polarity = ?1 WHERE id = ?2";

}  // namespace

Result<std::vector<LinkEdgeRow>> link_edge_rows(const CausalStore& store) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare(kSelectLinkRows));
    return rows::collect<LinkEdgeRow>(stmt, [](const sqlite::Statement& r) -> Result<LinkEdgeRow> {
        LinkEdgeRow row;
        QV_CHECK(rows::read_columns(r, row.rowid, row.from_id, row.to_id, row.from_text, row.to_text, row.task_tag,
                                    row.confidence, row.event_time));
        return row;
    });
}

Result<uint64_t> insert_missing_bridges(const CausalStore& store, std::span<const BridgeEdge> bridges, int64_t now,
                                        std::string_view task_tag,
                                        const std::function<void(const Error&)>& insert_failed) {
    uint64_t inserted = 0;
    for (size_t start = 0; start < bridges.size(); start += kMaintenanceWriteBatch) {
        const size_t end = std::min(bridges.size(), start + kMaintenanceWriteBatch);
        QV_TRY(pc, store.conn());
        QV_TRY(txn, rows::begin_write(pc.conn()));
        for (size_t k = start; k < end; ++k) {
            const auto& b = bridges[k];
            // Looked up inside the transaction that inserts, so a bridge added earlier in the list
            // is seen: the pairs (1,2), (1,2), (2,1) on an empty table insert two edges.
            auto existing = rows::first_value<int64_t>(pc.conn(), kCountEdgesBetween, b.from_id, b.to_id);
            if (!existing.ok()) {
                // Commits before reporting the error, which keeps the bridges this slice has
                // already inserted; their count is not returned.
                QV_CHECK(txn.commit());
                return existing.error();
            }
            if (existing->value_or(0) > 0) continue;
            auto insert = pc->prepare_cached(kInsertBridge);
            if (!insert.ok()) {
                QV_CHECK(txn.commit());
                return insert.error();
            }
            Status bound = insert->bind_all(b.from_id, b.to_id, b.confidence, now, task_tag);
            // A failed bind takes the same path as a failed insert: insert_failed gets the error
            // and the loop goes on with the next bridge. The callback must not be empty, since
            // calling an empty std::function throws.
            auto done = bound.ok() ? insert->execute() : Result<int64_t>(bound.error());
            if (done.ok()) {
                ++inserted;
            } else {
                insert_failed(done.error());
            }
        }
        QV_CHECK(txn.commit());
    }
    return inserted;
}

Result<std::vector<LiveEdgeEnds>> live_edge_ends_by_time(const CausalStore& store) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare(kSelectLiveEdgeEnds));
    return rows::read_rows<LiveEdgeEnds>(stmt, [](const sqlite::Statement& r, LiveEdgeEnds& e) {
        return rows::read_columns(r, e.id, e.from_id, e.to_id, e.relation);
    });
}

Status ensure_refutation_columns(const CausalStore& store) {
    QV_TRY(pc, store.conn());
    for (const auto& [column, ddl] : kRefutationColumns) {
        QV_TRY(present, rows::first_value<int64_t>(pc.conn(), kHasEdgeColumn, column));
        // SQLite's ADD COLUMN fails on a column that exists, hence the check for each one.
        // Repeated calls change nothing, and a run that stopped after the first column adds just
        // the second.
        if (present.value_or(0) == 0) QV_CHECK(pc->exec(ddl));
    }
    return Status::Ok();
}

Result<uint64_t> store_refutations(const CausalStore& store, std::span<const RefutationRow> rows) {
    uint64_t changed = 0;
    for (size_t start = 0; start < rows.size(); start += kMaintenanceWriteBatch) {
        const size_t end = std::min(rows.size(), start + kMaintenanceWriteBatch);
        QV_TRY(pc, store.conn());
        QV_TRY(txn, rows::begin_write(pc.conn()));
        for (size_t k = start; k < end; ++k) {
            auto update = pc->prepare_cached(kStoreRefutation);
            Status bound = update.ok() ? update->bind_all(rows[k].grade, rows[k].detail, rows[k].id) : update.error();
            auto done = bound.ok() ? update->execute() : Result<int64_t>(bound.error());
            // Unlike a failed bridge insert, the first failure here ends the run, after committing
            // the updates already made in this slice.
            if (!done.ok()) {
                QV_CHECK(txn.commit());
                return done.error();
            }
            // Counts updates that hit a live edge, not distinct edges: ids 4, 9, 9 with 4 retired
            // give 2.
            changed += *done > 0 ? 1 : 0;
        }
        QV_CHECK(txn.commit());
    }
    return changed;
}

// Retired edges are updated too, and an id that matches no row still returns Ok, as the row count
// is dropped.
Status set_outcome_polarity(const CausalStore& store, int64_t id, std::string_view polarity) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSetOutcomePolarity));
    QV_CHECK(stmt.bind_all(polarity, id));
    QV_TRY(changed, stmt.execute());
    (void)changed;
    return Status::Ok();
}

}  // namespace qv::store

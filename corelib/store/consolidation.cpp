/*
 * Reads and bulk-writes the chunk, edge and fact rows that consolidation works on. Each function
 * checks out its own connection from the store, so two calls do not share a snapshot. Writes are
 * cut into batches of kConsolidationWriteBatch items, each in its own guarded transaction, so a
 * failure leaves the earlier batches committed. Updates of edges and facts match only live rows,
 * those whose valid_to is null, so a row retired between the read and the write is passed over
 * without an error.
 */
#include "corelib/store/consolidation.h"

#include <algorithm>

#include "corelib/store/chunks.h"
#include "corelib/store/content_guard.h"
#include "corelib/store/edges.h"
#include "corelib/store/row_util.h"
#include "corelib/util/clock.h"

namespace qv::store {

namespace {

constexpr std::string_view kSelectNewestChunkTexts = "SELECT text FROM chunks ORDER BY created_at DESC LIMIT ?1";
// Sets the last confidence and the end time together. The valid_to test keeps a second call from
// moving the end time of an edge already retired.
constexpr std::string_view kForgetEdge =
    "UPDATE causal_edges SET confidence = ?1, valid_to = ?2 WHERE id = ?3 AND valid_to IS NULL";
constexpr std::string_view kSetEdgeConfidence =
    "UPDATE causal_edges SET confidence = ?1 WHERE id = ?2 AND valid_to IS NULL";
constexpr std::string_view kForgetFact =
    "UPDATE agent_facts SET confidence = ?1, valid_to = ?2 WHERE id = ?3 AND valid_to IS NULL";
constexpr std::string_view kSetFactConfidence =
    "UPDATE agent_facts SET confidence = ?1 WHERE id = ?2 AND valid_to IS NULL";
constexpr std::string_view kSelectFactDecayRows =
    "SELECT id, confidence, updated_at FROM agent_facts WHERE valid_to IS NULL";
constexpr std::string_view kSelectLiveFactRows = "SELECT id, key, value, scope FROM agent_facts WHERE valid_to IS NULL";
constexpr std::string_view kSelectLiveMetaEdgeTimes =
    "SELECT id, discovered_at FROM meta_causal_edges WHERE valid_to IS NULL";
// Has no valid_to test, so the tags of retired edges count too.
constexpr std::string_view kSelectDecisionTags =
    "SELECT DISTINCT task_tag FROM causal_edges\n"
    "                 WHERE (from_id = ?1 OR from_id = ?2) AND task_tag IS NOT NULL";
// A row already holding the value is left alone: the same row, no page
// written.
constexpr std::string_view kSetChangedChunkQValue =
    "UPDATE chunks SET q_value = ?1 WHERE id = ?2 AND q_value IS NOT ?1";
constexpr std::string_view kMarkEdgeAccessed =
    "UPDATE causal_edges SET last_accessed_at = ?1 WHERE id = ?2 AND valid_to IS NULL";

// Runs `write_one(conn, item)` for every item, kConsolidationWriteBatch
// items per committed (guarded) transaction, each batch on a fresh checkout.
template <class T, class WriteOne>
Status write_batched(const CausalStore& store, std::span<const T> items, WriteOne&& write_one) {
    // With a batch size of B, 2B + 1 items take three transactions, the last holding one item; no
    // items means no checkout at all.
    for (size_t start = 0; start < items.size(); start += kConsolidationWriteBatch) {
        const size_t end = std::min(items.size(), start + kConsolidationWriteBatch);
        // Declared before txn and so destroyed after it: the transaction object is gone before the
        // connection is given back.
        QV_TRY(pc, store.conn());
        QV_TRY(txn, begin_guarded_write(store, pc.conn()));
        // An error returns before the commit, so nothing of this batch is committed here.
        for (size_t k = start; k < end; ++k) QV_CHECK(write_one(pc.conn(), items[k]));
        QV_CHECK(txn.commit());
    }
    return Status::Ok();
}

// Shared by edges and facts, whose statements must take the same parameters in the same order:
// confidence, time, id to retire, and confidence, id to set. The count of changed rows is dropped
// because an id that is no longer live is no failure.
Status write_confidences(const CausalStore& store, std::span<const ConfidenceWrite> writes, int64_t now,
                         std::string_view forget_sql, std::string_view set_sql) {
    return write_batched(store, writes, [&](sqlite::Connection& conn, const ConfidenceWrite& w) -> Status {
        if (w.retire) {
            QV_TRY(stmt, conn.prepare_cached(forget_sql));
            QV_CHECK(stmt.bind_all(w.confidence, now, w.id));
            QV_TRY(changed, stmt.execute());
            (void)changed;
        } else {
            QV_TRY(stmt, conn.prepare_cached(set_sql));
            QV_CHECK(stmt.bind_all(w.confidence, w.id));
            QV_TRY(changed, stmt.execute());
            (void)changed;
        }
        return Status::Ok();
    });
}

}  // namespace

// Chunks with equal created_at come in no fixed order. SQLite takes a negative limit as no limit.
Result<std::vector<std::string>> newest_chunk_texts(const CausalStore& store, int64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSelectNewestChunkTexts));
    QV_CHECK(stmt.bind(1, limit));
    return rows::collect<std::string>(stmt, [](const sqlite::Statement& row) { return row.get_text(0); });
}

// Counts the edges invalidate_edge reports as changed, not the ids given. On an error the count is
// lost, though earlier batches stay retired.
Result<int64_t> retire_live_edges(const CausalStore& store, std::span<const int64_t> ids, int64_t now) {
    int64_t total = 0;
    QV_CHECK(write_batched(store, ids, [&](sqlite::Connection& conn, int64_t id) -> Status {
        QV_TRY(changed, invalidate_edge(conn, id, now));
        total += changed ? 1 : 0;
        return Status::Ok();
    }));
    return total;
}

Status write_edge_confidences(const CausalStore& store, std::span<const ConfidenceWrite> writes, int64_t now) {
    return write_confidences(store, writes, now, kForgetEdge, kSetEdgeConfidence);
}

Status write_fact_confidences(const CausalStore& store, std::span<const ConfidenceWrite> writes, int64_t now) {
    return write_confidences(store, writes, now, kForgetFact, kSetFactConfidence);
}

Result<FactDecayRow> FactDecayRow::from_row(const sqlite::Statement& row) {
    FactDecayRow f;
    // Reads by position, so the order must match the columns of kSelectFactDecayRows.
    QV_CHECK(rows::read_columns(row, f.id, f.confidence, f.updated_at));
    return f;
}

Result<std::vector<FactDecayRow>> live_fact_decay_rows(const CausalStore& store) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSelectFactDecayRows));
    return rows::collect<FactDecayRow>(stmt, FactDecayRow::from_row);
}

// Hands the visitor the statement itself, standing on a row with id, key, value and scope as
// columns 0 to 3. The first error from the visitor ends the scan and is returned; the connection
// stays checked out throughout.
Status visit_live_fact_rows(const CausalStore& store, const std::function<Status(const sqlite::Statement&)>& visit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSelectLiveFactRows));
    for (;;) {
        QV_TRY(more, stmt.step());
        if (!more) return Status::Ok();
        QV_CHECK(visit(stmt));
    }
}

Result<std::unordered_map<int64_t, int64_t>> live_meta_edge_times(const CausalStore& store) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSelectLiveMetaEdgeTimes));
    std::unordered_map<int64_t, int64_t> out;
    for (;;) {
        QV_TRY(more, stmt.step());
        if (!more) break;
        QV_TRY(id, stmt.get_int64(0));
        QV_TRY(at, stmt.get_int64(1));
        out[id] = at;
    }
    return out;
}

// Either id may match as the from_id of an edge; a tag found under both is returned once, and
// untagged edges add nothing.
Result<std::vector<std::string>> decision_task_tags(const CausalStore& store, std::string_view a, std::string_view b) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSelectDecisionTags));
    QV_CHECK(stmt.bind_all(a, b));
    return rows::collect<std::string>(stmt, [](const sqlite::Statement& row) { return row.get_text(0); });
}

Result<int64_t> mark_edges_accessed(const CausalStore& store, std::span<const int64_t> ids, int64_t now) {
    int64_t total = 0;
    QV_CHECK(write_batched(store, ids, [&](sqlite::Connection& conn, int64_t id) -> Status {
        QV_TRY(stmt, conn.prepare_cached(kMarkEdgeAccessed));
        QV_CHECK(stmt.bind_all(now, id));
        QV_TRY(changed, stmt.execute());
        // A retired or unknown id matches no row and adds nothing.
        total += changed;
        return Status::Ok();
    }));
    return total;
}

Status write_chunk_q_values(const CausalStore& store, std::vector<std::pair<std::string, double>> values) {
    // Orders by id, then value, so for an id given twice the larger value is written last and
    // stands: ("d1", 0.4) and ("d1", 0.2) leave 0.4. The vector is the function's own copy, so the
    // caller's order is untouched.
    std::sort(values.begin(), values.end());
    for (size_t start = 0; start < values.size(); start += kConsolidationWriteBatch) {
        const size_t end = std::min(values.size(), start + kConsolidationWriteBatch);
        QV_TRY(pc, store.conn());
        sqlite::Connection& conn = pc.conn();
        QV_TRY(txn, begin_guarded_write(store, conn));
        for (size_t k = start; k < end; ++k) {
            // The lambda catches the early returns of the QV_ macros, so that a failure lands in
            // `written` and the partial commit below can still run. write_batched has no such step
            // and leaves its failing batch uncommitted.
            Status written = [&]() -> Status {
                QV_TRY(stmt, conn.prepare_cached(kSetChangedChunkQValue));
                // The value is bound once though the statement uses it twice. IS NOT also matches
                // a row whose q_value is null, which a plain <> would skip.
                QV_CHECK(stmt.bind_all(values[k].second, values[k].first));
                QV_TRY(changed, stmt.execute());
                (void)changed;
                return Status::Ok();
            }();
            if (!written.ok()) {
                // The values before the failing one stay written, as they
                // would one statement at a time (unless the failure took
                // the whole transaction with it).
                if (!conn.autocommit()) (void)txn.commit();
                // The result of the commit above is dropped, so the caller gets the error of the
                // write that failed.
                return written;
            }
        }
        QV_CHECK(txn.commit());
    }
    return Status::Ok();
}

}  // namespace qv::store

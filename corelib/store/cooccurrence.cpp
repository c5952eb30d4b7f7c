#include "corelib/store/cooccurrence.h"

#include "corelib/store/row_util.h"
#include "corelib/util/clock.h"

namespace qv::store {

namespace {

// Writes only when both ends are stored chunks, so a graph-only id is skipped
// (no row changed) instead of failing on the foreign keys.
constexpr std::string_view kUpsertPairSql =
    "INSERT INTO cooccurrence_edges (from_id, to_id, weight, updated_at)\n"
    "SELECT ?1, ?2, 0.2, ?3\n"
    "WHERE EXISTS (SELECT 1 FROM chunks WHERE id = ?1) AND EXISTS (SELECT 1 FROM chunks WHERE id = ?2)\n"
    "ON CONFLICT(from_id, to_id) DO UPDATE SET\n"
    "    weight = MIN(1.0, weight + 0.05),\n"
    "    updated_at = excluded.updated_at";

Status write_pairs(const CausalStore& store, const std::vector<std::pair<std::string, std::string>>& pairs,
                   CooccurrenceFlush& out) {
    QV_TRY(pc, store.conn());
    const int64_t now = clock::now_secs();
    QV_TRY(txn, rows::begin_write(pc.conn()));
    {
        QV_TRY(stmt, pc->prepare_cached(kUpsertPairSql));
        for (const auto& [from, to] : pairs) {
            if (from == to) {
                ++out.skipped;
                continue;
            }
            QV_CHECK(stmt.bind_all(from, to, now));
            QV_TRY(changed, stmt.execute());
            if (changed > 0) {
                ++out.written;
            } else {
                ++out.skipped;
            }
        }
    }
    return txn.commit();
}

}  // namespace

CooccurrenceFlush flush_cooccurrence(const CausalStore& store,
                                     const std::vector<std::pair<std::string, std::string>>& pairs) {
    CooccurrenceFlush out;
    if (pairs.empty()) return out;
    try {
        if (!write_pairs(store, pairs, out).ok()) {
            out = CooccurrenceFlush{0, 0, true};
        }
    } catch (...) {
        out = CooccurrenceFlush{0, 0, true};
    }
    return out;
}

}  // namespace qv::store

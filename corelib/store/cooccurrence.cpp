#include "corelib/store/cooccurrence.h"

#include <algorithm>
#include <optional>
#include <set>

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

constexpr std::string_view kPairWeightSql =
    "SELECT weight, rowid FROM cooccurrence_edges WHERE from_id = ?1 AND to_id = ?2";

constexpr std::string_view kMaxRowidSql = "SELECT COALESCE(MAX(rowid), 0) FROM cooccurrence_edges";

// The rows of the written pairs, each once, in first-written order.
Result<std::vector<CooccurrenceRow>> read_pair_rows(sqlite::Connection& conn,
                                                    const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<CooccurrenceRow> out;
    std::set<std::pair<std::string_view, std::string_view>> seen;
    QV_TRY(stmt, conn.prepare_cached(kPairWeightSql));
    for (const auto& [from, to] : pairs) {
        if (from == to || !seen.emplace(from, to).second) continue;
        QV_CHECK(stmt.bind_all(from, to));
        QV_TRY(found, stmt.step());
        if (found) {
            // Read as a graph load reads it.
            CooccurrenceRow row{from, to, 0.0};
            Status read = rows::read_columns(stmt, row.weight);
            row.rowid = stmt.column_int64(1);
            stmt.reset();
            QV_CHECK(read);
            out.push_back(std::move(row));
        } else {
            stmt.reset();
        }
    }
    return out;
}

Status write_pairs(const CausalStore& store, const std::vector<std::pair<std::string, std::string>>& pairs,
                   CooccurrenceFlush& out, const CooccurrenceFollower& follow) {
    QV_TRY(pc, store.conn());
    const int64_t now = clock::now_secs();
    QV_TRY(txn, rows::begin_write(pc.conn()));
    StateWitness* witness = follow ? store.witness() : nullptr;
    if (witness && !witness->in_use()) witness = nullptr;
    std::optional<std::vector<CooccurrenceRow>> existing;
    int64_t max_rowid_before = 0;
    if (witness) {
        auto top = pc->query_int64(kMaxRowidSql);
        if (auto r = read_pair_rows(pc.conn(), pairs); r.ok() && top.ok()) {
            existing = std::move(r).value();
            max_rowid_before = *top;
        }
    }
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
    if (!witness) return txn.commit();
    auto written = read_pair_rows(pc.conn(), pairs);
    if (written.ok() && existing) {
        // Rows are read in rowid order: a new row comes after the old ones
        // when its rowid is above all of theirs and the earlier new ones'.
        int64_t last = 0;
        for (const auto& e : *existing) last = std::max(last, e.rowid);
        last = std::max(last, max_rowid_before);
        for (auto& row : *written) {
            row.existed = std::any_of(existing->begin(), existing->end(), [&](const CooccurrenceRow& e) {
                return e.from_id == row.from_id && e.to_id == row.to_id;
            });
            if (!row.existed) {
                row.appended = row.rowid > last;
                last = std::max(last, row.rowid);
            }
        }
    }
    if (!written.ok() || !existing)
        return witness->commit(pc.conn(), CommitEffect::Graph, [&] { return txn.commit(); });
    return witness->commit(
        pc.conn(), CommitEffect::Graph, [&] { return txn.commit(); },
        [&](const WitnessMark& before, const WitnessMark& after) { follow(before, after, *written); });
}

}  // namespace

CooccurrenceFlush flush_cooccurrence(const CausalStore& store,
                                     const std::vector<std::pair<std::string, std::string>>& pairs) {
    return flush_cooccurrence(store, pairs, {});
}

CooccurrenceFlush flush_cooccurrence(const CausalStore& store,
                                     const std::vector<std::pair<std::string, std::string>>& pairs,
                                     const CooccurrenceFollower& follow) {
    CooccurrenceFlush out;
    if (pairs.empty()) return out;
    try {
        if (!write_pairs(store, pairs, out, follow).ok()) {
            out = CooccurrenceFlush{0, 0, true};
        }
    } catch (...) {
        out = CooccurrenceFlush{0, 0, true};
    }
    return out;
}

void CooccurrenceGroup::flush(const CausalStore& store, std::vector<std::pair<std::string, std::string>> pairs,
                              const CooccurrenceFollower& follow) {
    if (pairs.empty()) return;
    MutexLock lock(mu_);
    const uint64_t mine = next_;
    if (waiting_.empty()) {
        waiting_ = std::move(pairs);
    } else {
        waiting_.insert(waiting_.end(), std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
    }
    while (done_ < mine) {
        if (writing_) {
            done_cv_.wait(mu_);
            continue;
        }
        // Nobody writes and flush `mine` is not done: its pairs still wait.
        writing_ = true;
        std::vector<std::pair<std::string, std::string>> batch;
        batch.swap(waiting_);
        const uint64_t id = next_++;
        {
            MutexUnlock unlocked(mu_);
            (void)flush_cooccurrence(store, batch, follow);  // never throws
            batch = {};
        }
        writing_ = false;
        done_ = id;
        done_cv_.notify_all();
    }
}

}  // namespace qv::store

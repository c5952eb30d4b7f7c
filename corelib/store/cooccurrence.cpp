#include "corelib/store/cooccurrence.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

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

// The same write, answering with the row it left.
constexpr std::string_view kUpsertPairReturningSql =
    "INSERT INTO cooccurrence_edges (from_id, to_id, weight, updated_at)\n"
    "SELECT ?1, ?2, 0.2, ?3\n"
    "WHERE EXISTS (SELECT 1 FROM chunks WHERE id = ?1) AND EXISTS (SELECT 1 FROM chunks WHERE id = ?2)\n"
    "ON CONFLICT(from_id, to_id) DO UPDATE SET\n"
    "    weight = MIN(1.0, weight + 0.05),\n"
    "    updated_at = excluded.updated_at\n"
    "RETURNING weight, rowid";

constexpr std::string_view kMaxRowidSql = "SELECT COALESCE(MAX(rowid), 0) FROM cooccurrence_edges";

// Writes the pairs as the plain flush does, and gathers the rows they left:
// each pair once, in first-written order, with its last weight. A row whose
// rowid is above every rowid before the flush is new (SQLite gives a new
// row the next rowid; when it draws one at random instead, the row counts as
// existing, and a follower that finds no such link gives up).
Status write_pairs_following(sqlite::Connection& conn, const std::vector<std::pair<std::string, std::string>>& pairs,
                             int64_t now, CooccurrenceFlush& out, std::vector<CooccurrenceRow>& rows) {
    QV_TRY(top, conn.query_int64(kMaxRowidSql));
    std::map<std::pair<std::string_view, std::string_view>, size_t> index;
    QV_TRY(stmt, conn.prepare_cached(kUpsertPairReturningSql));
    for (const auto& [from, to] : pairs) {
        if (from == to) {
            ++out.skipped;
            continue;
        }
        QV_CHECK(stmt.bind_all(from, to, now));
        QV_TRY(found, stmt.step());
        if (!found) {
            stmt.reset();
            ++out.skipped;
            continue;
        }
        ++out.written;
        // Read as a graph load reads it.
        double weight = 0.0;
        Status read = rows::read_columns(stmt, weight);
        const int64_t rowid = stmt.column_int64(1);
        stmt.reset();
        QV_CHECK(read);
        auto [at, first] = index.emplace(std::pair<std::string_view, std::string_view>(from, to), rows.size());
        if (first) rows.push_back(CooccurrenceRow{from, to, weight, rowid, rowid <= top});
        rows[at->second].weight = weight;
    }
    // A table scan reads a new row after the old ones when its rowid is
    // above all of theirs and the earlier new ones'.
    int64_t last = top;
    for (auto& row : rows) {
        if (row.existed) continue;
        row.appended = row.rowid > last;
        last = std::max(last, row.rowid);
    }
    return Status::Ok();
}

Status write_pairs(const CausalStore& store, const std::vector<std::pair<std::string, std::string>>& pairs,
                   const ContentId& read_under, CooccurrenceFlush& out, const CooccurrenceFollower& follow) {
    QV_TRY(pc, store.conn());
    const int64_t now = clock::now_secs();
    QV_TRY(txn, rows::begin_write(pc.conn()));
    QV_TRY(content, read_content_id(pc.conn()));
    if (!(content == read_under)) {
        out.replaced = true;
        return Status::Ok();  // rolled back empty
    }
    StateWitness* witness = follow ? store.witness() : nullptr;
    if (witness && !witness->in_use()) witness = nullptr;
    if (witness) {
        std::vector<CooccurrenceRow> rows;
        QV_CHECK(write_pairs_following(pc.conn(), pairs, now, out, rows));
        return witness->commit(
            pc.conn(), CommitEffect::Graph, [&] { return txn.commit(); },
            [&](const WitnessMark& before, const WitnessMark& after) { follow(before, after, rows); });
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
    return txn.commit();
}

}  // namespace

CooccurrenceFlush flush_cooccurrence(const CausalStore& store,
                                     const std::vector<std::pair<std::string, std::string>>& pairs,
                                     const ContentId& read_under) {
    return flush_cooccurrence(store, pairs, read_under, {});
}

CooccurrenceFlush flush_cooccurrence(const CausalStore& store,
                                     const std::vector<std::pair<std::string, std::string>>& pairs,
                                     const ContentId& read_under, const CooccurrenceFollower& follow) {
    CooccurrenceFlush out;
    if (pairs.empty()) return out;
    try {
        if (!write_pairs(store, pairs, read_under, out, follow).ok()) {
            out = CooccurrenceFlush{0, 0, true};
        }
    } catch (...) {
        out = CooccurrenceFlush{0, 0, true};
    }
    return out;
}

void CooccurrenceGroup::flush(const CausalStore& store, std::vector<std::pair<std::string, std::string>> pairs,
                              const ContentId& read_under, const CooccurrenceFollower& follow) {
    if (pairs.empty()) return;
    MutexLock lock(mu_);
    const uint64_t mine = next_;
    // The cookie only rises: the lower of two contents was replaced.
    if (!waiting_.empty() && read_under.schema_version < waiting_read_under_.schema_version) {
        pairs.clear();
    } else if (waiting_.empty() || waiting_read_under_.schema_version < read_under.schema_version) {
        waiting_ = std::move(pairs);
        waiting_read_under_ = read_under;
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
        const ContentId batch_read_under = waiting_read_under_;
        const uint64_t id = next_++;
        {
            MutexUnlock unlocked(mu_);
            (void)flush_cooccurrence(store, batch, batch_read_under, follow);  // never throws
            batch = {};
        }
        writing_ = false;
        done_ = id;
        done_cv_.notify_all();
    }
}

}  // namespace qv::store

#include "corelib/store/cooccurrence.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "corelib/store/edge_keyword_index.h"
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

constexpr std::string_view kMaxRowidSql = "SELECT COALESCE(MAX(rowid), 0) FROM cooccurrence_edges";

// The upsert above taken apart, for a flush that must know what each write
// did without reading its row back: whether an id is a stored chunk; the
// insert (nothing when the pair has a row); the row of a pair, with the
// weight the update gives it; the update; the weight a new row holds.
constexpr std::string_view kIsChunkSql = "SELECT EXISTS (SELECT 1 FROM chunks WHERE id = ?1)";
constexpr std::string_view kInsertPairSql =
    "INSERT INTO cooccurrence_edges (from_id, to_id, weight, updated_at)\n"
    "VALUES (?1, ?2, 0.2, ?3)\n"
    "ON CONFLICT(from_id, to_id) DO NOTHING";
constexpr std::string_view kSelectPairRowSql =
    "SELECT rowid, MIN(1.0, weight + 0.05) FROM cooccurrence_edges WHERE from_id = ?1 AND to_id = ?2";
constexpr std::string_view kRaisePairSql =
    "UPDATE cooccurrence_edges SET weight = MIN(1.0, weight + 0.05), updated_at = ?2 WHERE rowid = ?1";
constexpr std::string_view kStartWeightSql = "SELECT 0.2";

// The first column of `sql`'s first row, read as a graph load reads a weight.
Result<double> first_double(sqlite::Connection& conn, std::string_view sql) {
    QV_TRY(found, rows::first_value<double>(conn, sql));
    if (!found) return Error("Query returned no rows");
    return *found;
}

// Writes the pairs as the plain flush does, and gathers the rows they left:
// each pair once, in first-written order, with its last weight. The upsert
// is run in its parts (kIsChunkSql ... kRaisePairSql), so that what each
// write did is known without a RETURNING clause, which costs about as much
// as the write itself: each id is looked up once per flush, a new row's
// rowid is the last inserted one, and an existing row's new weight is read
// by the expression the update stores. A row whose rowid is above every
// rowid before the flush is new (SQLite gives a new row the next rowid;
// when it draws one at random instead, the row counts as existing, and a
// follower that finds no such link gives up).
Status write_pairs_following(sqlite::Connection& conn, const std::vector<std::pair<std::string, std::string>>& pairs,
                             int64_t now, CooccurrenceFlush& out, std::vector<CooccurrenceRow>& rows) {
    QV_TRY(top, conn.query_int64(kMaxRowidSql));
    std::map<std::pair<std::string_view, std::string_view>, size_t> index;
    std::unordered_map<std::string_view, bool> stored;
    auto is_chunk = [&](std::string_view id) -> Result<bool> {
        if (auto it = stored.find(id); it != stored.end()) return it->second;
        QV_TRY(found, rows::first_value<int64_t>(conn, kIsChunkSql, id));
        return stored.emplace(id, found.value_or(0) != 0).first->second;
    };
    QV_TRY(insert, conn.prepare_cached(kInsertPairSql));
    QV_TRY(find, conn.prepare_cached(kSelectPairRowSql));
    QV_TRY(raise, conn.prepare_cached(kRaisePairSql));
    std::optional<double> start;  // read on the first insert
    for (const auto& [from, to] : pairs) {
        QV_TRY(from_stored, from == to ? Result<bool>(false) : is_chunk(from));
        QV_TRY(to_stored, from_stored ? is_chunk(to) : Result<bool>(false));
        if (!to_stored) {
            ++out.skipped;
            continue;
        }
        QV_CHECK(insert.bind_all(from, to, now));
        QV_TRY(inserted, insert.execute());
        int64_t rowid = 0;
        double weight = 0.0;
        if (inserted > 0) {
            rowid = conn.last_insert_rowid();
            if (!start) {
                QV_TRY(w, first_double(conn, kStartWeightSql));
                start = w;
            }
            weight = *start;
        } else {
            QV_CHECK(find.bind_all(from, to));
            QV_TRY(found, find.step());
            if (!found) return Error("co-occurrence row of a conflicting insert not found");
            rowid = find.column_int64(0);
            // Read as a graph load reads it.
            Status read = rows::read_column(find, 1, weight);
            find.reset();
            QV_CHECK(read);
            QV_CHECK(raise.bind_all(rowid, now));
            QV_TRY(changed, raise.execute());
            (void)changed;
        }
        ++out.written;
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
    // The rows are gathered for every flush of a file: they are the
    // description other processes' shared graphs follow (commit_description.h).
    if (store.in_memory()) {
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
        return txn.commit();
    }
    CommitDescription description;
    description.cooccurrence.emplace();
    auto& rows = *description.cooccurrence;
    QV_CHECK(write_pairs_following(pc.conn(), pairs, now, out, rows));
    // Pairs change no edge or chunk: the keyword index follows them as they are.
    return store.commit_following(
        pc.conn(), txn,
        [&](const WitnessMark& before, const WitnessMark& after) {
            store.edge_keywords().follow_unchanged(before, after);
            if (follow) follow(before, after, rows);
        },
        &description);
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

#include "corelib/store/cooccurrence.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "corelib/store/row_util.h"
#include "corelib/store/side_writes.h"
#include "corelib/util/clock.h"
#include "corelib/util/work_label.h"

namespace qv::store {

namespace {

constexpr std::string_view kMaxRowidSql = "SELECT COALESCE(MAX(rowid), 0) FROM cooccurrence_edges";

// The upsert of one pair ("INSERT ... VALUES (from, to, 0.2, now) ON
// CONFLICT DO UPDATE SET weight = MIN(1.0, weight + 0.05), updated_at =
// now") taken apart, so that a pair queued k times is written once with the
// weight k such upserts leave, and what each write did is known without a
// RETURNING clause: whether an id is a stored chunk; SQLite's values of the
// rule's three literals; the insert of a new pair with its weight (nothing
// when the pair has a row); the row of a pair with the weight one upsert
// gives it; the update of that row.
constexpr std::string_view kIsChunkSql = "SELECT EXISTS (SELECT 1 FROM chunks WHERE id = ?1)";
constexpr std::string_view kWeightRuleSql = "SELECT 0.2, 0.05, 1.0";
constexpr std::string_view kInsertPairSql =
    "INSERT INTO cooccurrence_edges (from_id, to_id, weight, updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(from_id, to_id) DO NOTHING";
constexpr std::string_view kSelectPairRowSql =
    "SELECT rowid, MIN(1.0, weight + 0.05) FROM cooccurrence_edges WHERE from_id = ?1 AND to_id = ?2";
constexpr std::string_view kSetPairRowSql =
    "UPDATE cooccurrence_edges SET weight = ?2, updated_at = ?3 WHERE rowid = ?1";

// The weight rule with SQLite's own values of its literals (0.2, 0.05 and
// 1.0 as the upsert's text parses them).
struct WeightRule {
    double start = 0.0, step = 0.0, cap = 0.0;
    // The weight `times` more upserts leave on a row at `w`: MIN(1.0, w +
    // 0.05) each time, in the double arithmetic SQLite does (the sum unless
    // it exceeds the cap). Past the cap nothing changes.
    double raise(double w, size_t times) const {
        for (size_t i = 0; i < times && w != cap; ++i) {
            const double up = w + step;
            w = up < cap ? up : cap;
        }
        return w;
    }
};

Result<WeightRule> read_weight_rule(sqlite::Connection& conn) {
    QV_TRY(stmt, conn.prepare_cached(kWeightRuleSql));
    QV_TRY(found, stmt.step());
    if (!found) return Error("Query returned no rows");
    WeightRule rule;
    Status read = rows::read_columns(stmt, rule.start, rule.step, rule.cap);
    stmt.reset();
    QV_CHECK(read);
    return rule;
}

// One ordered pair of two different ids of a flush, with how often it was
// queued there.
struct MergedPair {
    std::string_view from, to;
    size_t times = 0;
};

struct PairHash {
    size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
        const size_t a = std::hash<std::string_view>{}(p.first);
        return a ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

// The pairs of two different ids, each once in first-queued order with its
// count; pairs of equal ids are counted in `out.skipped`.
std::vector<MergedPair> merge_pairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                                    CooccurrenceFlush& out) {
    std::vector<MergedPair> merged;
    std::unordered_map<std::pair<std::string_view, std::string_view>, size_t, PairHash> index;
    index.reserve(pairs.size());
    for (const auto& [from, to] : pairs) {
        if (from == to) {
            ++out.skipped;
            continue;
        }
        auto [at, first] = index.emplace(std::pair<std::string_view, std::string_view>(from, to), merged.size());
        if (first) merged.push_back(MergedPair{from, to, 0});
        ++merged[at->second].times;
    }
    return merged;
}

// Writes the pairs as upserts one by one would, and gathers the rows they
// left: each pair once, in first-written order, with its last weight. A
// pair queued k times costs one write whose weight is what k upserts leave
// (the rule applied k times: the rows are those of the pairs written one by
// one), and every row is written once however many flushes it gathers.
// Each id is looked up once per flush, a new row's rowid is the last
// inserted one, and an existing row's weight after one upsert is read by
// the expression the upsert stores (whatever the column holds). A row whose
// rowid is above every rowid before the flush is new (SQLite gives a new row
// the next rowid; when it draws one at random instead, the row counts as
// existing, and a follower that finds no such link gives up).
Status write_merged(sqlite::Connection& conn, const std::vector<std::pair<std::string, std::string>>& pairs,
                    int64_t now, CooccurrenceFlush& out, std::vector<CooccurrenceRow>& rows) {
    const std::vector<MergedPair> merged = merge_pairs(pairs, out);
    if (merged.empty()) return Status::Ok();
    QV_TRY(top, conn.query_int64_cached(kMaxRowidSql));
    QV_TRY(rule, read_weight_rule(conn));
    std::unordered_map<std::string_view, bool> stored;
    auto is_chunk = [&](std::string_view id) -> Result<bool> {
        if (auto it = stored.find(id); it != stored.end()) return it->second;
        QV_TRY(found, rows::first_value<int64_t>(conn, kIsChunkSql, id));
        return stored.emplace(id, found.value_or(0) != 0).first->second;
    };
    QV_TRY(insert, conn.prepare_cached(kInsertPairSql));
    QV_TRY(find, conn.prepare_cached(kSelectPairRowSql));
    QV_TRY(set, conn.prepare_cached(kSetPairRowSql));
    rows.reserve(merged.size());
    for (const auto& [from, to, times] : merged) {
        QV_TRY(from_stored, is_chunk(from));
        QV_TRY(to_stored, from_stored ? is_chunk(to) : Result<bool>(false));
        if (!to_stored) {
            out.skipped += times;
            continue;
        }
        const double fresh = rule.raise(rule.start, times - 1);
        QV_CHECK(insert.bind_all(from, to, fresh, now));
        QV_TRY(inserted, insert.execute());
        int64_t rowid = 0;
        double weight = fresh;
        if (inserted > 0) {
            rowid = conn.last_insert_rowid();
        } else {
            QV_CHECK(find.bind_all(from, to));
            QV_TRY(found, find.step());
            if (!found) return Error("co-occurrence row of a conflicting insert not found");
            rowid = find.column_int64(0);
            // Read as a graph load reads it.
            Status read = rows::read_column(find, 1, weight);
            find.reset();
            QV_CHECK(read);
            weight = rule.raise(weight, times - 1);
            QV_CHECK(set.bind_all(rowid, weight, now));
            QV_TRY(changed, set.execute());
            (void)changed;
        }
        out.written += times;
        rows.push_back(CooccurrenceRow{std::string(from), std::string(to), weight, rowid, rowid <= top});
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
                   const ContentId& read_under, CooccurrenceFlush& out, const CooccurrenceFollower& follow,
                   LockWait wait) {
    QV_TRY(pc, store.conn());
    const int64_t now = clock::now_secs();
    QV_TRY(txn, begin_immediate(pc.conn(), wait));
    // The rows are gathered for every flush: they are what this process's
    // shared graph follows and, for a file, the description other
    // processes' shared graphs follow (commit_description.h).
    CommitDescription description;
    description.cooccurrence.emplace();
    auto& rows = *description.cooccurrence;
    QV_CHECK(write_cooccurrence_in(pc.conn(), pairs, read_under, now, out, rows));
    if (out.replaced) return Status::Ok();  // rolled back empty
    // Pairs change no edge or chunk: the store's followers take them as they are.
    return store.commit_following(
        pc.conn(), txn,
        [&](const WitnessMark& before, const WitnessMark& after) {
            store.unchanged_committed(before, after);
            if (follow) follow(before, after, rows);
        },
        &description);
}

}  // namespace

Status write_cooccurrence_in(sqlite::Connection& conn, const std::vector<std::pair<std::string, std::string>>& pairs,
                             const ContentId& read_under, int64_t now, CooccurrenceFlush& out,
                             std::vector<CooccurrenceRow>& rows) {
    QV_TRY(content, read_content_id(conn));
    if (!(content == read_under)) {
        out.replaced = true;
        return Status::Ok();
    }
    return write_merged(conn, pairs, now, out, rows);
}

CooccurrenceFlush flush_cooccurrence(const CausalStore& store,
                                     const std::vector<std::pair<std::string, std::string>>& pairs,
                                     const ContentId& read_under) {
    return flush_cooccurrence(store, pairs, read_under, {});
}

CooccurrenceFlush flush_cooccurrence(const CausalStore& store,
                                     const std::vector<std::pair<std::string, std::string>>& pairs,
                                     const ContentId& read_under, const CooccurrenceFollower& follow, LockWait wait) {
    CooccurrenceFlush out;
    if (pairs.empty()) return out;
    // A flush may run after the call that queued the pairs has ended (a
    // Memory's destructor): writers waiting behind it still learn what it is.
    const WorkLabel label("flush_cooccurrence", WorkLabel::IfUnlabelled{});
    try {
        Status written = write_pairs(store, pairs, read_under, out, follow, wait);
        if (!written.ok()) {
            out = CooccurrenceFlush{0, 0, true};
            if (written.error().kind == ErrorKind::Locked) out.locked = written.error();
        }
    } catch (...) {
        out = CooccurrenceFlush{0, 0, true};
    }
    return out;
}

void flush_cooccurrence_aside(const CausalStore& store, std::vector<std::pair<std::string, std::string>> pairs,
                              const ContentId& read_under, CooccurrenceFollower follow) {
    if (pairs.empty()) return;
    size_t bytes = 0;
    for (const auto& [from, to] : pairs) bytes += sizeof(pairs[0]) + from.size() + to.size();
    try {
        SideWrite write;
        write.pairs = std::make_shared<const SidePairs>(SidePairs{std::move(pairs), read_under, std::move(follow)});
        write_or_defer(store, std::move(write), {}, bytes);
    } catch (...) {
        // Lost, as a failed flush's pairs are.
    }
}

uint64_t CooccurrenceGroup::announce() {
    MutexLock lock(mu_);
    const uint64_t ticket = next_ticket_++;
    announced_.insert(ticket);
    return ticket;
}

void CooccurrenceGroup::withdraw(uint64_t ticket) {
    if (ticket == 0) return;
    MutexLock lock(mu_);
    announced_.erase(ticket);
    changed_cv_.notify_all();
}

void CooccurrenceGroup::flush(const CausalStore& store, std::vector<std::pair<std::string, std::string>> pairs,
                              const ContentId& read_under, const CooccurrenceFollower& follow, uint64_t ticket) {
    if (pairs.empty()) {
        withdraw(ticket);
        return;
    }
    const auto gather_until = std::chrono::steady_clock::now() + gather_wait_;
    MutexLock lock(mu_);
    announced_.erase(ticket);
    // Those announced before this caller joined have their pairs queued and
    // are near their end: the write waits for them.
    const uint64_t horizon = next_ticket_;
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
    changed_cv_.notify_all();
    while (done_ < mine) {
        if (writing_) {
            changed_cv_.wait(mu_);
            continue;
        }
        if (!announced_.empty() && *announced_.begin() < horizon && std::chrono::steady_clock::now() < gather_until) {
            changed_cv_.wait_until(mu_, gather_until);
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
            flush_cooccurrence_aside(store, std::move(batch), batch_read_under, follow);  // never throws
            batch = {};
        }
        writing_ = false;
        done_ = id;
        changed_cv_.notify_all();
    }
}

}  // namespace qv::store

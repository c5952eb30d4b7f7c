/*
 * Hands out one shared copy of the live edges while the database mark stored with it matches the
 * mark read now. The readers differ in how they treat a mismatch: one reads the rows anew, one
 * drops the copy, one only answers null. Writes passed to keep_across move the stored mark past
 * the caller's own commit and may patch the rows to match.
 */
#include "corelib/store/live_edge_snapshot.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace qv::store {

namespace {

using Held = std::shared_ptr<const std::vector<CausalEdge>>;

}  // namespace

Status LiveEdgeSnapshot::pin_content(std::string_view what) {
    QV_TRY(pinned, store_.pin_content(what));
    store_ = std::move(pinned);
    return Status::Ok();
}

Result<LiveEdgeSnapshot::Mark> LiveEdgeSnapshot::current_mark() const {
    QV_TRY(pc, store_.conn());
    return read_db_mark(store_, pc.conn());
}

Result<std::shared_ptr<const std::vector<CausalEdge>>> LiveEdgeSnapshot::edges() {
    if (held_) {
        QV_TRY(now, current_mark());
        if (now == mark_) return Held(held_);
        // Released before the new read, so a read that fails leaves nothing held.
        held_.reset();
    }
    // The mark before the rows: a commit between the two only makes the
    // next call read again.
    QV_TRY(pc, store_.conn());
    QV_TRY(mark, read_db_mark(store_, pc.conn()));
    QV_TRY(rows, live_edges(pc.conn()));
    mark_ = mark;
    held_ = std::make_shared<std::vector<CausalEdge>>(std::move(rows));
    return Held(held_);
}

Result<std::shared_ptr<const std::vector<CausalEdge>>> LiveEdgeSnapshot::held_edges() {
    if (!held_) return Held();
    QV_TRY(now, current_mark());
    if (!(now == mark_)) held_.reset();
    return Held(held_);
}

Result<std::shared_ptr<const std::vector<CausalEdge>>> LiveEdgeSnapshot::complete_edges() {
    if (!held_) return Held();
    QV_TRY(pc, store_.conn());
    QV_TRY(tx, sqlite::Transaction::begin(pc.conn(), sqlite::Transaction::Kind::Deferred));
    QV_TRY(held, complete_edges_under(pc.conn()));
    QV_CHECK(tx.commit());
    return held;
}

Result<std::shared_ptr<const std::vector<CausalEdge>>> LiveEdgeSnapshot::complete_edges_under(
    sqlite::Connection& conn) const {
    if (!held_) return Held();
    // The count first: it starts the read, whose state the mark then names.
    QV_TRY(count, live_edge_count(conn));
    QV_TRY(mark, read_db_mark(store_, conn));
    // A live edge lacking a chunk row is counted but is not among the rows: 5 live edges with one
    // such give 4 rows, hence null. The sign test comes before the cast, which would turn -1 into
    // a huge number.
    if (!(mark == mark_) || count < 0 || static_cast<uint64_t>(count) != held_->size()) return Held();
    return Held(held_);
}

Status LiveEdgeSnapshot::keep_across(const std::function<Status()>& write) { return keep_across(write, nullptr); }

Status LiveEdgeSnapshot::keep_across(const std::function<Status()>& write, const Patch& patch) {
    bool keep = false;
    Mark before;
    if (held_) {
        auto now = current_mark();
        keep = now.ok() && *now == mark_;
        if (keep) before = *now;
    }
    Status st = write();
    if (keep) {
        auto after = current_mark();
        // The write epoch is left out, as the caller's own commit may move it; SQLite's
        // data_version does not change for commits made on the same connection.
        keep = after.ok() && after->connection == before.connection && after->data_version == before.data_version;
        if (keep) mark_ = *after;
    }
    if (keep && patch) {
        if (!st.ok()) {
            keep = false;  // some of its batches may have been committed
        } else {
            // Whoever still holds the old copy keeps it unchanged.
            if (held_.use_count() > 1) held_ = std::make_shared<std::vector<CausalEdge>>(*held_);
            keep = patch(*held_);
        }
    }
    if (!keep) held_.reset();
    return st;
}

void drop_edge_rows(std::vector<CausalEdge>& rows, std::span<const int64_t> ids) {
    if (ids.empty()) return;
    const std::unordered_set<int64_t> gone(ids.begin(), ids.end());
    // Unknown or repeated ids do no harm and the order stays: rows 3, 5, 9 with ids 5, 5, 7 leave
    // 3, 9.
    std::erase_if(rows, [&](const CausalEdge& e) { return gone.count(e.id) != 0; });
}

std::optional<double> stored_real(double v) {
    if (std::isnan(v)) return std::nullopt;
    // The comparison holds for -0.0 too, so both zeros give 0.0; infinities pass unchanged.
    return v == 0.0 ? 0.0 : v;
}

}  // namespace qv::store

#include "corelib/store/live_edge_snapshot.h"

namespace qv::store {

namespace {

// The epoch before data_version: a commit of the connection itself cannot
// come between the two reads, and any other connection's moves data_version.
Result<std::pair<uint64_t, int64_t>> epoch_and_version(const CausalStore& store, sqlite::Connection& conn) {
    const uint64_t epoch = store.pool()->write_epoch();
    QV_TRY(version, data_version(conn));
    return std::pair<uint64_t, int64_t>{epoch, version};
}

}  // namespace

Result<LiveEdgeSnapshot::Mark> LiveEdgeSnapshot::current_mark() const {
    QV_TRY(pc, store_.conn());
    QV_TRY(ev, epoch_and_version(store_, pc.conn()));
    return Mark{pc.conn().serial(), ev.second, ev.first};
}

Result<std::shared_ptr<const std::vector<CausalEdge>>> LiveEdgeSnapshot::edges() {
    if (held_) {
        QV_TRY(now, current_mark());
        if (now == mark_) return held_;
        held_.reset();
    }
    // The mark before the rows: a commit between the two only makes the
    // next call read again.
    QV_TRY(pc, store_.conn());
    QV_TRY(ev, epoch_and_version(store_, pc.conn()));
    QV_TRY(rows, live_edges(pc.conn()));
    mark_ = Mark{pc.conn().serial(), ev.second, ev.first};
    held_ = std::make_shared<const std::vector<CausalEdge>>(std::move(rows));
    return held_;
}

Status LiveEdgeSnapshot::keep_across(const std::function<Status()>& write) {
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
        keep = after.ok() && after->connection == before.connection && after->data_version == before.data_version;
        if (keep) mark_ = *after;
    }
    if (!keep) held_.reset();
    return st;
}

}  // namespace qv::store

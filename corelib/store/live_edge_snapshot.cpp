#include "corelib/store/live_edge_snapshot.h"

namespace qv::store {

Result<LiveEdgeSnapshot::Mark> LiveEdgeSnapshot::current_mark() const {
    QV_TRY(pc, store_.conn());
    return read_db_mark(store_, pc.conn());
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
    QV_TRY(mark, read_db_mark(store_, pc.conn()));
    QV_TRY(rows, live_edges(pc.conn()));
    mark_ = mark;
    held_ = std::make_shared<const std::vector<CausalEdge>>(std::move(rows));
    return held_;
}

Result<std::shared_ptr<const std::vector<CausalEdge>>> LiveEdgeSnapshot::held_edges() {
    if (!held_) return held_;
    QV_TRY(now, current_mark());
    if (!(now == mark_)) held_.reset();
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

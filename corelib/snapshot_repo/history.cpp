/*
 * Steps through a commit chain one parent at a time and compares record counts. A walk holds the
 * current commit, a parent read ahead on demand, and the hashes visited so far, against which each
 * parent is tested before it is read.
 */
#include "corelib/snapshot_repo/history.h"

#include <fmt/format.h>

#include "corelib/snapshot_repo/state_dir.h"

namespace qv::cli::commands::git {

Status ParentWalk::start(const std::string& head) {
    QV_TRY(c, read_commit_meta(state_, head));
    seen_ = {head};
    hash_ = head;
    commit_ = std::move(c);
    parent_.reset();
    return Status::Ok();
}

Result<const CommitMeta*> ParentWalk::parent() {
    if (!commit_.parent) return nullptr;
    // Repeated calls reuse the parent already read.
    if (!parent_) {
        const std::string& p = *commit_.parent;
        if (seen_.contains(p)) return history_loop_error(p);
        QV_TRY(c, read_commit_meta(state_, p));
        parent_ = std::move(c);
    }
    return &*parent_;
}

void ParentWalk::advance() {
    // Needs a preceding parent() call that returned a commit; both optionals are dereferenced
    // unchecked.
    hash_ = *commit_.parent;
    seen_.insert(hash_);
    commit_ = std::move(*parent_);
    parent_.reset();
}

Error history_loop_error(std::string_view hash) {
    return Error(fmt::format("commit history loops back to commit {}", short_hash(hash)));
}

CountsDelta counts_delta(const Counts& now, const CommitMeta* parent) {
    const Counts before = parent ? parent->counts : Counts{};
    // Converting before subtracting keeps a decrease negative: 3 against 5 gives -2.
    auto diff = [](uint64_t a, uint64_t b) { return static_cast<int64_t>(a) - static_cast<int64_t>(b); };
    return {diff(now.edges, before.edges), diff(now.meta_edges, before.meta_edges), diff(now.chunks, before.chunks)};
}

}  // namespace qv::cli::commands::git

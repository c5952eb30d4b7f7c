#include "corelib/store/state_witness.h"

#include <sqlite3.h>

#include "corelib/sqlite/write_turn.h"
#include "corelib/store/connection_facts.h"

namespace qv::store {

std::optional<int64_t> StateWitness::read_version() {
    if (!conn_) {
        auto opened = open_(path_);
        if (!opened.ok()) return std::nullopt;
        conn_.emplace(std::move(opened).value());
    }
    auto v = data_version(*conn_);
    if (!v.ok()) return std::nullopt;
    return *v;
}

void StateWitness::rebase(std::optional<int64_t> version) {
    if (!version || !version_ || *version != *version_) {
        ++mark_.epoch;
        mark_.step = 0;
        mark_.state.reset();
    }
    version_ = version;
}

std::optional<WitnessMark> StateWitness::now() {
    Status unused;
    return now_with([] { return Status::Ok(); }, &unused);
}

std::optional<WitnessMark> StateWitness::now_with(const std::function<Status()>& inside, Status* status) {
    MutexLock lock(mu_);
    in_use_.store(true, std::memory_order_release);
    auto v = read_version();
    rebase(v);
    // No followed commit can come between the read and `inside`: each takes
    // this lock to commit.
    *status = inside();
    if (!v) return std::nullopt;
    return mark_;
}

std::optional<WitnessMark> StateWitness::now_exact(const std::function<Status()>& inside, Status* status,
                                                   sqlite::Connection* snapshot) {
    MutexLock lock(mu_);
    in_use_.store(true, std::memory_order_release);
    auto v = read_version();
    rebase(v);
    *status = inside();
    if (!v) return std::nullopt;
    // Followed commits wait for this lock; any other moves the version.
    const auto again = read_version();
    if (again != v) return std::nullopt;
    if (snapshot && status->ok()) {
        // The snapshot is exactly the state of the mark.
        if (auto state = sqlite::snapshot_state(*snapshot); state && state->exact()) mark_.state = state;
    }
    return mark_;
}

std::optional<bool> StateWitness::empty_log() {
    MutexLock lock(mu_);
    if (!conn_) return std::nullopt;
    // No followed commit comes meanwhile: each takes this lock. Any other
    // one since the last read makes SQLite forget the connection's view of
    // the log, so the next read sees a change.
    (void)conn_->busy_timeout(0);
    const int rc = sqlite3_wal_checkpoint_v2(conn_->raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    (void)conn_->busy_timeout(kBusyTimeoutMs);
    return rc == SQLITE_OK;
}

Status StateWitness::commit(sqlite::Connection& conn, CommitEffect effect, const std::function<Status()>& commit,
                            const Follower& follower) {
    if (!in_use()) return commit();
    MutexLock lock(mu_);
    // The writes are done, so `conn` holds the write lock: nothing commits
    // between these reads and the commit, and `conn`'s version is of the
    // state its writes build on.
    const bool writing = sqlite3_txn_state(conn.raw(), "main") == SQLITE_TXN_WRITE;
    auto before_conn = data_version(conn);
    const auto before = read_version();
    const bool from_witnessed = writing && before_conn.ok() && before && version_ && *before == *version_;
    Status done = [&] {
        // A restart of the log in the commit's hook must not wait for the
        // write turn under the chain lock, which the writer ahead needs.
        const sqlite::NoTurnWaitScope no_waits;
        return commit();
    }();
    const auto after = read_version();
    auto after_conn = data_version(conn);
    // Unchanged for `conn`: no other connection committed from its snapshot
    // until after the witness's read, which so saw exactly this commit.
    const bool alone = after_conn.ok() && before_conn.ok() && *after_conn == *before_conn;
    if (!done.ok() || !from_witnessed || !alone || !after) {
        ++mark_.epoch;
        mark_.step = 0;
        mark_.state.reset();
        version_ = after;
        return done;
    }
    version_ = after;
    // The state this commit left (a restart of the log its own checkpoint
    // ran after it names the same content), the only change since the mark.
    const WitnessMark prior = mark_;
    mark_.state = sqlite::committed_state(conn);
    if (mark_.state && !mark_.state->exact()) mark_.state.reset();
    if (effect == CommitEffect::Graph) {
        ++mark_.step;
        if (follower) follower(prior, mark_);
    }
    return done;
}

}  // namespace qv::store

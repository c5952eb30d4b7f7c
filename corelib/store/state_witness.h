// The witness of a file database's state for copies shared by every
// connection of a pool (the graph the open HTTP mode shares between its
// requests): a connection of its own that only reads data_version, and a
// chain of the pool's commits it has seen through.
//
// data_version tells a connection that some other connection committed, not
// which or how many. The witness therefore follows a commit of the pool only
// when it can prove that commit was the only change: it reads its own
// data_version while the committing connection still holds the write lock
// (the state before the commit is the one last witnessed), and after the
// commit it reads it again and checks that the committing connection saw no
// other commit meanwhile. Any other change (another process, another
// connection, a pool commit not run through commit()) moves the mark's epoch,
// so no copy held against the old mark answers again.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "corelib/sqlite/commit_feed.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/util/mutex.h"
#include "corelib/util/result.h"

namespace qv::store {

// A witnessed state: equal marks are the same database content for every
// table a graph is built from.
struct WitnessMark {
    uint64_t epoch = 0;  // moves with every change the witness could not follow
    uint64_t step = 0;   // moves with every followed commit that changes graph rows
    // A committed state (sqlite/commit_feed.h) the mark is known to be, when
    // known: where a copy held for the mark starts following the commit
    // feed. Marks equal by epoch and step are equal contents, whichever of
    // their states (commits the witness takes as neutral) either knows.
    std::optional<sqlite::StateId> state;
    bool operator==(const WitnessMark& o) const { return epoch == o.epoch && step == o.step; }
};

// How a commit run through StateWitness::commit changes the rows a graph is
// built from.
enum class CommitEffect : uint8_t {
    Neutral,  // bookkeeping only (access counts, audit rows)
    Graph,    // graph rows; the step moves and the follower is told
};

class StateWitness {
public:
    // `open` opens the witness's connection to the file, as the pool opens
    // its own (store.h's open_connection).
    using Opener = std::function<Result<sqlite::Connection>(const std::filesystem::path&)>;
    StateWitness(std::filesystem::path path, Opener open) : path_(std::move(path)), open_(std::move(open)) {}

    // The mark of the state now; opens the witness connection on first use.
    // nullopt when that connection or its data_version cannot be read.
    // Takes the chain lock (after any pool or access-set lock, never under
    // the graph slot).
    std::optional<WitnessMark> now() LOCKS_EXCLUDED(mu_);
    // The same, with `inside` run under the chain lock right after the read
    // (always, even when the mark cannot be read; its status in `*status`):
    // a read transaction `inside` takes its snapshot in sees the state of
    // the mark plus only changes the witness did not follow, which move the
    // epoch by the next now(). So a copy read in that snapshot is the copy
    // of the mark when a later now() has the mark's epoch, and the commits
    // followed meanwhile are exactly those after it.
    std::optional<WitnessMark> now_with(const std::function<Status()>& inside, Status* status) LOCKS_EXCLUDED(mu_);
    // now_with, and nullopt as well when any commit came between the read
    // and the end of `inside`: a snapshot `inside` takes is then exactly the
    // state of the mark returned, with no change the witness did not follow.
    // With `snapshot`, the connection whose read transaction `inside`
    // opens: the mark returned carries the state of that snapshot.
    std::optional<WitnessMark> now_exact(const std::function<Status()>& inside, Status* status,
                                         sqlite::Connection* snapshot = nullptr) LOCKS_EXCLUDED(mu_);

    // Called under the chain lock after a followed Graph commit, with the
    // marks before and after it; nothing may lock the chain again inside.
    using Follower = std::function<void(const WitnessMark& before, const WitnessMark& after)>;

    // Commits the write transaction open on `conn` (its writes done, so it
    // holds the write lock) through `commit`, and follows it when the
    // witness is in use and the commit was the only change. Returns
    // `commit`'s status. A witness never used (no now() yet) only commits.
    Status commit(sqlite::Connection& conn, CommitEffect effect, const std::function<Status()>& commit,
                  const Follower& follower = {}) LOCKS_EXCLUDED(mu_);

    // Whether now() was ever called (the chain is then kept).
    bool in_use() const { return in_use_.load(std::memory_order_acquire); }

    // Empties the log with a truncating checkpoint that waits for nobody, on
    // the witness connection: a checkpoint is no change for the connection
    // that runs it, so the mark stays, while a commit the witness has not
    // seen yet still moves the epoch. nullopt while the witness has no
    // connection (the caller empties the log itself); otherwise whether the
    // log was emptied.
    std::optional<bool> empty_log() LOCKS_EXCLUDED(mu_);

private:
    // Reads the witness connection's data_version (opening it when needed).
    std::optional<int64_t> read_version() EXCLUSIVE_LOCKS_REQUIRED(mu_);
    // Takes `version` as the state now; a change it did not follow moves the epoch.
    void rebase(std::optional<int64_t> version) EXCLUSIVE_LOCKS_REQUIRED(mu_);

    std::filesystem::path path_;
    const Opener open_;
    std::atomic<bool> in_use_{false};
    Mutex mu_;
    std::optional<sqlite::Connection> conn_ GUARDED_BY(mu_);
    std::optional<int64_t> version_ GUARDED_BY(mu_);  // the witness's last read; none yet
    WitnessMark mark_ GUARDED_BY(mu_);
};

}  // namespace qv::store

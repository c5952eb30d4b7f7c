// Co-occurrence links: weak associative edges between chunks recalled
// together, one row per ordered pair in cooccurrence_edges. A new pair starts
// at weight 0.2; every further write adds 0.05, capped at 1.0.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corelib/store/commit_description.h"
#include "corelib/store/state_witness.h"
#include "corelib/store/store.h"
#include "corelib/util/mutex.h"

namespace qv::store {

inline constexpr double kCooccurrenceStartWeight = 0.2;
inline constexpr double kCooccurrenceStep = 0.05;
inline constexpr double kCooccurrenceMaxWeight = 1.0;

// What one flush did.
struct CooccurrenceFlush {
    size_t written = 0;     // pairs upserted
    size_t skipped = 0;     // pairs with equal ids, or an id that is no stored chunk
    bool failed = false;    // a database failure discarded the whole flush
    bool replaced = false;  // the file no longer holds the pairs' content: nothing written
    // The write lock was held (taken, with LockWait::No, or still held when
    // the wait ended): nothing written; the lock's error. `failed` too.
    std::optional<Error> locked;
};

// Writes the pairs in order, all with the current time, in one transaction:
// a pair of equal ids, or one whose id is not a stored chunk (graph keys such
// as "fact:..." or "scope:..."), is skipped and the rest are written, each
// ordered pair once (new rows in first-queued order) with the weight its
// upserts one by one would leave, so a pair queued many times costs one
// write. The
// pairs are chunk ids read from the content `read_under`; when the file no
// longer holds it (checked under the transaction's write lock,
// content_guard.h), nothing is written. A database failure rolls the whole
// flush back. Never fails outward.
CooccurrenceFlush flush_cooccurrence(const CausalStore& store,
                                     const std::vector<std::pair<std::string, std::string>>& pairs,
                                     const ContentId& read_under);

// Told, under the witness's chain lock, of a flush the store's witness
// followed: the marks before and after it and every pair's row (each pair
// once, in first-written order). Runs no SQL.
using CooccurrenceFollower =
    std::function<void(const WitnessMark& before, const WitnessMark& after, const std::vector<CooccurrenceRow>& rows)>;

// The same flush, committed through the store's witness (when it has one in
// use), which tells `follow` when it followed the commit; the write lock is
// waited for as `wait` says.
CooccurrenceFlush flush_cooccurrence(const CausalStore& store,
                                     const std::vector<std::pair<std::string, std::string>>& pairs,
                                     const ContentId& read_under, const CooccurrenceFollower& follow,
                                     LockWait wait = LockWait::Yes);

// The writes of a flush on `conn`, inside a transaction that holds the
// write lock, at the time `now`: nothing (out.replaced) when the file no
// longer holds the content `read_under`; `rows` gets each pair's row, as
// the follower of a flush gets them. Error: the database's (the caller
// rolls back).
Status write_cooccurrence_in(sqlite::Connection& conn, const std::vector<std::pair<std::string, std::string>>& pairs,
                             const ContentId& read_under, int64_t now, CooccurrenceFlush& out,
                             std::vector<CooccurrenceRow>& rows);

// The flush as a side write of the search that queued the pairs
// (side_writes.h): tried at once, and written after the answer by the
// store's side writer when the lock is taken; a failure drops the pairs
// silently. Never waits for the write lock, never throws.
void flush_cooccurrence_aside(const CausalStore& store, std::vector<std::pair<std::string, std::string>> pairs,
                              const ContentId& read_under, CooccurrenceFollower follow);

// How long at most a caller of CooccurrenceGroup::flush that would write
// waits for the callers announced before it to join.
inline constexpr std::chrono::milliseconds kCooccurrenceGatherWait{20};

// The flushes of many callers over one file written together: a caller's
// pairs join those waiting, one caller at a time writes all that wait as one
// flush (through the witness, told to `follow`; flush_cooccurrence_aside, so
// a flush that finds the write lock taken is left to the store's side
// writer), and every caller returns once the flush holding its pairs is
// done or handed over. A caller that has pairs queued
// announces it (a request's Memory, when its recall queues them), and a
// caller about to write first waits for those announced before it joined,
// at most `gather_wait`, so that requests ending close together share one
// commit instead of each writing its pages alone. The pairs are merged by
// the flush (flush_cooccurrence), so the rows are those the callers'
// flushes one after another would leave (all with the time of the shared
// write); a database failure discards the whole shared flush. Pairs read
// from an older content than those waiting are dropped, and newer ones drop
// those waiting (the older content was replaced). Every caller of one group
// gives the same store file and the same `follow`. Its lock is a leaf,
// never held while writing; call it holding no connection.
class CooccurrenceGroup {
public:
    explicit CooccurrenceGroup(std::chrono::milliseconds gather_wait = kCooccurrenceGatherWait)
        : gather_wait_(gather_wait) {}

    // Announces a caller that will flush or withdraw; returns its ticket
    // (never 0).
    uint64_t announce() LOCKS_EXCLUDED(mu_);
    // Settles an announcement that will not flush (0: none).
    void withdraw(uint64_t ticket) LOCKS_EXCLUDED(mu_);
    // Writes `pairs` with those waiting and returns once they are written,
    // dropped or handed to the side writer; settles `ticket` (0: the caller
    // did not announce). `follow` may be called after the return (from the
    // side writer): what it captures must live until then.
    void flush(const CausalStore& store, std::vector<std::pair<std::string, std::string>> pairs,
               const ContentId& read_under, const CooccurrenceFollower& follow, uint64_t ticket = 0)
        LOCKS_EXCLUDED(mu_);

private:
    const std::chrono::milliseconds gather_wait_;
    Mutex mu_;
    // Notified when a caller joins or withdraws and when a flush is done.
    std::condition_variable_any changed_cv_;
    std::vector<std::pair<std::string, std::string>> waiting_ GUARDED_BY(mu_);  // for flush next_
    ContentId waiting_read_under_ GUARDED_BY(mu_);                              // of every pair waiting
    uint64_t next_ GUARDED_BY(mu_) = 1;                                         // the flush that takes waiting_
    uint64_t done_ GUARDED_BY(mu_) = 0;                                         // flushes finished, in order
    bool writing_ GUARDED_BY(mu_) = false;
    std::set<uint64_t> announced_ GUARDED_BY(mu_);  // tickets not yet settled
    uint64_t next_ticket_ GUARDED_BY(mu_) = 1;
};

}  // namespace qv::store

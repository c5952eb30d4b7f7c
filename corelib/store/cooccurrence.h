// Co-occurrence links: weak associative edges between chunks recalled
// together, one row per ordered pair in cooccurrence_edges. A new pair starts
// at weight 0.2; every further write adds 0.05, capped at 1.0.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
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
};

// Writes the pairs in order, all with the current time, in one transaction:
// a pair of equal ids, or one whose id is not a stored chunk (graph keys such
// as "fact:..." or "scope:..."), is skipped and the rest are written. The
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
// use), which tells `follow` when it followed the commit.
CooccurrenceFlush flush_cooccurrence(const CausalStore& store,
                                     const std::vector<std::pair<std::string, std::string>>& pairs,
                                     const ContentId& read_under, const CooccurrenceFollower& follow);

// The flushes of many callers over one file written together: a caller's
// pairs join those waiting, one caller at a time writes all that wait as one
// flush (through the witness, told to `follow`), and every caller returns
// once the flush holding its pairs is done. Pairs keep the order in which
// callers joined, so the rows are those the callers' flushes one after
// another would leave (all with the time of the shared write); a database
// failure discards the whole shared flush. Pairs read from an older content
// than those waiting are dropped, and newer ones drop those waiting (the
// older content was replaced). Every caller of one group gives the same
// store file and the same `follow`. Its lock is a leaf, never held while
// writing; call it holding no connection.
class CooccurrenceGroup {
public:
    void flush(const CausalStore& store, std::vector<std::pair<std::string, std::string>> pairs,
               const ContentId& read_under, const CooccurrenceFollower& follow) LOCKS_EXCLUDED(mu_);

private:
    Mutex mu_;
    std::condition_variable_any done_cv_;
    std::vector<std::pair<std::string, std::string>> waiting_ GUARDED_BY(mu_);  // for flush next_
    ContentId waiting_read_under_ GUARDED_BY(mu_);                              // of every pair waiting
    uint64_t next_ GUARDED_BY(mu_) = 1;                                         // the flush that takes waiting_
    uint64_t done_ GUARDED_BY(mu_) = 0;                                         // flushes finished, in order
    bool writing_ GUARDED_BY(mu_) = false;
};

}  // namespace qv::store

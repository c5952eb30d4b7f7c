// What the keyword edge search keeps between calls, in memory only: every
// live edge's ends and tag, each of their chunks' token counts (its length
// and how often each token occurs in it), and per tag the number of live
// edges and their summed length. Nothing of it is stored in the database.
//
// An index answers only for the state of the database it was read from:
// asked through the connection it was read on, with the same data_version
// (no other connection or process committed since) and the same pool write
// epoch (that connection committed nothing but recall bookkeeping). A
// search that finds no index for its state scores in SQL, until the store
// is found in the same state again: by a search that would score every
// live edge (a read costs about that much), or by enough searches in a
// row (one per 20,000 edges) that score over their candidates. That search
// starts a read of the index beside it (store::refresh_beside, on a
// connection of its own in a snapshot taken after that search's, its texts
// tokenized on threads beside the reading) and scores in SQL; the searches
// after it do so until the index is in, which answers for that search's
// mark.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib/bm25/bm25.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/db_mark.h"
#include "corelib/util/mutex.h"
#include "corelib/util/result.h"

namespace qv::store {

class CausalStore;

using KeywordMark = DbMark;

// The mark of `conn` now: read inside the caller's read transaction, it is
// the mark of that transaction's snapshot. nullopt for a store in memory or
// when data_version cannot be read.
std::optional<KeywordMark> read_keyword_mark(const CausalStore& store, sqlite::Connection& conn);

class EdgeKeywordIndex;

class EdgeKeywordCache {
public:
    // The documents bm25::score would return, at most `limit`, for the
    // corpus of the live edges of `task_tag` (every tag when none) in id
    // order, each edge's document its decision and outcome texts joined by
    // a blank: every such edge, or with `candidates` those with an end
    // among these chunk ids. nullopt when no index answers for `mark`
    // (`conn`'s, read in the caller's transaction); a read of one is then
    // started beside the caller (store::refresh_beside, over `store`) when
    // enough searches before found the same mark, and `may_read`. Takes
    // only its own lock, never while running SQL.
    std::optional<std::vector<bm25::ScoredDoc>> score(const CausalStore& store, sqlite::Connection& conn,
                                                      const KeywordMark& mark,
                                                      const std::optional<std::string>& task_tag,
                                                      const std::vector<std::string>& tokens,
                                                      const std::vector<std::string>* candidates, size_t limit,
                                                      bool may_read = true);

    // Whether an index is held (tests).
    bool holds_index();

private:
    // Starts the read of an index for the search of mark `launched` beside
    // the caller; the caller set reading_. The read holds a copy of `store`.
    void read_beside(const CausalStore& store, const KeywordMark& launched);

    Mutex mu_;
    std::shared_ptr<const EdgeKeywordIndex> index_ GUARDED_BY(mu_);
    std::optional<KeywordMark> last_miss_ GUARDED_BY(mu_);
    uint32_t quiet_ GUARDED_BY(mu_) = 0;                     // searches in a row that found last_miss_ again
    std::optional<KeywordMark> unreadable_ GUARDED_BY(mu_);  // the last state whose index could not be read
    bool reading_ GUARDED_BY(mu_) = false;
};

}  // namespace qv::store

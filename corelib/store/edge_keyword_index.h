// What the keyword edge search keeps between calls, in memory only: every
// live edge's ends and tag, each of their chunks' token counts (its length
// and how often each token occurs in it), and per tag the number of live
// edges and their summed length. Nothing of it is stored in the database.
//
// The index is held against the store's witness (state_witness.h): it
// answers a search whose snapshot is exactly the state of the witness mark
// it is held for. It follows this process's commits run through the
// witness: the decisions, invalidations and supersessions a commit tells it
// of (store::GraphChange) are appended to an overlay beside the index read
// from the file (keyword_overlay.h), and a commit that changes no edge or
// chunk text (facts, co-occurrence rows) moves it to the new mark as it is.
// Access counts and audit rows move no mark. Following a commit costs what
// the commit changed: once the overlay holds a share of the index, the two
// are folded into a new index beside the writers and searches (no read of
// the file), and the commits followed meanwhile are laid over it.
//
// A change the witness did not follow (another process's or another
// connection's commit) is taken by the first search that pins a state after
// it. Where the commit feed beside the database (sqlite/commit_feed.h) holds
// the chain of commits from the state the index is held for to the
// search's, each described (commit_description.h), the search lays their
// descriptions over the index and reads no row of the store. A described
// commit changes the live edge set only by adding edges and by retiring or
// bringing back edges (no write of this system edits an edge's ends or tag
// or a chunk's text in place); where its description cannot be laid
// exactly, the search reads in its own snapshot which live edges the index
// holds are live no more and which edges past every id it holds are live,
// with the texts of their chunks it does not hold, and lays those over what
// it held. Where that is not the whole difference (another content put in
// by a checkout or restore, an edge brought back among the ids held, more
// new edges than a search should read) the searches score in SQL until a
// read of a new index is in. A commit the feed does not describe (another
// program's, a version without the feed, a gap in the feed) may have
// changed anything in place, a text, a tag or a validity: the first search
// past it reads again, in its snapshot, the chunk and edge rows in the
// ranges of the table leaves the commits since the index's state wrote
// (sqlite/rows_written.h: the headers of the log's new frames and the
// pages they name, then those rows one by one), compares them with what is
// held (each chunk's text hash and row id, each edge's ends and tag) and
// lays what changed over the index in place: changed texts as new chunks of
// their keys, their edges and the changed edges retired and written again
// under their ids. Where the log no longer tells those pages (another
// program's checkpoint began it again or cut it off, an overflow page was
// written alone), the leaves of the two tables the index's rows were read
// from (keyword_index.h's KeywordLeaves: each leaf's range and a hash of its
// bytes) tell them instead: the search reads every leaf page of the two
// tables and reads again the rows of those that differ. This process's own
// commits that change nothing the index holds (access counts) move the
// version held past them, with the leaves they wrote laid over those kept
// while the log still tells them, so that no catch-up reads their rows
// again (else the next catch-up from the leaves reads them once). Where
// neither can tell (another content, more rows than a search should read,
// leaves not known since a write this process followed), the index is
// dropped at that search, which starts a read of a new one beside at once,
// and the searches score in SQL until it is in (one read at a time,
// however many such commits come meanwhile). Otherwise a read runs beside
// the searches (store::refresh_beside, on a connection of its own,
// its texts tokenized on threads beside the reading) once the store was
// found unchanged by a search that would score every live edge (a read
// costs about that much) or by enough searches in a row (one per 20,000
// edges) that score over their candidates. A read goes in parts of a few
// hundred table leaves, each in a read transaction of its own (so another
// program's checkpoint, which waits for every reader in the log, waits for
// one part at most), its rows then brought to the state of one more
// transaction from the leaves they were read from; the commits followed
// meanwhile are applied to it when it is in.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/bm25/bm25.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/db_mark.h"
#include "corelib/store/graph_change.h"
#include "corelib/store/state_witness.h"
#include "corelib/store/store.h"
#include "corelib/util/mutex.h"
#include "corelib/util/result.h"

namespace qv::store {

using KeywordMark = DbMark;

// The mark of `conn` now: read inside the caller's read transaction, it is
// the mark of that transaction's snapshot. nullopt for a store in memory or
// when data_version cannot be read.
std::optional<KeywordMark> read_keyword_mark(const CausalStore& store, sqlite::Connection& conn);

class EdgeKeywordIndex;
struct KeywordOverlay;
struct KeywordEdit;
struct KeywordLeaves;

// An index with what it followed since it was read, for one witness mark.
struct KeywordVersion {
    std::shared_ptr<const EdgeKeywordIndex> index;
    std::shared_ptr<const KeywordOverlay> overlay;  // null: nothing followed
    WitnessMark mark;
    // The table leaves its rows were read from (keyword_index.h), which tell
    // what a commit changed where the log cannot; null: not known.
    std::shared_ptr<const KeywordLeaves> leaves;
};

// What a search pinned: the witness mark of its snapshot (none when it could
// not be told exactly) and the index version held then (null index: none).
struct KeywordPin {
    std::optional<WitnessMark> mark;
    KeywordVersion held;
};

class EdgeKeywordCache : public CommitFollower, public std::enable_shared_from_this<EdgeKeywordCache> {
public:
    // Takes the snapshot of the read transaction open on `conn` (of
    // `store`'s pool, nothing read in it yet) under the store's witness and
    // returns its mark with the version held at that moment. No mark for a
    // store in memory. Takes the witness's chain lock, then its own.
    KeywordPin pin(const CausalStore& store, sqlite::Connection& conn);

    // The documents bm25::score would return, at most `limit`, for the
    // corpus of the live edges of `task_tag` (every tag when none) in id
    // order, each edge's document its decision and outcome texts joined by
    // a blank: every such edge, or with `candidates` those with an end
    // among these chunk ids. nullopt when the version `pinned` holds is not
    // of its mark; a read of one is then started beside the caller
    // (store::refresh_beside, over `store`) when enough searches before
    // found the same mark, and `may_read`. Takes only its own lock, never
    // while running SQL.
    std::optional<std::vector<bm25::ScoredDoc>> score(const CausalStore& store, sqlite::Connection& conn,
                                                      const KeywordPin& pinned,
                                                      const std::optional<std::string>& task_tag,
                                                      const std::vector<std::string>& tokens,
                                                      const std::vector<std::string>* candidates, size_t limit,
                                                      bool may_read = true);

    // Follows a commit the witness followed from `before` to `after` that
    // changed the rows `change` names (a store::GraphChangeFollower): the
    // index held for `before` becomes the index of `after`, the change in
    // its overlay; dropped when the change cannot be laid exactly (an edge
    // not above every id held, an end whose text it does not hold). Called
    // under the witness's chain lock; takes its own.
    void follow(const WitnessMark& before, const WitnessMark& after, const GraphChange& change) override;
    // The same for a commit that changed no causal edge and no chunk.
    void follow_unchanged(const WitnessMark& before, const WitnessMark& after) override;

    // Starts a read of an index beside the caller unless one is held or
    // being read (the end of an open's warming: a ready store's first
    // searches then find one). Takes only its own lock.
    void read_ahead(const CausalStore& store);

    // Whether an index is held (tests).
    bool holds_index();
    // What the index did so far (tests).
    struct Counts {
        uint64_t reads = 0;      // whole-store reads of an index started
        uint64_t folds = 0;      // folds of an overlay into a new index started
        uint64_t catch_ups = 0;  // searches that laid commits they were not told of over it
        // Searches that read in their snapshot the commits it was not told
        // of, whether or not they could be laid.
        uint64_t catch_up_reads = 0;
        // Of the catch-ups, those that took the commits from the commit
        // feed beside the database, reading no row of the store.
        uint64_t feed_catch_ups = 0;
        // Rows of the store the catch-ups read (where the feed described a
        // change the index could not lay).
        uint64_t catch_up_rows = 0;
        // Catch-ups that found a commit the feed does not describe and read
        // again the rows the pages it wrote name, laying what changed in
        // place over the index.
        uint64_t in_place = 0;
        // Of those, the ones whose commits the log could not tell (it began
        // again since), laid from the table leaves that differ from those
        // the index's rows were read from.
        uint64_t from_leaves = 0;
        // Catch-ups that found a commit the feed does not describe and
        // whose pages could not tell what it changed: the index held was
        // dropped and read again.
        uint64_t undescribed = 0;
        // Entries it took in by following commits: those written into its
        // overlays (appended, or copied into a new log) and the documents and
        // chunks of the indexes folded from them.
        uint64_t work = 0;
    };
    Counts counts();

private:
    struct Followed {
        WitnessMark before, after;
        std::shared_ptr<const KeywordEdit> edit;  // null: nothing the index holds changed
    };
    // Starts the read of an index beside the caller; the caller set reading_.
    // The read holds a copy of `store`.
    void read_beside(const CausalStore& store);
    void follow_edit(const WitnessMark& before, const WitnessMark& after, std::shared_ptr<const KeywordEdit> edit);
    // The version of the search's pinned mark: what it held with the
    // changes the commit feed describes (or, where it describes a change
    // the index cannot lay, those read in its snapshot on `conn`) laid over
    // it, held from then on when nothing was followed meanwhile; nullopt
    // when they cannot be told or laid. Past a commit the feed does not
    // describe it drops what it held and sets `*undescribed`. Runs SQL
    // without a lock, then takes its own.
    std::optional<KeywordVersion> catch_up(sqlite::Connection& conn, const KeywordPin& pinned, bool* undescribed);
    // Moves the version held for the mark `pinned` found to the state of
    // the search's snapshot open on `conn`, when many frames were written
    // since the state it holds or the log began again: the commits between
    // them were this process's and changed nothing it holds (the marks are
    // equal), and the leaves they wrote take the place of those held. A
    // later catch-up then reads again none of the rows they wrote. Runs SQL
    // without a lock, then takes its own.
    void advance(sqlite::Connection& conn, const KeywordPin& pinned);
    // Starts a fold of the held overlay beside the caller when it is due
    // and no read or fold runs.
    void fold_if_due_locked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
    // Ends a read or fold: holds `index` (null: none came of it) with
    // `overlay` (may be null) and the leaves its rows were read from (null:
    // not known), of the state of `mark`, carried through the commits
    // journal_[pinned_at ..] followed since; what was held stays when one of
    // them cannot be laid.
    void install_locked(std::shared_ptr<const EdgeKeywordIndex> index, std::shared_ptr<const KeywordOverlay> overlay,
                        std::shared_ptr<const KeywordLeaves> leaves, const WitnessMark& mark, size_t pinned_at)
        EXCLUSIVE_LOCKS_REQUIRED(mu_);

    Mutex mu_;
    KeywordVersion held_ GUARDED_BY(mu_);
    std::optional<WitnessMark> last_miss_ GUARDED_BY(mu_);
    uint32_t quiet_ GUARDED_BY(mu_) = 0;                     // searches in a row that found last_miss_ again
    std::optional<WitnessMark> unreadable_ GUARDED_BY(mu_);  // the last state whose index could not be read
    // The last state whose commits a search could not lay over the index
    // (catch_up): its searches score in SQL without reading them again.
    std::optional<WitnessMark> uncaught_ GUARDED_BY(mu_);
    bool reading_ GUARDED_BY(mu_) = false;  // a read or a fold runs
    // While reading_: the commits followed, to carry the index read through.
    std::vector<Followed> journal_ GUARDED_BY(mu_);
    bool journal_full_ GUARDED_BY(mu_) = false;
    // A search laying commits it was not told of over the index, for the
    // state of catching_mark_; caught_up_ tells the searches of that state
    // waiting for it that it ended.
    bool catching_up_ GUARDED_BY(mu_) = false;
    WitnessMark catching_mark_ GUARDED_BY(mu_);
    std::condition_variable_any caught_up_;
    Counts counts_ GUARDED_BY(mu_);
};

// Steps (util/test_steps.h) on the reading thread once a read beside has
// read its index, or a fold has made one, before it is carried through the
// commits followed meanwhile and installed (no lock held).
inline constexpr std::string_view kStepKeywordIndexRead = "keyword index read";
// Reached on the reading thread between two parts of a read (the read
// transaction of the one before ended, the next not begun).
inline constexpr std::string_view kStepKeywordIndexPart = "keyword index part read";
inline constexpr std::string_view kStepKeywordIndexFolded = "keyword index folded";

// Test seam: the table leaves each part of a whole read of the index reads
// from now on (0: the default, about a megabyte of pages), so that a test's
// small store is read in many parts.
void set_keyword_read_part_leaves_for_tests(size_t leaves);

// What the keyword edge search keeps between calls for `store` (every copy
// of it shares one): registered on the store as a follower of its commits
// by the first call. Takes the store's followers' lock.
EdgeKeywordCache& edge_keywords(const CausalStore& store);

// Ends the store's warming (CausalStore::end_warming, the prewarm's last
// step) and, when this call ended it, starts the read of the keyword index
// beside, so that a ready store's first searches find one.
void end_store_warming(const CausalStore& store);

}  // namespace qv::store

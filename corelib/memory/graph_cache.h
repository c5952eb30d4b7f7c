// The hippocampus graph of one database file, shared read-only by every
// Memory that sees the state it was built for (the open HTTP mode's
// Memories, one per request), so that a request does not build the whole
// graph again. It is held against the store's witness (state_witness.h): a
// graph answers only for the mark it was built under (or a mark of its
// epoch read before that state was reached), and follows this
// process's co-occurrence flushes, decisions and edge invalidations
// (store/graph_change.h) into the graph a fresh build gives for the new
// state. Another process's commits (and this process's commits the
// witness could not follow) are followed from the commit feed beside the
// database (sqlite/commit_feed.h) by the next request, through the same
// edits, when every commit between the held state and the request's is
// described there (store/commit_description.h); anything else drops it.
// A load for the cache reads one snapshot whose mark it pins; the flushes
// followed while it runs are kept, and the loaded graph is carried forward
// through them when it is offered, so that requests finishing meanwhile do
// not leave it behind the state they made.
//
// A held graph is an immutable base and a small delta of whole rows
// (hippocampus/link_delta.h): a flush's changed weights and new links (put
// where a build lays them: after the node's other links, before its concept
// links; reverse rows by ascending source) go into a new delta that shares
// every unchanged row, so a flush costs the rows it touches, never a copy of
// the graph. When the delta grows past its bound it is folded into a fresh
// base (one full copy, made outside the lock, one at a time), and the rows
// changed meanwhile stay in the delta over it.
//
// The versions alive at once: the held one and those of requests in flight,
// which share the base and differ by their deltas; at most one fold's
// second base besides.
//
// Its lock is a leaf, taken under the witness's chain lock when a flush is
// followed; no SQL runs under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corelib/hippocampus/graph.h"
#include "corelib/hippocampus/link_delta.h"
#include "corelib/memory/shared_graph_edits.h"
#include "corelib/store/commit_description.h"
#include "corelib/store/cooccurrence.h"
#include "corelib/store/graph_change.h"
#include "corelib/store/state_witness.h"
#include "corelib/util/fork_gate.h"
#include "corelib/util/mutex.h"

namespace qv::memory {

// A shared graph as a recall reads it: the base read through the delta.
struct SharedGraph {
    std::shared_ptr<const hippocampus::HippocampusGraph> base;
    std::shared_ptr<const hippocampus::LinkDelta> delta;  // null: none
    explicit operator bool() const { return base != nullptr; }
    // A graph of the caller's own equal to this one (fold_delta, or a copy).
    hippocampus::HippocampusGraph materialize() const;
};

// A delta is folded into its base once it holds more links than this many
// per node and edge of the base (and at least kFoldLinksAtLeast): a fold
// copies the whole node table, so it is kept rare, while the delta stays
// well below the size of a second base (about 14 bytes a link).
inline constexpr size_t kFoldLinksPerItem = 4;
inline constexpr size_t kFoldLinksAtLeast = size_t{1} << 16;
// Rows of flushes kept while a load runs.
inline constexpr size_t kLoadJournalRows = size_t{1} << 20;
// A delta is folded as well once it holds more node entries than this: the
// seed lookup reads the texts of its new nodes one by one.
inline constexpr size_t kFoldNodeRows = 512;

// Always held through std::shared_ptr: a pair write handed to the store's
// side writer (store/side_writes.h) keeps the cache alive until it is
// followed.
class GraphCache : public std::enable_shared_from_this<GraphCache> {
public:
    // `pair_gather_wait`: how long a request's pair write waits at most for
    // the requests that queued pairs before it (store::CooccurrenceGroup).
    explicit GraphCache(std::chrono::milliseconds pair_gather_wait = store::kCooccurrenceGatherWait)
        : pair_writes_(pair_gather_wait) {}
    // Waits for a fold running.
    ~GraphCache();
    GraphCache(const GraphCache&) = delete;
    GraphCache& operator=(const GraphCache&) = delete;

    // The graph held for `mark`, or for a state after it (a later step of
    // its epoch: `mark` was read before the commits that led there), or an
    // empty one.
    SharedGraph find(const store::WitnessMark& mark) LOCKS_EXCLUDED(mu_);
    // Holds `graph` as the graph of `mark`, in place of what was held, then
    // carries it forward through the flushes followed since the load began
    // (begin_load) that chain on from `mark`: it is held for the last mark
    // reached. Call it from the load, before end_load.
    void offer(const store::WitnessMark& mark, std::shared_ptr<hippocampus::HippocampusGraph> graph)
        LOCKS_EXCLUDED(mu_);
    // Holds `graph`, loaded from a snapshot of the committed state `from`
    // that no mark of the witness names (another process committed between
    // the witness's read and the snapshot), as the graph of `to` once the
    // commits `steps` between `from` and `to` (as follow_feed takes them)
    // are laid on it, then carries it through the flushes followed since the
    // load began that chain on from `to`, as offer does. A graph held for
    // `to` or a later step of its epoch is kept instead. False, and nothing
    // held, when a step cannot be laid. Call it from the load, before
    // end_load.
    bool offer_followed(std::shared_ptr<hippocampus::HippocampusGraph> graph, const store::WitnessMark& to,
                        const std::vector<store::CommitDescription>& steps) LOCKS_EXCLUDED(mu_);
    // Follows a co-occurrence flush from `before` to `after` (a
    // store::CooccurrenceFollower): the held graph of `before` becomes the
    // graph of `after`, its changed rows in a new delta; dropped when a row
    // is not where a build would read it (a graph held for another state is
    // kept for it).
    void follow_cooccurrence(const store::WitnessMark& before, const store::WitnessMark& after,
                             const std::vector<store::CooccurrenceRow>& rows) LOCKS_EXCLUDED(mu_);
    // Follows a commit of this process's writes (a store::GraphChangeFollower):
    // new chunk nodes take free slots of the base's gap in creation order,
    // causal links go where a load lays them (a node's causal links first,
    // in event order), q-values, task tags and retired states change as a
    // load of the new state sets them, retired pattern links leave their
    // rows, retired facts are retired without links, all in a new delta. Dropped when the
    // change is not one the delta can lay exactly (no free slot left, a
    // chunk older than the newest, a chunk sharing a word with a fact, whose
    // concept links it could change, a link not where the change says); a
    // graph held for another state is kept for it.
    void follow_change(const store::WitnessMark& before, const store::WitnessMark& after,
                       const store::GraphChange& change) LOCKS_EXCLUDED(mu_);
    // Announces a request whose recall has queued pairs, so that the pair
    // writes of the requests ending meanwhile wait for it (a bounded time)
    // and share its commit; returns the ticket that write_pairs or
    // withdraw_pairs settles.
    uint64_t announce_pairs() { return pair_writes_.announce(); }
    void withdraw_pairs(uint64_t ticket) { pair_writes_.withdraw(ticket); }
    // Brings the graph held for `from` to the state of `to` through the
    // commits the commit feed tells of between their states (another
    // process's among them): `steps` are their descriptions in commit order,
    // each laid as follow_change or follow_cooccurrence lays it (a step with
    // neither changed nothing a graph holds). False, and nothing held, when
    // one cannot be laid; false with the held graph kept when what is held
    // is no longer the graph of `from`.
    bool follow_feed(const store::WitnessMark& from, const store::WitnessMark& to,
                     const std::vector<store::CommitDescription>& steps) LOCKS_EXCLUDED(mu_);
    // Writes a request's co-occurrence pairs with those of the other
    // requests flushing at the same time, in one flush followed as above
    // (store::CooccurrenceGroup), and returns once they are written (or
    // dropped: the file no longer holds the content `read_under` they were
    // read from), or handed to the store's side writer when the write lock
    // is taken (never waiting for it); settles `ticket` (0: none). Call it
    // holding no lock and no connection.
    void write_pairs(const store::CausalStore& store, std::vector<std::pair<std::string, std::string>> pairs,
                     const store::ContentId& read_under, uint64_t ticket = 0) LOCKS_EXCLUDED(mu_);
    // Folds the held delta into a fresh base when it is past its bound and
    // no other fold runs, on a thread of the cache's own: a fold copies the
    // whole graph, which the request that finds it due does not wait for.
    // The copy is made without the lock, and what was followed meanwhile
    // stays in the delta. Once the base a fold replaced is gone (its last
    // request ended), hands the freed pages back to the system. Call it
    // holding no lock.
    void fold_if_due() LOCKS_EXCLUDED(mu_);
    // Folds whatever delta is held now (tests).
    void fold_for_tests() LOCKS_EXCLUDED(mu_);
    // Waits until the fold fold_if_due started has ended (tests).
    void wait_fold_for_tests() LOCKS_EXCLUDED(mu_);

    // One load for the cache at a time, so that requests arriving together
    // with nothing held build one graph, not one each. True: the caller
    // loads, and calls end_load when done. False: another load ran; this
    // waited for its end, and the caller looks the cache up again. Call it
    // holding no lock but a Memory's rebuild lock, and no connection. From
    // begin_load to end_load the cache keeps every flush it is told of
    // (at most kLoadJournalRows rows; past that the load is carried forward
    // only as far as what was kept).
    bool begin_load() LOCKS_EXCLUDED(mu_);
    void end_load() LOCKS_EXCLUDED(mu_);

    // Whether a graph is held, and its mark (with the state it is known to
    // be, where a follow of the commit feed starts).
    std::optional<store::WitnessMark> held_mark() LOCKS_EXCLUDED(mu_);
    // The graph held, whatever state it was built for; empty when none is.
    SharedGraph held() LOCKS_EXCLUDED(mu_);

    // What the cache did so far (tests, benchmarks).
    struct Counts {
        uint64_t offers = 0;        // whole loads offered to it
        uint64_t feed_follows = 0;  // catch-ups through the commit feed laid
        // Held graphs dropped because a flush or commit could not be laid
        // exactly on them, by why (shared_graph_edits.h).
        std::map<std::string, uint64_t, std::less<>> refusals;
    };
    Counts counts() LOCKS_EXCLUDED(mu_);

private:
    // A flush or change followed while a load ran.
    struct Followed {
        store::WitnessMark before, after;
        std::vector<store::CooccurrenceRow> rows;
        std::optional<store::GraphChange> change;  // set: a change, not a flush
    };
    void fold(bool forced) LOCKS_EXCLUDED(mu_);
    // Whether the held delta is past its bound.
    bool fold_due_locked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
    // Follows one flush or change on what is held; false when it cannot:
    // nothing held then when the graph of its `before` could not lay it, the
    // held graph kept for its own state when that is another. What it
    // replaces goes to `dropped`, to be freed after the lock.
    bool follow_locked(const Followed& followed, std::vector<SharedGraph>& dropped) EXCLUSIVE_LOCKS_REQUIRED(mu_);
    // Lays `steps` (follow_feed's) one after another on what is held, from
    // its mark; false when one cannot be laid (nothing held then).
    bool lay_steps_locked(const std::vector<store::CommitDescription>& steps, std::vector<SharedGraph>& dropped)
        EXCLUSIVE_LOCKS_REQUIRED(mu_);
    // Carries what is held through the journal's flushes that chain on from
    // its mark.
    void follow_journal_locked(std::vector<SharedGraph>& dropped) EXCLUSIVE_LOCKS_REQUIRED(mu_);
    // Keeps `followed` for the load running, within kLoadJournalRows.
    void journal_locked(Followed followed, size_t rows) EXCLUSIVE_LOCKS_REQUIRED(mu_);

    store::CooccurrenceGroup pair_writes_;
    Mutex mu_;
    std::optional<store::WitnessMark> mark_ GUARDED_BY(mu_);
    // Set exactly with mark_; the delta may be null.
    std::shared_ptr<const hippocampus::HippocampusGraph> base_ GUARDED_BY(mu_);
    std::shared_ptr<const hippocampus::LinkDelta> delta_ GUARDED_BY(mu_);
    // Beside the held graph: what laying its concept links again needs.
    ConceptTerms terms_ GUARDED_BY(mu_);
    uint64_t stamp_ GUARDED_BY(mu_) = 0;  // changes made so far (DeltaRow::stamp)
    bool folding_ GUARDED_BY(mu_) = false;
    // The folder thread of fold_if_due, and whether its fold has yet to end.
    std::thread folder_ GUARDED_BY(mu_);
    bool folder_busy_ GUARDED_BY(mu_) = false;
    const uint64_t generation_ = fork::generation();
    bool loading_ GUARDED_BY(mu_) = false;
    std::vector<Followed> journal_ GUARDED_BY(mu_);  // while loading_
    size_t journal_rows_ GUARDED_BY(mu_) = 0;
    std::condition_variable_any loaded_;                                           // a load ended
    std::weak_ptr<const hippocampus::HippocampusGraph> replaced_ GUARDED_BY(mu_);  // by the last fold
    bool trim_pending_ GUARDED_BY(mu_) = false;                                    // replaced_ not yet seen gone
    Counts counts_ GUARDED_BY(mu_);
};

}  // namespace qv::memory

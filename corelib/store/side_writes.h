// The side writes of searches: the access counts of the edges a search
// returned, its recall audit row, and the co-occurrence pairs of what it
// recalled together. A search never waits for the write lock for them, so a
// writer that holds the lock and is stopped (Ctrl-Z, a paused container, a
// debugger), in this process or another, never holds a search's answer.
//
// Each side write is first tried at once on a connection that does not wait
// for the lock nor take a turn (write_or_defer): while nothing is queued and
// the lock is free, it lands before the search returns, as an ordinary write
// would. One that finds the lock taken is queued on its store and written
// after the answer by the store's side writer: a thread that exists only
// while the store has queued writes (one per store at most, none for an
// idle one), which waits its turn like any write of this system, within the
// turn's bound, and reports a write that fails as the write reports it (the
// audit row's warning). While writes are queued, every later side write of
// the store joins the queue behind them, so they land in the order they
// were made.
//
// The side writer writes all that is queued when its turn comes in one
// transaction (a round): however fast searches queue, one turn takes them
// all, so beside writers that hold the lock one after another the queue
// never grows past what one turn's wait lets searches queue. Each write has
// a savepoint of its own in it, so one that fails is rolled back and
// reported alone; the co-occurrence pairs of a round are written as one
// flush (each pair's row once, as if flushed one after another). The round
// commits as recall bookkeeping, or, with pairs, as their flush (described
// for the copies other processes keep, and told to the pairs' followers).
// Its rows are those the same writes leave one by one.
//
// Edge accesses are counted in the batches a search's checkouts take them
// in (CausalStore::conn): a batch that meets the lock is queued as a side
// write of its own, and the side writer's own checkouts take none. Every
// side write's first try takes the pending accesses into its transaction,
// and one queued without a try takes them in the same way, so the counts
// that land are the counts the same searches leave with the lock free.
//
// What a round waits for is one wait: when its turn does not come within
// the wait, every write of the round is reported failed with the lock's
// error.
//
// The queue is bounded (kMaxQueuedSideWrites writes, kMaxQueuedSideBytes of
// their data): a full queue drops its oldest write, reported as its failure
// is, with kMsgSideWritesFull (the audit row's warning; access counts and
// pairs go silently, as their failed writes do). Nothing else queued is
// lost while the process runs; at an orderly end the front ends wait for
// the queue a few seconds at most, then drop what is left with the same
// reports (settle_side_writes, settle_all_side_writes with a deadline). In a forked child
// the queue of a store its parent opened is left alone: its writes are the
// parent's. The queue's lock is a leaf: no SQL runs and no other lock is
// taken under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/cooccurrence.h"
#include "corelib/store/orderly_end.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

// Writes queued on one store at most, and bytes of their data.
inline constexpr size_t kMaxQueuedSideWrites = 1024;
inline constexpr size_t kMaxQueuedSideBytes = size_t{64} << 20;
// The error of a queued write dropped because the queue was full.
inline constexpr std::string_view kMsgSideWritesFull = "too many side writes were waiting for the write lock";
// The error of queued writes when no thread could be started to write them.
inline constexpr std::string_view kMsgSideWriterFailed = "side write thread failed";
// Step (util/test_steps.h) reached on a side writer's thread before each
// round, holding nothing.
inline constexpr std::string_view kStepSideWriteRound = "side write round";
// The name of a store's side writer thread.
inline constexpr const char* kSideWriterThreadName = "qv-side-writes";

// Co-occurrence pairs written as a side write (flush_cooccurrence_aside):
// merged with the other pairs of their transaction into one flush, which
// `follow` (when set) is told of as flush_cooccurrence tells it.
struct SidePairs {
    std::vector<std::pair<std::string, std::string>> pairs;
    ContentId read_under;
    CooccurrenceFollower follow;
};

// A side write: recall bookkeeping rows (`rows`: access counts, an audit
// row, a prune of audit rows, which no copy kept in memory depends on) or
// co-occurrence pairs (`pairs`), written in a transaction that holds the
// write lock, shared with other side writes.
struct SideWrite {
    // Writes its rows on `conn` (a connection of `store`) at the time `now`,
    // inside the transaction, in a savepoint of its own. Error: the write's
    // (its rows are rolled back).
    std::function<Status(const CausalStore& store, sqlite::Connection& conn, int64_t now)> rows;
    std::shared_ptr<const SidePairs> pairs;
    // Run once its transaction has committed, on the committing thread.
    std::function<void(const CausalStore& store)> landed;
};
// Reports a side write that failed, or was dropped unwritten (any thread).
using SideWriteFailed = std::function<void(const Error& error)>;

// Writes `write` at once, with the pending accesses, without waiting when
// the store has no side write queued, and reports a failure other than the
// lock's through `failed` (when set); queues it (defer_side_write) when the
// lock was taken, or behind the queued writes, after the pending accesses
// its try would have taken. Never waits for the write lock.
void write_or_defer(const CausalStore& store, SideWrite write, SideWriteFailed failed, size_t bytes);

// Queues `write` behind the store's queued side writes, starting the
// store's side writer when none runs. `bytes`: what its data holds (the
// queue's bound). Never waits for the write lock.
void defer_side_write(const CausalStore& store, SideWrite write, SideWriteFailed failed, size_t bytes);

// Queues the count of `batch` (CausalStore::count_accesses) as a side
// write; a failure drops it silently, as a failed count at a checkout.
void defer_access_counts(const CausalStore& store, CausalStore::AccessBatch batch);

// True on a side writer's thread: its checkouts and writes take no pending
// accesses.
bool on_side_writer_thread();

// Whether the store has side writes queued or being written: a later side
// write joins the queue rather than being tried at once. A load or two.
bool side_writes_queued(const CausalStore& store);

// Waits until every side write the store queued before the call is
// written, failed or dropped (each write within the turn's bound). Returns
// at once on the side writer's own thread, and for a store a parent
// process opened. Call it holding no connection and no lock.
void settle_side_writes(const CausalStore& store);

// The same at an orderly end (orderly_end.h): the store's writer waits for
// the write lock until `deadline` at the latest, from now on; what it has
// not written by then fails with its error ("database is locked") and is
// reported as any failed write, and later writes are tried once. Waits for
// those reports about a second past `deadline` at most.
void settle_side_writes(const CausalStore& store, EndClock::time_point deadline);

// The same for every store of the process: waits until no side writer
// runs.
void settle_all_side_writes();
// ... and at an orderly end of the process (the end of a command, of a
// server, the module's exit): the writers running now wait until
// `deadline` at the latest, as settle_side_writes with a deadline says.
void settle_all_side_writes(EndClock::time_point deadline);

// Side writes queued on the store now, not yet being written (tests).
size_t queued_side_writes_for_tests(const CausalStore& store);

// The empty queue of a store being opened (CausalStore holds it).
std::shared_ptr<SideWriteQueue> make_side_write_queue();

}  // namespace qv::store

// The handle to one memory database: a connection pool, the pending
// edge-access set, the entity cache and the queue of side writes that wait
// for the write lock (side_writes.h), all shared between copies.
//
// Every piece of code that runs SQL takes a connection with
// CausalStore::conn(), runs its statements on it and lets the PooledConn go
// at the end of the operation; nothing keeps a connection longer. Readers
// and writers of the tables are free functions in other files of this
// module taking a `const CausalStore&` or a `sqlite::Connection&` (so several
// writes can compose inside one transaction).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/checkpointer.h"
#include "corelib/store/connection_facts.h"
#include "corelib/store/graph_change.h"
#include "corelib/store/orderly_end.h"
#include "corelib/store/schema.h"
#include "corelib/store/state_witness.h"
#include "corelib/store/timed_turn.h"
#include "corelib/util/fork_gate.h"
#include "corelib/util/mutex.h"
#include "corelib/util/result.h"

namespace qv::store {

// The file name of a database no path names (the default one, and the
// stem of files built beside a path that ends in a directory).
inline constexpr std::string_view kDefaultDbFileName = "quorvel.db";

// Entries the entity cache may hold; inserting into a full cache first
// empties it.
inline constexpr uint64_t ENTITY_CACHE_CAPACITY = 50000;
// Idle connections kept by a pool.
inline constexpr size_t kMaxIdleFile = 8;
inline constexpr size_t kMaxIdleMemory = 4;
// The error of a checkout from a store opened before the process forked.
inline constexpr std::string_view kMsgInheritedStore = "the store was opened before the process forked";

// Process-wide counter whose values end every new chunk id. 0 at start;
// opening a file store raises it (a deferring open, before the next value
// is taken); nothing lowers it.
extern std::atomic<uint64_t> CHUNK_ID_COUNTER;

// Runs every raise of CHUNK_ID_COUNTER that a deferring open left pending
// (CausalStore::seed_deferred_chunk_counter), so that the next value taken
// is the one it would be had each open raised it at once. Called before a
// value is taken; a single atomic load when nothing is pending. Reads each
// pending file on a pooled connection of its own; a store closed meanwhile
// raises nothing.
void run_pending_chunk_counter_seeds();

// Opens one connection to a database file: foreign keys on, a 5000 ms busy
// timeout, journal_mode WAL and synchronous NORMAL. The path names a file,
// never a URI (sqlite::FileName). The file is created when missing. A file whose
// user_version is above SCHEMA_VERSION is refused before any pragma changes
// it ("DB schema version {} is newer than supported {}"). Error: SQLite's
// text (the connection is closed).
Result<sqlite::Connection> open_connection(const std::filesystem::path& path);
// Opens one connection to the named shared in-memory database `uri`
// (made by ConnectionPool): foreign keys on and the busy timeout only.
Result<sqlite::Connection> open_memory_connection(const std::string& uri);

// Which content a database file holds: SQLite's schema cookie. Replacing the
// whole content (a checkout, a restore) raises it, and it never goes back;
// content_guard.h keeps late writes off a replaced content with it.
struct ContentId {
    int64_t schema_version = 0;
    bool operator==(const ContentId&) const = default;
};
// "PRAGMA schema_version" of `conn`: inside a transaction, the content that
// transaction reads. Error: the database's.
Result<ContentId> read_content_id(sqlite::Connection& conn);

class CausalStore;
// The same on a checkout of its own (the content the file holds now).
Result<ContentId> read_content_id(const CausalStore& store);

// What a look for writes since the marks needs first: the highest edge and
// fact ids, and whether any edge or fact was retired at or after `since`.
struct WriteMarks {
    int64_t max_edge_id = 0;  // 0 when there is no edge
    int64_t max_fact_id = 0;  // 0 when there is no fact
    bool retired_since = false;
};
// One statement over the id keys and the validity indexes. Error: the
// database's.
Result<WriteMarks> write_marks(sqlite::Connection& conn, int64_t since);

// Opens one connection to a database file with no pragma set and outside
// any pool, for a caller that runs the schema ladder itself; it waits for
// locks and for its turn to write as the pool's connections do. The path
// names a file (sqlite::FileName); the file is created when missing.
// Error: sqlite::FileName's or SQLite's text.
Result<sqlite::Connection> open_plain_connection(const std::filesystem::path& path);

// Whether a write waits for the write lock: LockWait::No asks once, with
// no turn (sqlite/write_turn.h) and no busy timeout, and fails at once when
// another connection holds the lock; LockWait::Yes waits its turn and the
// busy timeout like every write.
enum class LockWait { No, Yes };

// "BEGIN IMMEDIATE" on `conn` (in autocommit mode), waiting for the write
// lock as `wait` says; `conn`'s busy timeout is kBusyTimeoutMs again after
// it. Error: the database's; of kind ErrorKind::Locked when the lock was
// held (at once with LockWait::No, or at the end of the wait).
Result<sqlite::Transaction> begin_immediate(sqlite::Connection& conn, LockWait wait);

// Marks the commits of the current thread, while it lives, as recall
// bookkeeping: edge access counts and recall audit rows, which no cached
// view of the edges' ends, confidence, tag or validity depends on. Every
// other commit of a pool's connection raises the pool's write epoch.
class RecallBookkeepingScope {
public:
    RecallBookkeepingScope();
    ~RecallBookkeepingScope();
    RecallBookkeepingScope(const RecallBookkeepingScope&) = delete;
    RecallBookkeepingScope& operator=(const RecallBookkeepingScope&) = delete;

private:
    bool outer_;
};

// The connections of one database. Idle connections are reused last in,
// first out; at most max_idle() stay idle (8 for a file, 4 in memory).
// In a forked child a pool of the parent is inherited: it hands out no
// connection, and when it goes it closes nothing and leaves its checkpoint
// thread (which the child does not have) alone.
// An in-memory pool owns one named in-memory database
// ("file:/qv-mem-<pid>-<n>?vfs=memdb") that every connection it opens
// reaches, and keeps one extra connection open for its whole life.
class ConnectionPool {
public:
    // Creates the pool and its first (idle) connection. `path` absent means
    // a fresh in-memory database. A file's first connection leaves the
    // file's journal mode as it is (the opener switches it to WAL once the
    // ladder has run); every later one switches it. Error: the connection's.
    static Result<std::shared_ptr<ConnectionPool>> create(std::optional<std::filesystem::path> path);
    ~ConnectionPool();  // closes every idle connection

    // An idle connection, or a newly opened one when none is idle (opened
    // under the pool lock). Error: the opening's, or kMsgInheritedStore.
    Result<sqlite::Connection> get();
    // Hands a connection back: an open transaction is rolled back (errors
    // dropped); the connection is closed when max_idle() are already idle.
    void put(sqlite::Connection conn);

    // The database file, absolute (made so from the working directory of the
    // open); none in memory.
    const std::optional<std::filesystem::path>& path() const { return path_; }
    bool in_memory() const { return !path_.has_value(); }
    // The path as given, as errors name the file.
    const std::filesystem::path& shown() const { return shown_; }
    // True in a forked child for a pool its parent opened.
    bool inherited() const { return fork::inherited(generation_); }
    size_t max_idle() const { return max_idle_; }
    // The log checkpointer of a file pool; null in memory.
    Checkpointer* checkpointer() const { return checkpointer_.get(); }
    size_t idle_count() const;
    // Commits by the pool's connections so far, other than recall
    // bookkeeping (RecallBookkeepingScope); counted as each commit begins.
    // Commits by any other connection are seen through data_version instead.
    uint64_t write_epoch() const { return write_epoch_.load(std::memory_order_acquire); }
    // Its store was let go of at an orderly end (orderly_end.h): its
    // background reads stop.
    void mark_ended() { ended_.store(true, std::memory_order_release); }
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    // Raised once the pool has closed every connection it opened.
    PoolClosed closed() const { return closed_; }

private:
    ConnectionPool() = default;
    static int on_commit(void* pool);
    Result<sqlite::Connection> open_one(bool wal = true) const;

    std::optional<std::filesystem::path> path_;
    std::filesystem::path shown_;                 // the path as given, for messages
    std::unique_ptr<Checkpointer> checkpointer_;  // files only; outlives every connection of the pool
    std::string memory_uri_;                      // in-memory only
    sqlite::Connection keeper_;                   // in-memory only: keeps the database alive
    size_t max_idle_ = kMaxIdleFile;
    const uint64_t generation_ = fork::generation();
    std::atomic<uint64_t> write_epoch_{0};
    std::atomic<bool> ended_{false};
    const std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
    // Taken inside a connection checkout only, never together with the
    // access-set lock (nor under the graph slot, which runs no SQL).
    mutable Mutex mu_;
    std::vector<sqlite::Connection> idle_ GUARDED_BY(mu_);  // at most max_idle_
};

// One connection checked out for one operation. Move-only; releasing it
// hands the connection back with ConnectionPool::put. Holds the pool alive.
class PooledConn {
public:
    PooledConn(std::shared_ptr<ConnectionPool> pool, sqlite::Connection conn);
    PooledConn(PooledConn&&) noexcept = default;
    PooledConn& operator=(PooledConn&& other) noexcept;
    PooledConn(const PooledConn&) = delete;
    PooledConn& operator=(const PooledConn&) = delete;
    ~PooledConn();

    sqlite::Connection& conn() { return conn_; }
    sqlite::Connection& operator*() { return conn_; }
    sqlite::Connection* operator->() { return &conn_; }
    sqlite3* raw() const { return conn_.raw(); }

private:
    void release();
    std::shared_ptr<ConnectionPool> pool_;
    sqlite::Connection conn_;
};

using EntityWords = std::shared_ptr<const std::vector<std::string>>;

struct CommitDescription;
struct DeferredCounterSeed;
struct SideWriteQueue;
class StateWitness;
class ContentPin;

// What keeps a copy of the store's rows in memory and follows this
// process's commits of graph rows instead of reading them back (the keyword
// index, edge_keyword_index.h). Registered on a store (CausalStore::follower),
// it is told of every commit the store's witness followed, in the order the
// commits reached the file, under the witness's chain lock: it takes only
// locks of its own and runs no SQL.
class CommitFollower {
public:
    virtual ~CommitFollower() = default;
    // A commit that took the state from `before` to `after` and changed
    // the rows `change` names.
    virtual void follow(const WitnessMark& before, const WitnessMark& after, const GraphChange& change) = 0;
    // A commit that changed no causal edge and no chunk (co-occurrence rows).
    virtual void follow_unchanged(const WitnessMark& before, const WitnessMark& after) = 0;
};

// Handle to one memory database; cheap to copy, every copy shares the pool,
// the pending edge-access set and the entity cache.
class CausalStore {
public:
    // Opens (or creates) the database file; the parent directory must
    // exist. Runs the migration ladder on the first connection (closing it,
    // not pooling it, when that fails) and seeds CHUNK_ID_COUNTER.
    // Errors: the connection's, or the migration's (e.g. "DB schema version
    // 20 is newer than supported 19").
    static Result<CausalStore> open(const std::filesystem::path& path);
    // The same for long-lived openers that prewarm the graph (the module's
    // constructor, the servers): raising CHUNK_ID_COUNTER (a count over
    // every chunk id) is left to seed_deferred_chunk_counter, or to whoever
    // takes the next value first (run_pending_chunk_counter_seeds), and the
    // store is warming() until end_warming.
    static Result<CausalStore> open_for_prewarm(const std::filesystem::path& path);
    // A fresh in-memory database at version 19 shared by all checkouts.
    static Result<CausalStore> open_in_memory();

    // Checks out a connection, first applying the pending edge accesses in
    // one write transaction (one time for all ids; a failed application is
    // dropped silently) and emptying the set. It never waits for the write
    // lock: when another connection holds it, or side writes are queued
    // (side_writes.h), the accesses taken are queued as a side write of
    // their own, counted once each after it. On a side writer's thread the
    // set is left as it is. Takes the pool lock, then the access-set lock,
    // never both at once. Error: the pool's.
    Result<PooledConn> conn() const;

    // Checks out a connection and runs `write` on it in one transaction with
    // the pending edge accesses: one commit where conn() and a write of its
    // own would make two. The accesses are applied as conn() applies them (a
    // failed application is dropped silently, and the set is emptied in any
    // case). `write` is one statement, or leaves nothing behind when it
    // fails: the accesses commit whether it succeeds or fails. The write
    // lock is waited for as `wait` says; when it was held (ErrorKind::Locked)
    // nothing is written and the accesses taken are queued as conn() queues
    // them. On a side writer's thread the set is left as it is (its
    // accesses were taken where a search would have counted them). The
    // access-set lock is released before `write` runs; `write` checks out no
    // connection of its own. Error: the checkout's, the lock's, `write`'s,
    // or the commit's (the accesses are then dropped as well).
    Status write_with_accesses(const std::function<Status(sqlite::Connection&)>& write,
                               LockWait wait = LockWait::Yes) const;

    // Edge accesses taken out of the pending set together, as a checkout
    // takes them: counted in one transaction, once per id.
    struct AccessBatch {
        std::unordered_set<int64_t> ids;
        ContentId read_under;  // of every id
    };
    // Takes the pending accesses out of the set (empty when none).
    AccessBatch take_accesses() const;
    // Counts `batch` at the time `now` on `conn`, inside a transaction that
    // holds the write lock (a side writer's round). Error: when the file no
    // longer holds the batch's content, or the database's (the caller rolls
    // back what was counted).
    Status count_accesses_in(sqlite::Connection& conn, const AccessBatch& batch, int64_t now) const;

    // Queues edges whose access the next conn() counts (once per id however
    // often it was queued). `read_under` is the content the ids were read
    // from, read before the read or inside its transaction (a later read
    // could name a content put in the file after the ids were read): the
    // count is made only while the file still holds that content, checked
    // under the write lock of the counting transaction, and ids read from a
    // content older than the others queued are dropped.
    void queue_access(const ContentId& read_under, int64_t edge_id) const;
    void queue_access(const ContentId& read_under, std::span<const int64_t> edge_ids) const;
    size_t pending_access_count() const;

    // The entity cache as a search of the snapshot open on `conn` (a read
    // transaction of this store's that has read something) may use it:
    // returns its generation, under which the entries stand for that
    // snapshot. The cache holds from one state to the next while the commit
    // feed describes every commit between them (which never changes an
    // edge's texts); past any other (another program's, a version without
    // the feed, a gap in it, a state it cannot tell) it is emptied and a new
    // generation begins. Takes the cache's lock and, without it, the feed
    // reader's.
    uint64_t entity_cache_at(sqlite::Connection& conn) const;
    // Entity words cached for an edge, or null; with `generation`, null as
    // well once the cache has moved past it.
    EntityWords cached_entities(int64_t edge_id, std::optional<uint64_t> generation = std::nullopt) const;
    // Caches the words of an edge (with `generation`, only while the cache
    // is still of it); a cache holding entity_cache_capacity() entries is
    // emptied first.
    void cache_entities(int64_t edge_id, EntityWords words, std::optional<uint64_t> generation = std::nullopt) const;
    size_t entity_cache_size() const;
    uint64_t entity_cache_capacity() const { return *entity_capacity_; }

    // Ends warming() for every copy of this store. Returns whether this call
    // ended it (false when it had ended or never began). The prewarm's last
    // step is end_store_warming (edge_keyword_index.h), which also starts
    // the read of the keyword index beside.
    bool end_warming() const;
    // True from open_for_prewarm until the first end_warming of any copy:
    // work that can wait (reading the keyword index) leaves the machine to
    // the graph build meanwhile. False after the other opens.
    bool warming() const { return warming_ && warming_->load(std::memory_order_acquire); }

    // The follower of `kind` registered on this store (shared by every
    // copy), registering the one `make` returns when there is none yet: from
    // then on every commit change_committed or unchanged_committed tells is
    // told to it as well. Takes the followers' lock (a leaf; `make` runs
    // under it and takes no lock).
    std::shared_ptr<CommitFollower> follower(const void* kind,
                                             const std::function<std::shared_ptr<CommitFollower>()>& make) const;
    // Tells every registered follower, in the order they were registered,
    // of a commit the witness followed from `before` to `after` that changed
    // the rows `change` names (unchanged_committed: no causal edge and no
    // chunk). Called under the witness's chain lock (from a
    // StateWitness::Follower).
    void change_committed(const WitnessMark& before, const WitnessMark& after, const GraphChange& change) const;
    void unchanged_committed(const WitnessMark& before, const WitnessMark& after) const;

    // The witness of this file's state (state_witness.h); null in memory.
    // The access drains and write_with_accesses commit through it.
    StateWitness* witness() const { return witness_.get(); }
    // Whether a commit can be followed: a witness is in use.
    bool witnessed() const { return witness_ && witness_->in_use(); }
    // Commits `tx` (open on `conn`, its writes done) through the witness as
    // changing graph rows, telling `follower` when the witness followed it;
    // a plain commit without a witness. Returns the commit's status.
    // `description` (when set) is staged for the commit feed beside the
    // database (commit_description.h), so that other processes follow it.
    Status commit_following(sqlite::Connection& conn, sqlite::Transaction& tx, const StateWitness::Follower& follower,
                            const CommitDescription* description = nullptr) const;
    // Commits `tx` (open on `conn`, its writes done) through the witness as
    // changing no row a graph is built from (embeddings, predictions), so
    // the copies held against it stay; a plain commit without a witness.
    // Returns the commit's status.
    Status commit_beside_graph(sqlite::Connection& conn, sqlite::Transaction& tx) const;

    // The turn of this process's writes that stamp new chunks and causal
    // edges with the time now: taken before the time is read and held until
    // the write has committed, so such commits reach the file in the order of
    // their times, the order a load lays those rows in (a graph copy held
    // against the witness appends them). Take it before checking out a
    // connection; the write's own locks are taken inside it, and its wait
    // counts against their one bound (timed_turn.h). Error: that bound spent
    // (ErrorKind::Locked, logged).
    Result<TimedTurn::Held> timed_write_turn() const;

    const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }
    // The queue of side writes that found the write lock taken
    // (side_writes.h), shared by every copy.
    const std::shared_ptr<SideWriteQueue>& side_writes() const { return side_writes_; }
    bool in_memory() const { return pool_->in_memory(); }
    // True in a forked child for a store its parent opened: it runs no SQL
    // there (conn() fails with kMsgInheritedStore).
    bool inherited() const { return pool_->inherited(); }

    // A copy of this handle pinned to the content the file holds now, for
    // the work `what` (content_guard.h: its guarded writes refuse a content
    // a checkout or restore put in the file later); a pinned handle is
    // returned as it is (the earlier pin is the stricter). Take it before
    // the work's first read. Error: the checkout's or the pragma's.
    Result<CausalStore> pin_content(std::string_view what) const;
    // The pin of the content this handle's guarded writes may land on, or
    // null: no pin, every write lands. Copies share it.
    const std::shared_ptr<ContentPin>& content_pin() const { return content_pin_; }

    // Raises CHUNK_ID_COUNTER to 1 + the number of chunks whose id is "d" or
    // "o" followed by a digit or begins with "distill:" (to 1 when the count
    // fails). Never lowers it.
    static void seed_chunk_counter(sqlite::Connection& conn);
    // Raises CHUNK_ID_COUNTER from this file if open_for_prewarm left
    // that pending and nobody did it yet (once per open; a later caller
    // waits for one running on another thread). No-op otherwise.
    void seed_deferred_chunk_counter() const;

private:
    // Taken after the pool lock is released (conn()), and alone elsewhere.
    struct AccessSet {
        Mutex mu;
        std::unordered_set<int64_t> ids GUARDED_BY(mu);
        ContentId read_under GUARDED_BY(mu);  // of every id in `ids`
    };
    // A leaf: nothing else is locked while it is held.
    struct EntityCache {
        Mutex mu;
        std::unordered_map<int64_t, EntityWords> map GUARDED_BY(mu);  // at most the capacity (at least 1)
        // The committed state the entries were last found to stand for
        // (none: not known), and the generation of the entries, moved
        // whenever they are dropped for a commit they may not stand for.
        std::optional<sqlite::StateId> state GUARDED_BY(mu);
        uint64_t generation GUARDED_BY(mu) = 0;
    };
    static Result<CausalStore> open_pool(std::optional<std::filesystem::path> path, bool for_prewarm);
    // count_accesses on the checked-out `conn`.
    Status count_accesses_on(sqlite::Connection& conn, const AccessBatch& batch, LockWait wait) const;
    // Queues `batch` as a side write: it met the write lock, or side writes
    // are queued ahead of it.
    void defer_accesses(AccessBatch batch) const;
    // Commits `tx` (open on `conn`) through the witness when there is one:
    // as changing no graph row inside a RecallBookkeepingScope, else as
    // changing some (so no copy held against the witness survives it).
    Status commit_witnessed(sqlite::Connection& conn, sqlite::Transaction& tx) const;

    std::shared_ptr<ConnectionPool> pool_;
    std::shared_ptr<AccessSet> pending_access_;
    std::shared_ptr<SideWriteQueue> side_writes_;
    std::shared_ptr<EntityCache> entity_cache_;
    std::shared_ptr<const uint64_t> entity_capacity_;
    // A leaf: nothing else is locked while it is held.
    struct Followers {
        Mutex mu;
        std::vector<std::pair<const void*, std::shared_ptr<CommitFollower>>> list GUARDED_BY(mu);
    };
    // The followers registered now, in their order.
    std::vector<std::shared_ptr<CommitFollower>> registered_followers() const;
    std::shared_ptr<Followers> followers_;
    std::shared_ptr<StateWitness> witness_;    // files only
    std::shared_ptr<ContentPin> content_pin_;  // this copy's and its copies' only
    std::shared_ptr<TimedTurn> timed_turn_ = std::make_shared<TimedTurn>();
    // Set by open_for_prewarm of a file; cleared by end_warming.
    std::shared_ptr<std::atomic<bool>> warming_;
    // The counter raise a deferring open left pending; null otherwise.
    std::shared_ptr<DeferredCounterSeed> counter_seed_;
};

// Commits `tx` (open on `conn`, its writes done) through the store's
// witness as a write that changed `change`, staging its description for the
// commit feed, and once the witness followed it tells the store's followers
// (CausalStore::change_committed) and then `follow` (when set). Returns the
// commit's status.
Status commit_change(const CausalStore& store, sqlite::Connection& conn, sqlite::Transaction& tx,
                     const GraphChange& change, const GraphChangeFollower& follow);

}  // namespace qv::store

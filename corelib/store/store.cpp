#include "corelib/store/store.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>

#include "corelib/sqlite/wal_batch_vfs.h"
#include "corelib/store/commit_description.h"
#include "corelib/store/migrate.h"
#include "corelib/store/row_util.h"
#include "corelib/store/side_writes.h"
#include "corelib/store/state_witness.h"
#include "corelib/util/clock.h"

namespace qv::store {

std::atomic<uint64_t> CHUNK_ID_COUNTER{0};

namespace {

// The chunks whose id is "d" or "o" and a digit, or begins with "distill:"
// in any ASCII case: the same count as testing every id with GLOB and LIKE.
// Nearly every id is "d" or "o" and digits, so the ids outside those two key
// ranges are counted (a few seeks) and taken from the row count, which
// SQLite reads off the index pages without decoding a key; counting the
// ranges themselves would compare every key. A text id sorts into exactly
// one of the five ranges, a blob after every text, a NULL into none.
constexpr const char* kCountLegacyChunkIds =
    "SELECT (SELECT COUNT(*) FROM chunks)"
    " - (SELECT COUNT(*) FROM chunks WHERE id < 'd0')"
    " - (SELECT COUNT(*) FROM chunks WHERE id >= 'd:' AND id < 'o0')"
    " - (SELECT COUNT(*) FROM chunks WHERE id >= 'o:')"
    " - (SELECT COUNT(*) FROM chunks WHERE id IS NULL)"
    " + (SELECT COUNT(*) FROM chunks WHERE ((id >= 'DI' AND id < 'DJ') OR (id >= 'Di' AND id < 'Dj')"
    " OR (id >= 'dI' AND id < 'dJ') OR (id >= 'di' AND id < 'dj')) AND id LIKE 'distill:%')";
constexpr const char* kBumpAccess =
    "UPDATE causal_edges SET access_count = access_count + 1, last_accessed_at = ?1 WHERE id = ?2";

constexpr const char* kSchemaVersion = "PRAGMA schema_version";
constexpr std::string_view kSelectWriteMarks =
    "SELECT (SELECT COALESCE(MAX(id), 0) FROM causal_edges),"
    " (SELECT COALESCE(MAX(id), 0) FROM agent_facts),"
    " EXISTS (SELECT 1 FROM causal_edges WHERE valid_to >= ?1)"
    " OR EXISTS (SELECT 1 FROM agent_facts WHERE valid_to >= ?1)";
// 4 MiB of page cache per file connection (SQLite's default is 2 MiB): a
// decision writes postings into leaves all over the keyword index, and with
// the default cache about 11 of them a decision are read from the file again
// at 10k decisions, 4 with this one. Pages are only taken as they are used;
// a larger cache would cost every connection that scans the whole file
// (the graph build) as much resident memory.
constexpr const char* kPageCache = "PRAGMA cache_size=-4096";
// Cuts the log file back when a started-over log is committed to
// (checkpointer.h).
constexpr std::string_view kLogSizeLimit = "PRAGMA journal_size_limit={}";

// Set while the thread commits recall bookkeeping only.
thread_local bool t_recall_bookkeeping = false;

// Distinguishes the in-memory databases of one process.
std::atomic<uint64_t> g_memory_db_seq{0};

Status common_setup(sqlite::Connection& conn) {
    QV_CHECK(conn.busy_timeout(kBusyTimeoutMs));
    // The system SQLite leaves enforcement off by default.
    QV_CHECK(conn.exec("PRAGMA foreign_keys=ON"));
    return Status::Ok();
}

// Switching a file to WAL reads its header, then writes it. Two processes
// that switch one new file at the same moment both hold a read lock when they
// ask for the write lock, and SQLite then fails one of them at once with
// SQLITE_BUSY instead of waiting (waiting could deadlock). The statement is
// tried again, read lock released, for as long as the busy timeout allows;
// by then the other process has switched the file and the pragma is a no-op.
Status switch_to_wal(sqlite::Connection& conn) {
    constexpr int kStepMs = 5;
    for (int waited = 0;; waited += kStepMs) {
        // journal_mode answers with a row; execute() steps through it.
        QV_TRY(wal, conn.prepare("PRAGMA journal_mode=WAL"));
        auto done = wal.execute();
        if (done.ok()) return Status::Ok();
        if ((conn.last_error_code() & 0xff) != SQLITE_BUSY || waited >= kBusyTimeoutMs) return done.error();
        sqlite3_sleep(kStepMs);
    }
}

// Counts an access of every id at `now` inside the open write transaction of
// `conn`, with one prepared statement, when the file still holds the content
// `read_under` the ids were read from; false when it does not, and at the
// first failure.
bool apply_access(sqlite::Connection& conn, const std::unordered_set<int64_t>& ids, const ContentId& read_under,
                  int64_t now) {
    auto content = read_content_id(conn);
    if (!content.ok() || !(*content == read_under)) return false;
    auto stmt = conn.prepare_cached(kBumpAccess);
    if (!stmt.ok()) return false;
    for (int64_t id : ids) {
        if (!stmt->bind_all(now, id).ok() || !stmt->execute().ok()) return false;
    }
    return true;
}

void raise_chunk_counter(uint64_t floor) {
    uint64_t cur = CHUNK_ID_COUNTER.load();
    while (cur < floor && !CHUNK_ID_COUNTER.compare_exchange_weak(cur, floor)) {}
}

// Counter raises that deferring opens left pending, in open order. Never
// destroyed: threads may take chunk ids while the process exits.
struct PendingCounterSeeds {
    Mutex mu;
    std::vector<std::shared_ptr<DeferredCounterSeed>> seeds GUARDED_BY(mu);
};
PendingCounterSeeds& pending_counter_seeds() {
    static auto* pending = new PendingCounterSeeds();
    return *pending;
}
// The number of entries in pending_counter_seeds().
std::atomic<size_t> g_counter_seeds_pending{0};

}  // namespace

// One pending raise of CHUNK_ID_COUNTER from a file. Lock order: `mu`, then
// the pending list's.
struct DeferredCounterSeed {
    explicit DeferredCounterSeed(std::weak_ptr<ConnectionPool> p) : pool(std::move(p)) {}

    // Runs the raise unless it already ran; the caller waits for a run in
    // progress on another thread.
    void run() {
        MutexLock lock(mu);
        if (!due) return;
        due = false;
        if (auto p = pool.lock()) {
            if (auto conn = p->get(); conn.ok()) {
                CausalStore::seed_chunk_counter(*conn);
                p->put(std::move(conn).value());
            } else {
                raise_chunk_counter(1);  // as a failed count does
            }
        }
        auto& pending = pending_counter_seeds();
        MutexLock list_lock(pending.mu);
        std::erase_if(pending.seeds, [this](const auto& s) { return s.get() == this; });
        g_counter_seeds_pending.fetch_sub(1, std::memory_order_release);
    }

    Mutex mu;
    bool due GUARDED_BY(mu) = true;
    const std::weak_ptr<ConnectionPool> pool;
};

void run_pending_chunk_counter_seeds() {
    if (g_counter_seeds_pending.load(std::memory_order_acquire) == 0) return;
    std::vector<std::shared_ptr<DeferredCounterSeed>> seeds;
    {
        auto& pending = pending_counter_seeds();
        MutexLock lock(pending.mu);
        seeds = pending.seeds;
    }
    for (const auto& seed : seeds) seed->run();
}

Result<sqlite::Transaction> begin_immediate(sqlite::Connection& conn, LockWait wait) {
    const bool at_once = wait == LockWait::No;
    // A connection with no busy timeout neither waits for the lock nor
    // takes a turn for it (write_turn.h).
    if (at_once) QV_CHECK(conn.busy_timeout(0));
    auto begun = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
    const int code = begun.ok() ? SQLITE_OK : conn.last_error_code();
    if (at_once) (void)conn.busy_timeout(kBusyTimeoutMs);
    if (begun.ok() || (code & 0xff) != SQLITE_BUSY) return begun;
    Error locked = std::move(begun).take_error();
    locked.kind = ErrorKind::Locked;
    return locked;
}

Result<ContentId> read_content_id(sqlite::Connection& conn) {
    QV_TRY(version, conn.query_int64_cached(kSchemaVersion));
    return ContentId{version};
}

Result<ContentId> read_content_id(const CausalStore& store) {
    QV_TRY(pc, store.conn());
    return read_content_id(pc.conn());
}

Result<WriteMarks> write_marks(sqlite::Connection& conn, int64_t since) {
    QV_TRY(stmt, conn.prepare_cached(kSelectWriteMarks));
    QV_CHECK(stmt.bind_all(since));
    QV_TRY(row, stmt.step());
    if (!row) return Error("Query returned no rows");
    WriteMarks marks;
    int64_t retired = 0;
    QV_CHECK(rows::read_columns(stmt, marks.max_edge_id, marks.max_fact_id, retired));
    marks.retired_since = retired != 0;
    return marks;
}

namespace {

// open_connection, switching the file to WAL only when `wal` is set.
Result<sqlite::Connection> open_file_connection(const std::filesystem::path& path, const std::filesystem::path& shown,
                                                bool wal) {
    QV_TRY(name, sqlite::FileName::of(path, shown));
    QV_TRY(conn,
           sqlite::Connection::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, sqlite::wal_batch_vfs_name()));
    QV_CHECK(common_setup(conn));
    // A database of a newer version is refused before anything here could
    // change the file (switching to WAL rewrites its header).
    QV_TRY(version, conn.query_int64("PRAGMA user_version"));
    if (version > SCHEMA_VERSION) return migrate::newer_version_error(version);
    if (wal) QV_CHECK(switch_to_wal(conn));
    QV_CHECK(conn.exec("PRAGMA synchronous=NORMAL"));
    QV_CHECK(conn.exec(kPageCache));
    QV_CHECK(conn.exec(fmt::format(fmt::runtime(kLogSizeLimit), kLogSizeLimitBytes)));
    return conn;
}

}  // namespace

Result<sqlite::Connection> open_connection(const std::filesystem::path& path) {
    return open_file_connection(path, path, true);
}

Result<sqlite::Connection> open_memory_connection(const std::string& uri) {
    QV_TRY(conn, sqlite::Connection::open_uri(uri, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    QV_CHECK(common_setup(conn));
    return conn;
}

RecallBookkeepingScope::RecallBookkeepingScope() : outer_(t_recall_bookkeeping) { t_recall_bookkeeping = true; }
RecallBookkeepingScope::~RecallBookkeepingScope() { t_recall_bookkeeping = outer_; }

// ----------------------------------------------------------- ConnectionPool

int ConnectionPool::on_commit(void* pool) {
    auto* self = static_cast<ConnectionPool*>(pool);
    if (!t_recall_bookkeeping) self->write_epoch_.fetch_add(1, std::memory_order_acq_rel);
    if (self->checkpointer_) self->checkpointer_->note_commit();
    return 0;  // never vetoes the commit
}

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::create(std::optional<std::filesystem::path> path) {
    std::shared_ptr<ConnectionPool> pool(new ConnectionPool());
    // A relative path is taken from the working directory of the open: every
    // later connection (pool, witness, checkpoint thread) names that file,
    // even after the process changes its directory.
    if (path) {
        pool->shown_ = *path;
        std::error_code ec;
        auto whole = path->empty() ? *path : std::filesystem::absolute(*path, ec);
        pool->path_ = ec ? *path : std::move(whole);
    }
    if (pool->path_) {
        pool->max_idle_ = kMaxIdleFile;
        pool->checkpointer_ = std::make_unique<Checkpointer>(*pool->path_, open_connection);
    } else {
        pool->max_idle_ = kMaxIdleMemory;
        // A name beginning with "/" makes the memdb database shared by every
        // connection of this process that opens it; it lives while one of
        // them is open, hence the keeper.
        pool->memory_uri_ = fmt::format("file:/qv-mem-{}-{}?vfs=memdb", static_cast<long>(::getpid()),
                                        g_memory_db_seq.fetch_add(1) + 1);
        QV_TRY(keeper, open_memory_connection(pool->memory_uri_));
        pool->keeper_ = std::move(keeper);
    }
    // A file's first connection runs the ladder before the file is switched
    // to WAL, so that a ladder that fails leaves it as it was.
    QV_TRY(first, pool->open_one(false));
    MutexLock lock(pool->mu_);
    pool->idle_.push_back(std::move(first));
    return pool;
}

ConnectionPool::~ConnectionPool() {
    // In a forked child: the checkpoint thread is not there to stop.
    if (inherited()) (void)checkpointer_.release();
    {
        MutexLock lock(mu_);
        idle_.clear();
        keeper_.close();
    }
    // Its connection is the last of the pool's to close.
    checkpointer_.reset();
    closed_->store(true, std::memory_order_release);
    note_pool_closed();
}

Result<sqlite::Connection> ConnectionPool::open_one(bool wal) const {
    sqlite::Connection conn;
    if (!path_) {
        QV_TRY(opened, open_memory_connection(memory_uri_));
        conn = std::move(opened);
    } else {
        QV_TRY(opened, open_file_connection(*path_, shown_, wal));
        conn = std::move(opened);
        checkpointer_->attach(conn);
    }
    // The pool outlives every connection it opens.
    sqlite3_commit_hook(conn.raw(), &ConnectionPool::on_commit, const_cast<ConnectionPool*>(this));
    return conn;
}

Result<sqlite::Connection> ConnectionPool::get() {
    if (inherited()) return Error(std::string(kMsgInheritedStore));
    MutexLock lock(mu_);
    if (!idle_.empty()) {
        sqlite::Connection c = std::move(idle_.back());
        idle_.pop_back();
        return c;
    }
    return open_one();
}

void ConnectionPool::put(sqlite::Connection conn) {
    if (!conn.is_open()) return;
    if (!conn.autocommit()) (void)conn.exec("ROLLBACK");
    {
        MutexLock lock(mu_);
        if (idle_.size() < max_idle_) {
            idle_.push_back(std::move(conn));
            return;
        }
    }
    conn.close();
}

size_t ConnectionPool::idle_count() const {
    MutexLock lock(mu_);
    return idle_.size();
}

// --------------------------------------------------------------- PooledConn

PooledConn::PooledConn(std::shared_ptr<ConnectionPool> pool, sqlite::Connection conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

PooledConn::~PooledConn() { release(); }

void PooledConn::release() {
    if (pool_ && conn_.is_open()) pool_->put(std::move(conn_));
    pool_.reset();
}

// -------------------------------------------------------------- CausalStore

Result<CausalStore> CausalStore::open(const std::filesystem::path& path) { return open_pool(path, false); }

Result<CausalStore> CausalStore::open_for_prewarm(const std::filesystem::path& path) { return open_pool(path, true); }

Result<CausalStore> CausalStore::open_in_memory() { return open_pool(std::nullopt, false); }

Result<CausalStore> CausalStore::open_pool(std::optional<std::filesystem::path> path, bool for_prewarm) {
    const bool is_file = path.has_value();
    QV_TRY(pool, ConnectionPool::create(std::move(path)));
    QV_TRY(conn, pool->get());
    // The ladder reports the foreign-key violations on every open, before
    // the open returns.
    Status migrated = migrate::run_migrations(conn);
    if (migrated.ok() && is_file) migrated = switch_to_wal(conn);
    if (!migrated.ok()) {
        conn.close();  // not pooled after a failed ladder
        return migrated.error();
    }
    // A deferring open leaves the count of every chunk id to its prewarm (or
    // to the first chunk id taken), off the way to the first search.
    std::shared_ptr<DeferredCounterSeed> counter_seed;
    if (is_file && for_prewarm) {
        counter_seed = std::make_shared<DeferredCounterSeed>(pool);
        auto& pending = pending_counter_seeds();
        MutexLock lock(pending.mu);
        pending.seeds.push_back(counter_seed);
        g_counter_seeds_pending.fetch_add(1, std::memory_order_release);
    } else if (is_file) {
        seed_chunk_counter(conn);
    }
    pool->put(std::move(conn));

    CausalStore s;
    s.pool_ = std::move(pool);
    s.pending_access_ = std::make_shared<AccessSet>();
    s.side_writes_ = make_side_write_queue();
    s.entity_cache_ = std::make_shared<EntityCache>();
    s.followers_ = std::make_shared<Followers>();
    if (s.pool_->path()) {
        s.witness_ = std::make_shared<StateWitness>(*s.pool_->path(), open_connection);
        s.pool_->checkpointer()->set_log_emptier(
            [witness = std::weak_ptr<StateWitness>(s.witness_)]() -> std::optional<bool> {
                const auto held = witness.lock();
                return held ? held->empty_log() : std::nullopt;
            });
    }
    s.entity_capacity_ = std::make_shared<const uint64_t>(ENTITY_CACHE_CAPACITY);
    s.warming_ = std::make_shared<std::atomic<bool>>(is_file && for_prewarm);
    s.counter_seed_ = std::move(counter_seed);
    return s;
}

void CausalStore::seed_deferred_chunk_counter() const {
    if (counter_seed_) counter_seed_->run();
}

bool CausalStore::end_warming() const { return warming_ && warming_->exchange(false, std::memory_order_acq_rel); }

std::shared_ptr<CommitFollower> CausalStore::follower(
    const void* kind, const std::function<std::shared_ptr<CommitFollower>()>& make) const {
    MutexLock lock(followers_->mu);
    for (const auto& [k, f] : followers_->list)
        if (k == kind) return f;
    auto made = make();
    followers_->list.emplace_back(kind, made);
    return made;
}

Result<TimedTurn::Held> CausalStore::timed_write_turn() const {
    const auto& path = pool_->path();
    return timed_turn_->take(path ? path->string() : std::string(), pool_->shown().string());
}

std::vector<std::shared_ptr<CommitFollower>> CausalStore::registered_followers() const {
    MutexLock lock(followers_->mu);
    std::vector<std::shared_ptr<CommitFollower>> out;
    out.reserve(followers_->list.size());
    for (const auto& entry : followers_->list) out.push_back(entry.second);
    return out;
}

void CausalStore::change_committed(const WitnessMark& before, const WitnessMark& after,
                                   const GraphChange& change) const {
    for (const auto& f : registered_followers()) f->follow(before, after, change);
}

void CausalStore::unchanged_committed(const WitnessMark& before, const WitnessMark& after) const {
    for (const auto& f : registered_followers()) f->follow_unchanged(before, after);
}

Status commit_change(const CausalStore& store, sqlite::Connection& conn, sqlite::Transaction& tx,
                     const GraphChange& change, const GraphChangeFollower& follow) {
    CommitDescription description;
    description.change = change;
    return store.commit_following(
        conn, tx,
        [&](const WitnessMark& before, const WitnessMark& after) {
            store.change_committed(before, after, change);
            if (follow) follow(before, after, change);
        },
        &description);
}

void CausalStore::seed_chunk_counter(sqlite::Connection& conn) {
    uint64_t floor = 1;
    if (auto n = conn.query_int64(kCountLegacyChunkIds); n.ok() && *n >= 0) floor = static_cast<uint64_t>(*n) + 1;
    raise_chunk_counter(floor);
}

Status CausalStore::commit_witnessed(sqlite::Connection& conn, sqlite::Transaction& tx) const {
    if (!witness_) return tx.commit();
    const CommitEffect effect = t_recall_bookkeeping ? CommitEffect::Neutral : CommitEffect::Graph;
    // Other writes of this kind are not described: the feed's followers
    // read the store after them.
    if (t_recall_bookkeeping && tx.outermost()) stage_neutral(conn);
    return witness_->commit(conn, effect, [&] { return tx.commit(); });
}

Status CausalStore::commit_following(sqlite::Connection& conn, sqlite::Transaction& tx,
                                     const StateWitness::Follower& follower,
                                     const CommitDescription* description) const {
    if (!witness_) return tx.commit();
    if (description && tx.outermost()) stage_description(conn, *description);
    return witness_->commit(
        conn, CommitEffect::Graph, [&] { return tx.commit(); }, follower);
}

Status CausalStore::commit_beside_graph(sqlite::Connection& conn, sqlite::Transaction& tx) const {
    if (!witness_) return tx.commit();
    if (tx.outermost()) stage_neutral(conn);
    return witness_->commit(conn, CommitEffect::Neutral, [&] { return tx.commit(); });
}

Result<PooledConn> CausalStore::conn() const {
    QV_TRY(c, pool_->get());
    if (pending_access_count() != 0 && !on_side_writer_thread()) {
        AccessBatch batch = take_accesses();
        // Queued side writes go first: the accesses join them, in order.
        if (side_writes_queued(*this)) {
            defer_accesses(std::move(batch));
        } else if (Status counted = count_accesses_on(c, batch, LockWait::No);
                   !counted.ok() && counted.error().kind == ErrorKind::Locked) {
            defer_accesses(std::move(batch));
        }
    }
    return PooledConn(pool_, std::move(c));
}

CausalStore::AccessBatch CausalStore::take_accesses() const {
    // The set is emptied here: a checkout beside this one finds nothing to
    // count, and accesses queued meanwhile wait for the next.
    AccessBatch batch;
    MutexLock lock(pending_access_->mu);
    batch.ids.swap(pending_access_->ids);
    batch.read_under = pending_access_->read_under;
    return batch;
}

void CausalStore::defer_accesses(AccessBatch batch) const {
    if (batch.ids.empty()) return;
    defer_access_counts(*this, std::move(batch));
}

Status CausalStore::count_accesses_on(sqlite::Connection& conn, const AccessBatch& batch, LockWait wait) const {
    if (batch.ids.empty()) return Status::Ok();
    // Immediate: the content is checked under the write lock the counts take.
    // The lock and the turn before it are waited for (when at all) without
    // the set's lock, which a search may take to queue its accesses.
    auto begun = begin_immediate(conn, wait);
    if (!begun.ok()) {
        if (begun.error().kind == ErrorKind::Locked) return begun.error();
        return Status::Ok();  // dropped, as a failed count is
    }
    if (!apply_access(conn, batch.ids, batch.read_under, clock::now_secs())) return Status::Ok();
    const RecallBookkeepingScope bookkeeping;
    (void)commit_witnessed(conn, *begun);
    return Status::Ok();
}

Status CausalStore::count_accesses_in(sqlite::Connection& conn, const AccessBatch& batch, int64_t now) const {
    if (batch.ids.empty() || apply_access(conn, batch.ids, batch.read_under, now)) return Status::Ok();
    return Error("edge accesses not counted");
}

Status CausalStore::write_with_accesses(const std::function<Status(sqlite::Connection&)>& write, LockWait wait) const {
    QV_TRY(c, pool_->get());
    PooledConn pc(pool_, std::move(c));
    AccessBatch taken = on_side_writer_thread() ? AccessBatch{} : take_accesses();
    auto begun = begin_immediate(*pc, wait);
    if (!begun.ok()) {
        if (begun.error().kind == ErrorKind::Locked) defer_accesses(std::move(taken));
        return begun.error();
    }
    sqlite::Transaction& tx = *begun;
    const int64_t now = clock::now_secs();
    // The accesses in a savepoint: a count that fails is dropped alone, and
    // the write goes on.
    bool counted = false;
    if (!taken.ids.empty()) {
        if (auto sp = sqlite::Transaction::savepoint(*pc); sp.ok()) {
            counted = apply_access(*pc, taken.ids, taken.read_under, now) && sp->commit().ok();
        }
    }
    Status written = write(*pc);
    if (!written.ok() && pc->autocommit()) {
        // The failure ended the whole transaction (SQLite does so on I/O
        // errors and a full disk): the accesses commit on their own.
        if (counted) {
            if (auto again = begin_immediate(*pc, wait);
                again.ok() && apply_access(*pc, taken.ids, taken.read_under, now)) {
                (void)commit_witnessed(*pc, *again);
            }
        }
        return written;
    }
    if (!written.ok() && !counted) return written;  // nothing to commit: rolled back
    QV_CHECK(commit_witnessed(*pc, tx));
    return written;
}

void CausalStore::queue_access(const ContentId& read_under, int64_t edge_id) const {
    queue_access(read_under, std::span<const int64_t>(&edge_id, 1));
}

void CausalStore::queue_access(const ContentId& read_under, std::span<const int64_t> edge_ids) const {
    if (edge_ids.empty()) return;
    auto& set = *pending_access_;
    MutexLock lock(set.mu);
    // The cookie only rises: the lower of two contents was replaced, and ids
    // read from it can never be counted.
    if (!set.ids.empty() && read_under.schema_version < set.read_under.schema_version) return;
    if (set.ids.empty() || set.read_under.schema_version < read_under.schema_version) {
        set.ids.clear();
        set.read_under = read_under;
    }
    set.ids.insert(edge_ids.begin(), edge_ids.end());
}

size_t CausalStore::pending_access_count() const {
    MutexLock lock(pending_access_->mu);
    return pending_access_->ids.size();
}

uint64_t CausalStore::entity_cache_at(sqlite::Connection& conn) const {
    EntityCache& cache = *entity_cache_;
    // Only this process writes a store in memory, and no write of this
    // system changes an edge's texts.
    if (in_memory()) {
        MutexLock lock(cache.mu);
        return cache.generation;
    }
    const std::optional<sqlite::StateId> at = sqlite::snapshot_state(conn);
    while (true) {
        std::optional<sqlite::StateId> from;
        uint64_t generation = 0;
        {
            MutexLock lock(cache.mu);
            from = cache.state;
            generation = cache.generation;
        }
        // The feed is read without the cache's lock (a leaf); what it tells
        // is used only while nobody moved the cache meanwhile.
        bool later = false;
        bool holds = false;
        if (at && from) {
            later = !(*at == *from) && sqlite::described_between(conn, *from, *at);
            holds = *at == *from || later || sqlite::described_between(conn, *at, *from);
        }
        MutexLock lock(cache.mu);
        if (cache.generation != generation || cache.state != from) continue;
        if (holds) {
            if (later) cache.state = at;
            return generation;
        }
        cache.map.clear();
        cache.state = at;
        return ++cache.generation;
    }
}

EntityWords CausalStore::cached_entities(int64_t edge_id, std::optional<uint64_t> generation) const {
    MutexLock lock(entity_cache_->mu);
    if (generation && *generation != entity_cache_->generation) return nullptr;
    auto it = entity_cache_->map.find(edge_id);
    return it == entity_cache_->map.end() ? nullptr : it->second;
}

void CausalStore::cache_entities(int64_t edge_id, EntityWords words, std::optional<uint64_t> generation) const {
    MutexLock lock(entity_cache_->mu);
    if (generation && *generation != entity_cache_->generation) return;
    auto& map = entity_cache_->map;
    if (!map.empty() && map.size() >= *entity_capacity_) map.clear();
    map[edge_id] = std::move(words);
    assert(map.size() <= std::max<uint64_t>(*entity_capacity_, 1));
}

size_t CausalStore::entity_cache_size() const {
    MutexLock lock(entity_cache_->mu);
    return entity_cache_->map.size();
}

Result<sqlite::Connection> open_plain_connection(const std::filesystem::path& path) {
    QV_TRY(name, sqlite::FileName::of(path));
    QV_TRY(conn,
           sqlite::Connection::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, sqlite::wal_batch_vfs_name()));
    QV_CHECK(conn.busy_timeout(kBusyTimeoutMs));
    return conn;
}

}  // namespace qv::store

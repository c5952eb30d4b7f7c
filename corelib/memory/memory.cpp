#include "corelib/memory/memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <exception>
#include <optional>
#include <thread>

#include <malloc.h>
#include <pthread.h>

#include "corelib/hippocampus/load.h"
#include "corelib/memory/graph_cache.h"
#include "corelib/memory/write_probe.h"
#include "corelib/sqlite/commit_feed.h"
#include "corelib/store/commit_description.h"
#include "corelib/store/cooccurrence.h"
#include "corelib/store/edge_keyword_index.h"
#include "corelib/store/edges.h"
#include "corelib/store/facts.h"
#include "corelib/store/graph_rows.h"
#include "corelib/store/state_witness.h"
#include "corelib/util/clock.h"
#include "corelib/util/log.h"
#include "corelib/util/numbers.h"
#include "corelib/util/test_steps.h"

namespace qv::memory {

namespace {
constexpr std::string_view kTarget = "quorvel_core::memory";
}  // namespace

std::shared_ptr<Memory> Memory::create(store::CausalStore store, std::string server) {
    return std::make_shared<Memory>(Token{}, std::move(store), std::move(server));
}

std::shared_ptr<Memory> Memory::create(store::CausalStore store, std::string server,
                                       std::shared_ptr<GraphCache> cache) {
    return std::make_shared<Memory>(Token{}, std::move(store), std::move(server), std::move(cache));
}

Result<std::shared_ptr<Memory>> Memory::open(const std::filesystem::path& path, std::string server) {
    QV_TRY(store, store::CausalStore::open(path));
    return create(std::move(store), std::move(server));
}

Result<std::shared_ptr<Memory>> Memory::open_in_memory(std::string server) {
    QV_TRY(store, store::CausalStore::open_in_memory());
    return create(std::move(store), std::move(server));
}

Memory::Memory(Token, store::CausalStore store, std::string server, std::shared_ptr<GraphCache> cache)
    : store_(std::move(store)), server_(std::move(server)), cache_(std::move(cache)) {}

Memory::~Memory() {
    // A build beside the searches stops at its next step and is joined, so
    // that every connection of the object is closed when the release ends.
    stopping_.store(true);
    std::thread refresher;
    try {
        MutexLock lock(refresh_mu_);
        refresher = std::move(refresher_);
    } catch (...) {}
    if (refresher.joinable()) {
        steps::reached(kStepReleaseStopsBuild);
        if (fork::inherited(generation_)) {
            // In a forked child the thread is not there to join.
            (void)new std::thread(std::move(refresher));
        } else {
            // It may be waiting to enter the fork gate this thread holds.
            const fork::Release release;
            refresher.join();
        }
    }
    // The last holder may be any thread, and a destructor must not throw.
    try {
        // Let go of a shared graph first: the cache may fold it after the flush.
        MutexLock lock(graph_mu_);
        shared_.reset();
        shared_delta_.reset();
    } catch (...) {}
    try {
        flush_cooccurrence();
    } catch (...) {}
    try {
        MutexLock lock(probe_mu_);
        probe_.reset();
    } catch (...) {}
}

// ---- graph slot ------------------------------------------------------------

const hippocampus::HippocampusGraph* Memory::installed_locked() const {
    assert((state_ == GraphState::Ready) == (graph_ != nullptr || shared_ != nullptr));
    if (state_ != GraphState::Ready) return nullptr;
    return graph_ ? graph_.get() : shared_.get();
}

const hippocampus::LinkDelta* Memory::installed_delta_locked() const { return graph_ ? nullptr : shared_delta_.get(); }

void Memory::own_graph_locked() {
    if (shared_) {
        graph_ = std::make_unique<hippocampus::HippocampusGraph>(SharedGraph{shared_, shared_delta_}.materialize());
        shared_.reset();
        shared_delta_.reset();
    }
    if (graph_) {
        for (const auto& t : pending_traces_) hippocampus::apply_activation_trace(*graph_, t);
    }
    pending_traces_.clear();
}

Memory::GraphGuard Memory::lock_graph() {
    std::unique_lock<Mutex> lock(graph_mu_);
    own_graph_locked();
    assert((state_ == GraphState::Ready) == (graph_ != nullptr));
    auto* g = state_ == GraphState::Ready ? graph_.get() : nullptr;
    return GraphGuard(std::move(lock), g, state_);
}

Memory::RecallGuard Memory::lock_graph_for_recall() {
    std::unique_lock<Mutex> lock(graph_mu_);
    // Earlier runs' writes must be in the graph this run reads.
    if (!pending_traces_.empty()) own_graph_locked();
    return RecallGuard(std::move(lock), this, installed_locked(), graph_ ? nullptr : shared_delta_.get(),
                       graph_content_);
}

void Memory::RecallGuard::record(hippocampus::ActivationTrace&& trace) {
    assert(lock_.owns_lock() && graph_ != nullptr);
    if (trace.activated.empty() && !trace.learn) return;
    Memory& m = *memory_;
    m.graph_mu_.assert_held();
    if (m.graph_) {
        hippocampus::apply_activation_trace(*m.graph_, trace);
    } else {
        m.pending_traces_.push_back(std::move(trace));
    }
}

std::optional<store::ContentId> Memory::graph_content() {
    MutexLock lock(graph_mu_);
    if (state_ != GraphState::Ready) return std::nullopt;
    return graph_content_;
}

bool Memory::graph_shared() {
    MutexLock lock(graph_mu_);
    return shared_ != nullptr;
}

GraphState Memory::graph_state() {
    MutexLock lock(graph_mu_);
    return state_;
}

bool Memory::graph_installed() { return graph_state() == GraphState::Ready; }

bool Memory::graph_missing() { return graph_state() == GraphState::Empty; }

size_t Memory::graph_node_count() {
    MutexLock lock(graph_mu_);
    const auto* g = installed_locked();
    return g ? g->node_count : 0;
}

bool Memory::graph_has_node(std::string_view id) {
    MutexLock lock(graph_mu_);
    const auto* g = installed_locked();
    if (!g) return false;
    return hippocampus::find_node(*g, installed_delta_locked(), id).has_value();
}

bool Memory::graph_lacks_ids(const std::vector<std::string>& ids) {
    MutexLock lock(graph_mu_);
    const auto* g = installed_locked();
    if (!g || ids.empty()) return false;
    for (const auto& id : ids) {
        if (!hippocampus::find_node(*g, installed_delta_locked(), id)) return true;
    }
    return false;
}

bool Memory::build_due_locked() const {
    if (state_ == GraphState::Empty) return true;
    // A failed build is tried again after a back-off, so one bad moment does
    // not switch graph retrieval off for the life of the object.
    return state_ == GraphState::Failed && clock::now_secs() - failed_at_ >= kFailedBuildRetrySecs;
}

// ---- builds ----------------------------------------------------------------

namespace {

// Snapshots taken at most for one follow of the commit feed.
constexpr int kExactSnapshotAttempts = 3;
// Follows of the commit feed tried at most when another request moves the
// held graph on while one runs.
constexpr int kFollowAttempts = 3;

// Why a held graph was not brought forward through the commit feed (a
// debug event; the bench counts them by why).
void not_followed(std::string_view why) { log::debug(kTarget, "shared graph not followed", {{"why", why}}); }

// The state a read transaction begun now reads, and the descriptions of the
// commits between the committed state `from` and it, as the commit feed
// beside the database tells them (other processes' among them, in commit
// order, those that change nothing a graph holds left out); nullopt when
// the feed cannot tell them all.
struct FeedSteps {
    store::WitnessMark pinned;
    std::vector<store::CommitDescription> steps;
};
std::optional<FeedSteps> read_feed_steps(const store::CausalStore& store, store::StateWitness& witness,
                                         const sqlite::StateId& from) {
    std::optional<store::WitnessMark> pinned;
    std::optional<std::vector<sqlite::FeedLink>> chain;
    // A commit landing between the witness's read and the snapshot leaves
    // the snapshot's mark unknown; under steady writes of other processes a
    // new snapshot right after is most often exact.
    for (int attempt = 0; attempt < kExactSnapshotAttempts && !pinned; ++attempt) {
        auto conn = store.conn();
        if (!conn.ok()) return std::nullopt;
        auto tx = sqlite::Transaction::begin(conn->conn());
        if (!tx.ok()) {
            not_followed("no read transaction");
            return std::nullopt;
        }
        Status taken = Status::Ok();
        pinned = witness.now_exact([&] { return store::take_graph_snapshot(conn->conn()); }, &taken, &conn->conn());
        if (!taken.ok()) return std::nullopt;
        if (pinned && !pinned->state) pinned.reset();
        if (pinned) chain = sqlite::feed_chain(conn->conn(), from, *pinned->state);
    }  // the read transaction ends and the connection goes back before the cache is touched
    if (!pinned) {
        not_followed("no exact snapshot");
        return std::nullopt;
    }
    if (!chain) {
        not_followed("no chain of commits in the feed");
        return std::nullopt;
    }
    FeedSteps out{*pinned, {}};
    out.steps.reserve(chain->size());
    for (const auto& link : *chain) {
        if (link.kind == sqlite::FeedKind::Restart || link.kind == sqlite::FeedKind::Neutral) continue;
        if (link.kind != sqlite::FeedKind::Described || !link.payload) {
            not_followed("an undescribed commit");
            return std::nullopt;
        }
        auto described = store::decode_description(*link.payload);
        if (!described) {
            not_followed("a description not read");
            return std::nullopt;
        }
        out.steps.push_back(std::move(*described));
    }
    return out;
}

// The graph `cache` holds for an earlier state, brought to the state a read
// transaction begun now reads through the commits between them
// (read_feed_steps); empty when none is held or the feed cannot tell.
SharedGraph follow_feed(GraphCache& cache, const store::CausalStore& store, store::StateWitness& witness) {
    for (int attempt = 0; attempt < kFollowAttempts; ++attempt) {
        const auto held = cache.held_mark();
        if (!held) return {};
        if (!held->state) {
            not_followed("the held graph's state not known");
            return {};
        }
        auto feed = read_feed_steps(store, witness, *held->state);
        if (!feed) return {};
        steps::reached(kStepFeedStepsRead);
        // A request beside this one may have brought the graph there first.
        (void)cache.follow_feed(*held, feed->pinned, feed->steps);
        if (auto found = cache.find(feed->pinned)) return found;
        // Or past it, to a state pinned after this one's: the graph of the
        // state now is then held, or followed from where it is.
        const auto now = witness.now();
        if (now) {
            if (auto found = cache.find(*now)) return found;
        }
        const auto moved = cache.held_mark();
        if (!moved || (*moved == *held && moved->state == held->state)) return {};  // dropped, or not laid
    }
    not_followed("the held graph moved on at each follow");
    return {};
}

// The graph `cache` holds for an earlier state while a run of in-place
// commits is marked on the feed (another process's `sleep`): each of its
// commits would drop the graph, and the requests between them would load it
// again whole, one load for every commit; they answer from the held one
// until the run has ended, when one load follows the whole run. Empty when
// no run is marked or nothing is held.
SharedGraph held_through_run(GraphCache& cache, const store::CausalStore& store) {
    if (!cache.held_mark()) return {};
    auto conn = store.conn();
    if (!conn.ok() || !sqlite::in_place_run_going(conn->conn())) return {};
    not_followed("a run of in-place commits going on");
    return cache.held();
}

}  // namespace

void Memory::rebuild_graph(bool beside) {
    rebuild_mu_.assert_held();
    const uint64_t seen = pending_writes_.load();
    const uint64_t start_generation = graph_generation_.load();
    const int64_t started = clock::now_secs();
    std::unique_ptr<ProbeBaseline> baseline;  // of this Memory's own load

    std::optional<Error> failure;
    std::unique_ptr<hippocampus::HippocampusGraph> fresh;  // this Memory's own
    SharedGraph shared;                                    // the cache's
    int64_t build_time = 0;
    bool loaded = false;
    // Read before the graph is found or loaded: a content put in the file
    // after this is newer than what the graph's pairs will carry.
    auto read_under = store::read_content_id(store_);
    // A graph cached for the state now is what a load would build now.
    store::StateWitness* witness = cache_ ? store_.witness() : nullptr;
    std::optional<store::WitnessMark> mark = witness ? witness->now() : std::nullopt;
    if (mark) shared = cache_->find(*mark);
    // Held for an earlier state: brought to the state now through the
    // commits the feed describes, when it tells them all.
    if (mark && !shared) shared = follow_feed(*cache_, store_, *witness);
    if (mark && !shared) shared = held_through_run(*cache_, store_);
    // Nothing held: one request loads for the cache while the others wait
    // for it and look again (and load themselves only when it could not be
    // shared).
    bool loading = false;
    while (mark && !shared) {
        loading = cache_->begin_load();
        if (loading) {
            // A load that ended between this request's look and its turn to
            // load left the graph of a state at or just before the one now:
            // taken or followed, it spares a second load of the same state.
            mark = witness->now();
            if (mark) shared = cache_->find(*mark);
            if (mark && !shared) shared = follow_feed(*cache_, store_, *witness);
            if (shared) {
                cache_->end_load();
                loading = false;
            }
            break;
        }
        mark = witness->now();
        if (mark) shared = cache_->find(*mark);
    }
    struct EndLoad {
        GraphCache* cache;
        ~EndLoad() {
            if (cache) cache->end_load();
        }
    } end_load{loading ? cache_.get() : nullptr};
    if (shared) {
        build_time = clock::now_secs();
    } else {
        std::optional<hippocampus::LoadedGraph> read;
        // The mark of the load's snapshot, when it loads for the cache.
        std::optional<store::WitnessMark> read_mark;
        {
            auto conn = store_.conn();
            if (!conn.ok()) {
                failure = conn.error();
            } else {
                hippocampus::SnapshotWrap pin;
                if (!cache_) {
                    // Where the write probe's next look starts, read in the
                    // load's own snapshot.
                    pin = [&](const std::function<Status()>& take) -> Status {
                        const auto place = sqlite::feed_place(conn->conn());
                        QV_CHECK(take());
                        ProbeBaseline b;
                        QV_TRY(edges, store::max_edge_id(conn->conn()));
                        QV_TRY(facts, store::max_fact_id(conn->conn()));
                        b.max_edge_id = edges;
                        b.max_fact_id = facts;
                        b.read_at = clock::now_secs();
                        b.state = read_probe_state(conn->conn(), place);
                        baseline = std::make_unique<ProbeBaseline>(std::move(b));
                        return Status::Ok();
                    };
                } else if (loading) {
                    pin = [&](const std::function<Status()>& take) {
                        Status taken = Status::Ok();
                        read_mark = witness->now_with(take, &taken);
                        // The snapshot's state is the mark's when the graph
                        // is shared (nothing unfollowed came meanwhile).
                        if (read_mark) {
                            read_mark->state = sqlite::snapshot_state(conn->conn());
                            if (read_mark->state && !read_mark->state->exact()) read_mark->state.reset();
                        }
                        return taken;
                    };
                }
                // A load nobody will use stops at an orderly end, and a build
                // beside the searches at the release of the object too (its
                // destructor waits for it).
                const store::StopAtEnd stop(conn->conn(), *store_.pool(), beside ? &stopping_ : nullptr);
                if (beside) steps::reached(kStepBuildBesideLoads);
                // A graph for the cache leaves room for the chunks of the
                // writes it follows.
                auto r = hippocampus::load_graph(conn->conn(), pin, loading);
                if (r.ok()) {
                    read = std::move(r).value();
                } else {
                    failure = r.error();
                }
            }
        }  // the connection goes back before the slot is touched
        if (read) {
            loaded = true;
            build_time = read->build_time;
            if (loading) log::debug(kTarget, "shared graph loaded", {{"server", server_}});
            if (after_load_hook_) after_load_hook_();
            // Shared when nothing the witness could not follow was committed
            // since the snapshot: the cache carries it through what was
            // followed meanwhile. This request reads the snapshot's graph.
            const auto now = read_mark ? witness->now() : std::nullopt;
            if (now && now->epoch == read_mark->epoch) {
                auto g = std::make_shared<hippocampus::HippocampusGraph>(std::move(read->graph));
                cache_->offer(*read_mark, g);
                shared.base = std::move(g);
            } else if (now && read_mark->state) {
                // Another process committed since the snapshot, whose state
                // the feed names: the cache takes the graph brought through
                // the commits after it, so that the next request does not
                // load again (under steady writes of others a load would
                // rarely end before the next commit).
                auto g = std::make_shared<hippocampus::HippocampusGraph>(std::move(read->graph));
                if (auto feed = read_feed_steps(store_, *witness, *read_mark->state))
                    (void)cache_->offer_followed(g, feed->pinned, feed->steps);
                shared.base = std::move(g);
            } else {
                fresh = std::make_unique<hippocampus::HippocampusGraph>(std::move(read->graph));
            }
        }
    }
    if (end_load.cache) {
        end_load.cache->end_load();
        end_load.cache = nullptr;
    }

    if (fresh || shared) {
        if (!loaded && after_load_hook_) after_load_hook_();
        std::unique_ptr<hippocampus::HippocampusGraph> old;
        SharedGraph old_shared;
        bool installed = false;
        {
            // The probe's marks move with the graph they describe.
            MutexLock probe_lock(probe_mu_);
            MutexLock lock(graph_mu_);
            // Built beside the searches, the graph is installed over the
            // patches that landed during the load: the probe lays what was
            // committed after its snapshot again.
            if (beside || graph_generation_.load() == start_generation) {
                old = std::move(graph_);
                old_shared = {std::move(shared_), std::move(shared_delta_)};
                graph_ = std::move(fresh);
                shared_ = std::move(shared.base);
                shared_delta_ = std::move(shared.delta);
                graph_content_ = read_under.ok() ? std::optional<store::ContentId>(*read_under) : std::nullopt;
                pending_traces_.clear();
                state_ = GraphState::Ready;
                graph_epoch_.fetch_add(1);
                installed = true;
                built_from_ = std::move(baseline);
                if (probe_ && built_from_) probe_->rebase(*built_from_);
            } else {
                discarded_pending_.store(pending_writes_.load());
                discarded_generation_.store(graph_generation_.load());
                discarded_build_secs_.store(std::max<int64_t>(0, clock::now_secs() - started));
            }
        }  // the replaced or discarded graph is freed outside the slot lock
        if (installed) {
            discarded_generation_.store(kNoDiscard);
            last_build_at_.store(build_time);
            uint64_t cur = pending_writes_.load();
            while (!pending_writes_.compare_exchange_weak(cur, cur > seen ? cur - seen : 0)) {}
        }
        old.reset();
        old_shared = {};
        fresh.reset();
        shared = {};
        // The load's scratch and a replaced graph leave free pages across the
        // heap; hand them back rather than keep them resident.
        if (loaded) malloc_trim(0);
    } else if (!store::store_ending(*store_.pool()) && !(beside && stopping_.load())) {
        log::warn("quorvel_core::hippocampus", "graph build failed",
                  {{"error", failure->to_string()}, {"server", server_}});
        MutexLock lock(graph_mu_);
        if (state_ != GraphState::Ready) {
            state_ = GraphState::Failed;
            failed_at_ = clock::now_secs();
        }
    }
    flush_cooccurrence();
}

void Memory::ensure_graph() {
    {
        MutexLock lock(graph_mu_);
        if (!build_due_locked()) return;
    }
    auto rebuild = try_rebuild_lock();
    if (!rebuild.owns_lock()) return;
    bool due;
    {
        MutexLock lock(graph_mu_);
        due = build_due_locked();
    }
    if (due) rebuild_graph();
}

bool Memory::rebuild_backing_off() const {
    const uint64_t discarded = discarded_generation_.load();
    // No patch since the discard: a build now would stand.
    if (discarded == kNoDiscard || graph_generation_.load() == discarded) return false;
    // Nor when the patches stopped for longer than the discarded build took.
    if (clock::now_secs() - last_patch_at_.load() > discarded_build_secs_.load() + 1) return false;
    return pending_writes_.load() <= discarded_pending_.load() + kRebuildPendingWrites;
}

namespace {
// Installed, with pending writes, and too many of them or too old.
bool stale(Memory& m) {
    if (!m.graph_installed()) return false;
    uint64_t pending = m.pending_writes();
    if (pending == 0) return false;
    int64_t age = clock::now_secs() - m.last_build_at();
    return (pending > kRebuildPendingWrites || age >= kRebuildAgeSecs) && !m.rebuild_backing_off();
}
}  // namespace

void Memory::ensure_graph_fresh() {
    if (!stale(*this)) return;
    auto rebuild = try_rebuild_lock();
    if (!rebuild.owns_lock()) return;
    if (stale(*this)) rebuild_graph();
}

void Memory::start_refresh_if_due() {
    if (!refresh_due_.load()) return;
    MutexLock lock(probe_mu_);
    start_refresh_locked();
}

void Memory::start_refresh_locked() {
    if (!probe_ || !refresh_due_.load() || refreshes_held_.load()) return;
    // Another process's `sleep` still committing: one build after its end.
    {
        auto conn = store_.conn();
        if (!conn.ok() || sqlite::in_place_run_going(conn->conn())) return;
    }
    std::thread ended;  // the last build's thread, done: joined outside the lock
    {
        MutexLock lock(refresh_mu_);
        if (refreshing_ || stopping_.load()) return;
        ended = std::move(refresher_);
        refresh_due_.store(false);
        try {
            refresher_ = std::thread([this] { refresh_main(); });
            refreshing_ = true;
        } catch (...) {
            refresh_due_.store(true);  // no thread: a later recall tries again
        }
    }
    if (ended.joinable()) ended.join();
}

void Memory::refresh_main() {
    try {
        const fork::Hold hold;
        // A background thread may wait for the look or build that holds the
        // rebuild lock: no search waits for it meanwhile.
        std::unique_lock<Mutex> rebuild(rebuild_mu_);
        if (!stopping_.load()) rebuild_graph(true);
    } catch (...) {
        // Nothing may leave the thread; the build logs its own failures.
    }
    MutexLock lock(refresh_mu_);
    refreshing_ = false;
    ++refreshes_;
    refreshed_.notify_all();
}

uint64_t Memory::graph_refreshes() {
    MutexLock lock(refresh_mu_);
    return refreshes_;
}

bool Memory::graph_refreshing() {
    MutexLock lock(refresh_mu_);
    return refreshing_;
}

void Memory::wait_refresh_for_tests() {
    MutexLock lock(refresh_mu_);
    refreshed_.wait(refresh_mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return !refreshing_; });
}

void Memory::run_graph_prewarm(std::shared_ptr<Memory> memory) {
    {
        // Ends the prewarm however the build leaves, so recalls never wait
        // for a thread that is gone.
        struct EndPrewarm {
            Memory& m;
            ~EndPrewarm() { m.note_prewarm_ended(); }
        } end{*memory};
        memory->store().seed_deferred_chunk_counter();
        memory->ensure_graph();
    }
    log::debug(kTarget, "graph prewarm finished",
               {{"server", memory->server()}, {"nodes", static_cast<uint64_t>(memory->graph_node_count())}});
    // Only now, so that what waits for it shares the machine with neither
    // the build nor the first searches; at an orderly end, without the
    // read of the keyword index that would follow.
    if (store::store_ending(*memory->store().pool())) {
        (void)memory->store().end_warming();
    } else {
        store::end_store_warming(memory->store());
    }
    memory.reset();  // may be the last handle: release runs on this thread
}

void Memory::set_after_load_hook_for_tests(std::function<void()> hook) {
    MutexLock lock(rebuild_mu_);
    after_load_hook_ = std::move(hook);
}

// ---- co-occurrence buffer --------------------------------------------------

void Memory::queue_cooccurrence(const std::vector<std::string>& ids, const store::ContentId& read_under) {
    const size_t n = ids.size();
    if (n < 2) return;
    size_t room;
    {
        MutexLock lock(pairs_mu_);
        if (!pairs_.empty() && read_under.schema_version < pairs_read_under_.schema_version) return;
        room = pairs_.size() < kMaxPendingPairs ? kMaxPendingPairs - pairs_.size() : 0;
        if (pairs_.empty() || pairs_read_under_.schema_version < read_under.schema_version) room = kMaxPendingPairs;
    }
    if (room == 0) return;
    // Build only the pairs that can fit, in queue order, outside the lock.
    std::vector<IdPair> fresh;
    fresh.reserve(std::min(room, n * (n - 1) / 2));
    for (size_t i = 0; i + 1 < n && fresh.size() < room; ++i) {
        for (size_t j = i + 1; j < n && fresh.size() < room; ++j) fresh.emplace_back(ids[i], ids[j]);
    }
    MutexLock lock(pairs_mu_);
    // The cookie only rises: pairs of the lower content can never be written.
    if (!pairs_.empty() && read_under.schema_version < pairs_read_under_.schema_version) return;
    if (pairs_.empty() || pairs_read_under_.schema_version < read_under.schema_version) {
        pairs_.clear();
        pairs_read_under_ = read_under;
    }
    for (auto& p : fresh) {
        if (pairs_.size() >= kMaxPendingPairs) break;
        pairs_.push_back(std::move(p));
    }
    assert(pairs_.size() <= kMaxPendingPairs);
    if (cache_ && pairs_ticket_ == 0 && !pairs_.empty()) pairs_ticket_ = cache_->announce_pairs();
}

std::vector<IdPair> Memory::pending_pairs() {
    MutexLock lock(pairs_mu_);
    return pairs_;
}

void Memory::flush_cooccurrence() {
    std::vector<IdPair> taken;
    store::ContentId read_under;
    uint64_t ticket = 0;
    {
        MutexLock lock(pairs_mu_);
        taken.swap(pairs_);
        read_under = pairs_read_under_;
        std::swap(ticket, pairs_ticket_);
    }
    if (!cache_) {
        store::flush_cooccurrence_aside(store_, std::move(taken), read_under, {});
        return;
    }
    if (taken.empty()) {
        cache_->withdraw_pairs(ticket);
        return;
    }
    cache_->write_pairs(store_, std::move(taken), read_under, ticket);
    // Outside the witness's chain lock: a fold copies the whole graph.
    cache_->fold_if_due();
}

// ---- writes ----------------------------------------------------------------

store::GraphChangeFollower Memory::graph_follower() const {
    if (!cache_) return {};
    return [cache = cache_](const store::WitnessMark& before, const store::WitnessMark& after,
                            const store::GraphChange& change) { cache->follow_change(before, after, change); };
}

// ---- helpers ---------------------------------------------------------------

namespace {
constexpr std::string_view kInvalidNumber = "❌ Invalid {} '{}' — use a finite number";
}  // namespace

std::optional<std::string> refuse_non_finite(std::string_view name, const std::optional<double>& value) {
    if (!value || std::isfinite(*value)) return std::nullopt;
    return fmt::format(kInvalidNumber, name, num::shortest(*value));
}

}  // namespace qv::memory

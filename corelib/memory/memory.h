// The live memory object: one CausalStore with the slot of its in-memory
// hippocampus graph, the counters that decide when the graph is rebuilt, the
// buffer of co-recalled id pairs, the bypass-write probe and the rebuild lock.
//
// Always held through std::shared_ptr; the last holder (any thread) releases
// it, which first writes the pending co-occurrence pairs, or hands them to
// the store's side writer when the write lock is taken (and, with a graph
// cache, lets the cache fold its delta when due, holding no lock).
//
// Lock order, never reversed: rebuild lock (try-lock only), write probe, pool
// and access set (inside a connection checkout), the store witness's chain
// lock and inside it the graph cache's (store/state_witness.h,
// graph_cache.h; never under the slot; a fold of the cache's delta takes the
// cache's lock alone, after a flush), graph slot, then the co-occurrence
// buffer (innermost). No SQL runs under the graph-slot lock
// (the patches and recalls that hold it open a sqlite::NoSqlScope, so a build
// with assertions aborts on any). The members below carry the order and what
// each mutex guards.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corelib/hippocampus/activation.h"
#include "corelib/hippocampus/graph.h"
#include "corelib/hippocampus/link_delta.h"
#include "corelib/memory/live_edge_cache.h"
#include "corelib/store/graph_change.h"
#include "corelib/store/store.h"
#include "corelib/util/clock.h"
#include "corelib/util/fork_gate.h"
#include "corelib/util/mutex.h"
#include "corelib/util/result.h"
#include "corelib/util/text.h"

namespace qv::memory {

struct WriteProbe;     // corelib/memory/write_probe.h
struct ProbeCounts;    // corelib/memory/write_probe.h
struct ProbeBaseline;  // corelib/memory/write_probe.h
class GraphCache;      // corelib/memory/graph_cache.h

// State of the graph slot.
enum class GraphState : uint8_t {
    Empty,   // no build finished yet
    Ready,   // a graph is installed
    Failed,  // a build failed while the slot was empty
};

// A test step (util/test_steps.h) reached by a request that read, from the
// commit feed, the commits between the held graph's state and its own, and
// is about to lay them on the held graph.
inline constexpr std::string_view kStepFeedStepsRead = "commit feed read for the held graph";

// Test steps (util/test_steps.h) of a build beside the searches: reached by
// its thread right before the load (the connection taken, the release's stop
// armed), and by the release of the object once it has told the build to
// stop, before it waits for the thread.
inline constexpr std::string_view kStepBuildBesideLoads = "graph build beside the searches loads";
inline constexpr std::string_view kStepReleaseStopsBuild = "release stops the graph build beside the searches";

// Pending co-occurrence pairs kept at most (the newest extras are dropped).
inline constexpr size_t kMaxPendingPairs = 4000;
// Rebuild an installed graph with pending writes when more than this many are
// pending ...
inline constexpr uint64_t kRebuildPendingWrites = 511;
// ... or when it is at least this old (seconds).
inline constexpr int64_t kRebuildAgeSecs = 900;
// A slot whose build failed is built again after this many seconds.
inline constexpr int64_t kFailedBuildRetrySecs = 30;

using IdPair = std::pair<std::string, std::string>;

class Memory {
    struct Token {};

public:
    // Builds the object over `store` (nothing is read from the database).
    // `server` is the front-end label: "core", "mcp-stdio" or "mcp-http".
    static std::shared_ptr<Memory> create(store::CausalStore store, std::string server);
    // The same, taking its graph from `cache` (shared with the other Memories
    // of the same file) while the database is in the state the cached graph
    // was built for; a Memory never changes a shared graph (it copies it
    // first), and tells the cache of its co-occurrence flushes and of the
    // graph writes it hands graph_follower().
    static std::shared_ptr<Memory> create(store::CausalStore store, std::string server,
                                          std::shared_ptr<GraphCache> cache);
    // Opens the database file (parent directory must exist) and builds a Memory.
    static Result<std::shared_ptr<Memory>> open(const std::filesystem::path& path, std::string server);
    // A fresh in-memory store and a Memory over it.
    static Result<std::shared_ptr<Memory>> open_in_memory(std::string server);

    Memory(Token, store::CausalStore store, std::string server, std::shared_ptr<GraphCache> cache = nullptr);
    ~Memory();  // flushes the pending pairs; never throws
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    const store::CausalStore& store() const { return store_; }
    const std::string& server() const { return server_; }

    // ---- graph slot -------------------------------------------------------
    // Exclusive access to the slot; graph() is null unless state() is Ready.
    class GraphGuard {
    public:
        hippocampus::HippocampusGraph* graph() const { return graph_; }
        hippocampus::HippocampusGraph* operator->() const { return graph_; }
        explicit operator bool() const { return graph_ != nullptr; }
        GraphState state() const { return state_; }

    private:
        friend class Memory;
        GraphGuard(std::unique_lock<Mutex> lock, hippocampus::HippocampusGraph* g, GraphState s)
            : lock_(std::move(lock)), graph_(g), state_(s) {}
        std::unique_lock<Mutex> lock_;
        hippocampus::HippocampusGraph* graph_;
        GraphState state_;
    };
    // Locks the graph slot until the guard goes. Run no SQL while holding it.
    // A shared graph in the slot is first copied into one of this Memory's
    // own. (The analysis cannot follow a lock handed out in a guard.)
    GraphGuard lock_graph() LOCKS_EXCLUDED(graph_mu_) NO_THREAD_SAFETY_ANALYSIS;

    // Read access to the slot for an activation run: the graph is not
    // written through it; the run's own writes go to record(), which applies
    // them at once to a graph of this Memory's own, and to a shared graph
    // only when the slot is next locked (as a copy, so that no other holder
    // of the shared graph sees them).
    // A shared graph is read through its delta (hippocampus/link_delta.h):
    // activation takes delta() beside graph(); the node table, id map and
    // term index are the base's.
    class RecallGuard {
    public:
        const hippocampus::HippocampusGraph* graph() const { return graph_; }
        const hippocampus::HippocampusGraph* operator->() const { return graph_; }
        // The rows standing in for some of graph()'s, or null.
        const hippocampus::LinkDelta* delta() const { return delta_; }
        explicit operator bool() const { return graph_ != nullptr; }
        void record(hippocampus::ActivationTrace&& trace);
        // The content the graph was built from (queue_cooccurrence), or none
        // when it could not be read.
        const std::optional<store::ContentId>& content() const { return content_; }

    private:
        friend class Memory;
        RecallGuard(std::unique_lock<Mutex> lock, Memory* memory, const hippocampus::HippocampusGraph* g,
                    const hippocampus::LinkDelta* delta, std::optional<store::ContentId> content)
            : lock_(std::move(lock)), memory_(memory), graph_(g), delta_(delta), content_(content) {}
        std::unique_lock<Mutex> lock_;
        Memory* memory_;
        const hippocampus::HippocampusGraph* graph_;
        const hippocampus::LinkDelta* delta_;
        std::optional<store::ContentId> content_;
    };
    RecallGuard lock_graph_for_recall() LOCKS_EXCLUDED(graph_mu_) NO_THREAD_SAFETY_ANALYSIS;
    // Whether the slot holds a graph shared through the cache (tests).
    bool graph_shared();

    GraphState graph_state();
    bool graph_installed();     // slot Ready
    bool graph_missing();       // slot Empty (never built)
    size_t graph_node_count();  // 0 unless Ready
    // True when a graph is installed, its id map is not empty and holds `id`.
    bool graph_has_node(std::string_view id);
    // True when an installed graph lacks any of `ids` (an empty map lacks all);
    // false with no graph or no ids.
    bool graph_lacks_ids(const std::vector<std::string>& ids);

    // ---- counters ---------------------------------------------------------
    // Installs so far (raised by 1 on every install).
    uint64_t graph_epoch() const { return graph_epoch_.load(); }
    // Live patch passes so far that found an installed graph.
    uint64_t graph_generation() const { return graph_generation_.load(); }
    // Writes not yet covered by a full build.
    uint64_t pending_writes() const { return pending_writes_.load(); }
    // Whether the freshness rule waits after a build discarded for a patch
    // (ensure_graph_fresh).
    bool rebuild_backing_off() const;
    // Unix seconds at which the load of the installed graph began; 0 = none.
    int64_t last_build_at() const { return last_build_at_.load(); }

    // Counts `n` writes the installed graph has not seen through a full build
    // (the rebuild policy weighs them).
    void add_pending_writes(uint64_t n = 1) { pending_writes_.fetch_add(n); }
    // Records one live patch pass while `held` holds this Memory's slot: a
    // build whose load began before it will not install over the patch.
    void note_graph_patched(const GraphGuard& held) {
        assert(held.lock_.mutex() == &graph_mu_ && held.lock_.owns_lock());
        graph_generation_.fetch_add(1);
        last_patch_at_.store(clock::now_secs());
    }

    // ---- builds -----------------------------------------------------------
    // The rebuild lock; take it only with try_lock (try_rebuild_lock()).
    std::unique_lock<Mutex> try_rebuild_lock() { return std::unique_lock<Mutex>(rebuild_mu_, std::try_to_lock); }

    // One full build: loads outside the slot lock, installs only when
    // graph_generation did not move since the load began, logs "graph build
    // failed" on failure (an installed graph stays), then flushes the pending
    // pairs. The caller holds the rebuild lock. Never fails outward.
    // `beside`: a build beside the searches (start_refresh_if_due), which
    // installs whatever patches landed meanwhile, the write probe laying the
    // commits after its snapshot again, and which the release of the object
    // stops.
    void rebuild_graph(bool beside = false);
    // Builds when the slot is empty (or failed long enough ago) and no other
    // build holds the rebuild lock.
    void ensure_graph();
    // Rebuilds an installed graph with pending writes that are > 511 or
    // whose build is >= 900 s old; skips when another build runs, and after
    // a build that a patch landing during its load discarded, while patches
    // keep landing (the last one no longer ago than that build took, plus a
    // second) and fewer than 512 more writes are pending (a load that takes
    // longer than the gap between writes would be discarded again, on every
    // recall).
    void ensure_graph_fresh();
    // Body of the prewarm thread: the store's deferred chunk-counter raise
    // (CausalStore::seed_deferred_chunk_counter), ensure_graph, then the debug event
    // "graph prewarm finished" (fields server, nodes); ends the prewarm
    // started by note_prewarm_started, then ends the store's warming
    // (CausalStore::end_warming).
    static void run_graph_prewarm(std::shared_ptr<Memory> memory);
    // Marks a prewarm thread as on its way (start_prewarm, before the thread
    // starts): until run_graph_prewarm or note_prewarm_ended ends it, recalls
    // answer from what is ready instead of building the graph themselves, so
    // the first search after an open never waits for a whole build.
    void note_prewarm_started() { prewarm_pending_.store(true); }
    void note_prewarm_ended() { prewarm_pending_.store(false); }
    bool prewarm_pending() const { return prewarm_pending_.load(); }

    // ---- builds beside the searches --------------------------------------
    // A look of the write probe that found a commit that may have changed in
    // place what the graph holds (write_probe.h, WriteDelta::in_place) asks
    // for a whole build; it runs on a thread of its own, one at a time, while
    // the searches answer from the installed graph, and is installed when
    // done. While a run of in-place commits is marked on the feed
    // (sqlite::InPlaceRun: another process's `sleep`) it waits for the run's
    // end, so that one build follows the whole run; the first recall after
    // the end starts it. Starts the build asked for when no run is marked
    // and none runs. Takes the probe's lock.
    void start_refresh_if_due() LOCKS_EXCLUDED(probe_mu_);
    // Builds beside the searches installed or ended so far, and whether one
    // runs now.
    uint64_t graph_refreshes();
    bool graph_refreshing();
    // Whether a build beside the searches is asked for and not yet started.
    bool refresh_due() const { return refresh_due_.load(); }
    // Blocks until no build beside the searches runs (tests).
    void wait_refresh_for_tests();
    // Test seam: no build beside the searches starts from now on (one asked
    // for stays due), so that what the probe lays stays to be seen.
    void hold_refreshes_for_tests() { refreshes_held_.store(true); }

    // Folds writes of other connections into the live graph (write_probe.cpp).
    // Builds the graph first when none was built and no prewarm is pending.
    // With a graph cache there is no probe: the graph taken from the cache is
    // that of the state the request began in, and every recall of the
    // request answers for it. Never fails outward.
    void probe_bypass_writes();
    // True once the probe exists (never for an in-memory store).
    bool has_write_probe();
    // How its deltas were read so far; all 0 without a probe.
    ProbeCounts probe_counts();
    // The content the installed graph was built from; nullopt without one
    // (or when it could not be read).
    std::optional<store::ContentId> graph_content();

    // ---- coverage rebuilds (causal recall) -------------------------------
    // Records that a rebuild asked for by the missing `ids` ended in graph
    // epoch `epoch`.
    void note_coverage_rebuild(uint64_t epoch, std::vector<std::string> ids) {
        MutexLock lock(coverage_mu_);
        coverage_epoch_ = epoch;
        coverage_ids_ = std::move(ids);
    }
    // True when a rebuild in `epoch` was already asked for by every id of
    // `ids`: ids no build could add must not rebuild on every recall.
    bool coverage_rebuilt_for(uint64_t epoch, const std::vector<std::string>& ids) {
        MutexLock lock(coverage_mu_);
        if (coverage_epoch_ != epoch || coverage_ids_.empty()) return false;
        for (const auto& id : ids) {
            if (std::find(coverage_ids_.begin(), coverage_ids_.end(), id) == coverage_ids_.end()) return false;
        }
        return true;
    }

    // ---- co-occurrence buffer --------------------------------------------
    // Queues every pair (ids[i], ids[j]), i < j, in order, keeping at most
    // 4000 pairs in the buffer; pairs beyond the room left are never built.
    // The ids are chunk ids of a graph built from the content `read_under`
    // (RecallGuard::content): pairs of an older content than the buffer's
    // are not queued, and a newer one empties the buffer first (the older
    // content was replaced; its ids may name other chunks now).
    void queue_cooccurrence(const std::vector<std::string>& ids, const store::ContentId& read_under);
    // Takes the buffer out and writes it to cooccurrence_edges on a
    // connection of its own (with a graph cache, in one flush with those of
    // the cache's other Memories flushing at the same time:
    // GraphCache::write_pairs), only while the file holds the content the
    // pairs were read from; failures drop the rest silently. Never waits for
    // the write lock: a write that finds it taken is left to the store's
    // side writer (store/side_writes.h), which writes it after the caller
    // returns; store::settle_side_writes waits for that.
    void flush_cooccurrence();
    // A copy of the queued pairs (tests and diagnostics).
    std::vector<IdPair> pending_pairs();

    // ---- writes -----------------------------------------------------------
    // What a write of graph rows hands its commit (store/graph_change.h):
    // with a graph cache, the cache follows the commit; empty otherwise.
    store::GraphChangeFollower graph_follower() const;

    // Test seams: runs after a build's load (before it is offered to a graph
    // cache) or after a graph is taken from the cache, before the install
    // decision;
    // counters set or raised as a build or writes would.
    void set_after_load_hook_for_tests(std::function<void()> hook);
    void set_pending_writes_for_tests(uint64_t n) { pending_writes_.store(n); }
    void set_last_build_at_for_tests(int64_t t) { last_build_at_.store(t); }
    void raise_graph_epoch_for_tests() { graph_epoch_.fetch_add(1); }

    // The copy of the live edges' ends that the recall's edge look-up uses
    // while the store is unchanged (its lock is a leaf).
    LiveEdgeCache& live_edges() { return live_edges_; }

private:
    store::CausalStore store_;
    std::string server_;
    LiveEdgeCache live_edges_;

    std::atomic<uint64_t> graph_epoch_{0};
    std::atomic<uint64_t> graph_generation_{0};
    std::atomic<uint64_t> pending_writes_{0};
    std::atomic<int64_t> last_build_at_{0};
    std::atomic<bool> prewarm_pending_{false};
    // The generation and the pending writes when a build was last discarded
    // for a patch; kNoDiscard since the last install.
    static constexpr uint64_t kNoDiscard = UINT64_MAX;
    std::atomic<uint64_t> discarded_generation_{kNoDiscard};
    std::atomic<uint64_t> discarded_pending_{0};
    // Seconds the discarded build took, and the Unix seconds of the last patch.
    std::atomic<int64_t> discarded_build_secs_{0};
    std::atomic<int64_t> last_patch_at_{0};

    Mutex graph_mu_ ACQUIRED_AFTER(probe_mu_);
    GraphState state_ GUARDED_BY(graph_mu_) = GraphState::Empty;
    int64_t failed_at_ GUARDED_BY(graph_mu_) = 0;  // clock time of the last failed build (state Failed)
    // When Ready, exactly one of graph_ (this Memory's own) and shared_ (the
    // cache's base and delta, never written) is set.
    std::unique_ptr<hippocampus::HippocampusGraph> graph_ GUARDED_BY(graph_mu_);
    std::shared_ptr<const hippocampus::HippocampusGraph> shared_ GUARDED_BY(graph_mu_);
    std::shared_ptr<const hippocampus::LinkDelta> shared_delta_ GUARDED_BY(graph_mu_);  // with shared_; may be null
    // The content the installed graph was built from, read before its load
    // began (so never newer than it); none when that read failed.
    std::optional<store::ContentId> graph_content_ GUARDED_BY(graph_mu_);
    // Activation writes recorded on shared_, applied to the copy the next lock makes.
    std::vector<hippocampus::ActivationTrace> pending_traces_ GUARDED_BY(graph_mu_);
    const std::shared_ptr<GraphCache> cache_;  // null: every build is this Memory's own

    Mutex pairs_mu_ ACQUIRED_AFTER(graph_mu_);
    std::vector<IdPair> pairs_ GUARDED_BY(pairs_mu_);          // at most kMaxPendingPairs
    store::ContentId pairs_read_under_ GUARDED_BY(pairs_mu_);  // of every pair in pairs_
    // With a graph cache: the announcement of the queued pairs' write
    // (GraphCache::announce_pairs), 0 while none is pending.
    uint64_t pairs_ticket_ GUARDED_BY(pairs_mu_) = 0;

    Mutex probe_mu_ ACQUIRED_AFTER(rebuild_mu_);
    std::unique_ptr<WriteProbe> probe_ GUARDED_BY(probe_mu_);
    // What the installed graph's own build read (none for a shared graph):
    // where a probe made after it starts.
    std::unique_ptr<ProbeBaseline> built_from_ GUARDED_BY(probe_mu_);

    // The build beside the searches (start_refresh_if_due).
    std::atomic<bool> refresh_due_{false};
    std::atomic<bool> stopping_{false};  // the object is being released
    std::atomic<bool> refreshes_held_{false};
    Mutex refresh_mu_;  // a leaf
    std::thread refresher_ GUARDED_BY(refresh_mu_);
    bool refreshing_ GUARDED_BY(refresh_mu_) = false;
    uint64_t refreshes_ GUARDED_BY(refresh_mu_) = 0;
    std::condition_variable_any refreshed_;
    const uint64_t generation_ = fork::generation();
    // Starts the build when one is due, no run is marked and none runs.
    void start_refresh_locked() EXCLUSIVE_LOCKS_REQUIRED(probe_mu_);
    // The refresher thread's body.
    void refresh_main();

    Mutex coverage_mu_;  // taken alone
    uint64_t coverage_epoch_ GUARDED_BY(coverage_mu_) = 0;
    std::vector<std::string> coverage_ids_ GUARDED_BY(coverage_mu_);

    Mutex rebuild_mu_;  // only ever try-locked
    std::function<void()> after_load_hook_ GUARDED_BY(rebuild_mu_);

    bool build_due_locked() const EXCLUSIVE_LOCKS_REQUIRED(graph_mu_);
    // Copies a shared graph (its base with the delta folded in) into one of
    // this Memory's own and applies the recorded activation writes to it.
    void own_graph_locked() EXCLUSIVE_LOCKS_REQUIRED(graph_mu_);
    // The graph installed (own or shared); null unless Ready.
    const hippocampus::HippocampusGraph* installed_locked() const EXCLUSIVE_LOCKS_REQUIRED(graph_mu_);
    // The delta the installed shared graph is read through; null for none.
    const hippocampus::LinkDelta* installed_delta_locked() const EXCLUSIVE_LOCKS_REQUIRED(graph_mu_);
};

// Runs a blocking computation and returns its result: every client here is
// blocking, so this is a plain call.
template <class F>
auto block_on(F&& f) -> decltype(std::forward<F>(f)()) {
    return std::forward<F>(f)();
}

// The display cut of every operation's texts (at most `max` characters, a
// cut text ending in "…"), defined once in util.
using text::truncate_chars;

// The refusal of a number argument that is NaN or infinite, "❌ Invalid {name}
// '{value}' — use a finite number", else nullopt. Operations check their
// number arguments with it before anything is read or written.
std::optional<std::string> refuse_non_finite(std::string_view name, const std::optional<double>& value);

}  // namespace qv::memory

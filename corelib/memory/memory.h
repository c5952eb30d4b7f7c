// The live memory object: one CausalStore with the slot of its in-memory
// hippocampus graph, the counters that decide when the graph is rebuilt, the
// buffer of co-recalled id pairs, the bypass-write probe and the rebuild lock.
//
// Always held through std::shared_ptr; the last holder (any thread) releases
// it, which first writes the pending co-occurrence pairs.
//
// Lock order, never reversed: rebuild lock (try-lock only), write probe, pool
// and access set (inside a connection checkout), graph slot, then the
// co-occurrence buffer (innermost). No SQL runs under the graph-slot lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/hippocampus/graph.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"
#include "corelib/util/text.h"

namespace qv::memory {

struct WriteProbe;  // corelib/memory/write_probe.h

// State of the graph slot.
enum class GraphState : uint8_t {
    Empty,   // no build finished yet
    Ready,   // a graph is installed
    Failed,  // a build failed while the slot was empty
};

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
    // Opens the database file (parent directory must exist) and builds a Memory.
    static Result<std::shared_ptr<Memory>> open(const std::filesystem::path& path, std::string server);
    // A fresh in-memory store and a Memory over it.
    static Result<std::shared_ptr<Memory>> open_in_memory(std::string server);

    Memory(Token, store::CausalStore store, std::string server);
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
        GraphGuard(std::unique_lock<std::mutex> lock, hippocampus::HippocampusGraph* g, GraphState s)
            : lock_(std::move(lock)), graph_(g), state_(s) {}
        std::unique_lock<std::mutex> lock_;
        hippocampus::HippocampusGraph* graph_;
        GraphState state_;
    };
    // Locks the graph slot until the guard goes. Run no SQL while holding it.
    GraphGuard lock_graph();

    GraphState graph_state();
    bool graph_installed();     // slot Ready
    bool graph_missing();       // slot Empty (never built)
    size_t graph_node_count();  // 0 unless Ready
    // True when a graph is installed, its id map is not empty and holds `id`.
    bool graph_has_node(std::string_view id);
    // True when an installed graph lacks any of `ids` (an empty map lacks all);
    // false with no graph or no ids.
    bool graph_lacks_ids(const std::vector<std::string>& ids);

    // Raised by 1 on every install.
    std::atomic<uint64_t> graph_epoch{0};
    // Raised by 1 by every live patch pass that found an installed graph.
    std::atomic<uint64_t> graph_generation{0};
    // Writes not yet covered by a full build.
    std::atomic<uint64_t> pending_writes{0};
    // Unix seconds at which the load of the installed graph began; 0 = none.
    std::atomic<int64_t> last_build_at{0};

    // ---- builds -----------------------------------------------------------
    // The rebuild lock; take it only with try_lock (try_rebuild_lock()).
    std::unique_lock<std::mutex> try_rebuild_lock() {
        return std::unique_lock<std::mutex>(rebuild_mu_, std::try_to_lock);
    }

    // One full build: loads outside the slot lock, installs only when
    // graph_generation did not move since the load began, logs "graph build
    // failed" on failure (an installed graph stays), then flushes the pending
    // pairs. The caller holds the rebuild lock. Never fails outward.
    void rebuild_graph();
    // Builds when the slot is empty (or failed long enough ago) and no other
    // build holds the rebuild lock.
    void ensure_graph();
    // Rebuilds an installed graph with pending writes that are > 511 or
    // whose build is >= 900 s old; skips when another build runs.
    void ensure_graph_fresh();
    // Body of the prewarm thread: ensure_graph, then the debug event
    // "graph prewarm finished" (fields server, nodes).
    static void run_graph_prewarm(std::shared_ptr<Memory> memory);

    // Folds writes of other connections into the live graph (write_probe.cpp).
    // Builds the graph first when none was built. Never fails outward.
    void probe_bypass_writes();
    // True once the probe exists (never for an in-memory store).
    bool has_write_probe();

    // ---- coverage rebuilds (causal recall) -------------------------------
    // Records that a rebuild asked for by the missing `ids` ended in graph
    // epoch `epoch`.
    void note_coverage_rebuild(uint64_t epoch, std::vector<std::string> ids) {
        std::lock_guard<std::mutex> lock(coverage_mu_);
        coverage_epoch_ = epoch;
        coverage_ids_ = std::move(ids);
    }
    // True when a rebuild in `epoch` was already asked for by every id of
    // `ids`: ids no build could add must not rebuild on every recall.
    bool coverage_rebuilt_for(uint64_t epoch, const std::vector<std::string>& ids) {
        std::lock_guard<std::mutex> lock(coverage_mu_);
        if (coverage_epoch_ != epoch || coverage_ids_.empty()) return false;
        for (const auto& id : ids) {
            if (std::find(coverage_ids_.begin(), coverage_ids_.end(), id) == coverage_ids_.end()) return false;
        }
        return true;
    }

    // ---- co-occurrence buffer --------------------------------------------
    // Queues every pair (ids[i], ids[j]), i < j, in order, keeping at most
    // 4000 pairs in the buffer; pairs beyond the room left are never built.
    void queue_cooccurrence(const std::vector<std::string>& ids);
    // Takes the buffer out and writes it to cooccurrence_edges on a
    // connection of its own; failures drop the rest silently.
    void flush_cooccurrence();
    // A copy of the queued pairs (tests and diagnostics).
    std::vector<IdPair> pending_pairs();

    // Test seam: runs after a build's load, before the install decision.
    void set_after_load_hook_for_tests(std::function<void()> hook);

private:
    friend struct WriteProbeAccess;

    store::CausalStore store_;
    std::string server_;

    std::mutex graph_mu_;
    GraphState state_ = GraphState::Empty;
    int64_t failed_at_ = 0;  // clock time of the last failed build (state Failed)
    std::unique_ptr<hippocampus::HippocampusGraph> graph_;

    std::mutex pairs_mu_;
    std::vector<IdPair> pairs_;

    std::mutex probe_mu_;
    std::unique_ptr<WriteProbe> probe_;

    std::mutex coverage_mu_;
    uint64_t coverage_epoch_ = 0;
    std::vector<std::string> coverage_ids_;

    std::mutex rebuild_mu_;
    std::function<void()> after_load_hook_;

    bool build_due_locked() const;  // graph_mu_ held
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

}  // namespace qv::memory

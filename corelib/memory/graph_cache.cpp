#include "corelib/memory/graph_cache.h"

#include <atomic>

namespace qv::memory {

namespace {

using hippocampus::EdgeKind;
using hippocampus::HippocampusGraph;

// The forward edge a co-occurrence row from -> to became, if the graph has
// one: a build lays a node's links after its causal edges (one of which may
// have the same kind), so it is the last of that kind to `to`.
std::optional<uint32_t> cooccurrence_edge(const HippocampusGraph& g, uint32_t from, uint32_t to) {
    std::optional<uint32_t> found;
    for (uint32_t e = g.row_ptr[from]; e < g.row_ptr[from + 1]; ++e) {
        if (g.targets[e] == to && g.kinds[e] == EdgeKind::CoOccurrence) found = e;
    }
    return found;
}

// Gives forward edge `e` (ending at `to`) the base weight `w`, as a build
// reading that weight would.
void set_weight(HippocampusGraph& g, uint32_t e, uint32_t to, float w) {
    g.base_weights[e] = w;
    g.weights[e] = hippocampus::edge_weight(EdgeKind::CoOccurrence, w);
    for (uint32_t r = g.row_ptr_rev[to]; r < g.row_ptr_rev[to + 1]; ++r) {
        if (g.rev_edges[r] == e) g.rev_weights[r] = g.weights[e];
    }
}

}  // namespace

std::shared_ptr<const HippocampusGraph> GraphCache::find(const store::WitnessMark& mark) {
    MutexLock lock(mu_);
    if (!mark_ || *mark_ != mark) return nullptr;
    return graph_;
}

void GraphCache::offer(const store::WitnessMark& mark, std::shared_ptr<HippocampusGraph> graph) {
    std::shared_ptr<HippocampusGraph> old;
    MutexLock lock(mu_);
    old = std::move(graph_);
    graph_ = std::move(graph);
    mark_ = mark;
}

void GraphCache::follow_cooccurrence(const store::WitnessMark& before, const store::WitnessMark& after,
                                     const std::vector<store::CooccurrenceRow>& rows) {
    std::shared_ptr<HippocampusGraph> dropped;  // freed after the lock
    MutexLock lock(mu_);
    if (!mark_ || *mark_ != before) {
        dropped = std::move(graph_);
        mark_.reset();
        return;
    }
    struct Change {
        uint32_t edge;
        uint32_t to;
        float weight;
    };
    std::vector<Change> changes;
    const HippocampusGraph& g = *graph_;
    for (const auto& row : rows) {
        const auto from = g.find(row.from_id);
        const auto to = g.find(row.to_id);
        if (!from || !to) continue;  // a build leaves the link out as well
        const auto e = row.existed ? cooccurrence_edge(g, *from, *to) : std::nullopt;
        if (!e) {
            dropped = std::move(graph_);
            mark_.reset();
            return;
        }
        const float w = static_cast<float>(row.weight);
        if (!(g.base_weights[*e] == w)) changes.push_back({*e, *to, w});
    }
    if (!changes.empty()) {
        // Unshared (no Memory can take it without this lock): patched in
        // place; the acquire pairs with the release of the last holder.
        if (graph_.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
        } else {
            graph_ = std::make_shared<HippocampusGraph>(*graph_);
        }
        for (const auto& c : changes) set_weight(*graph_, c.edge, c.to, c.weight);
    }
    mark_ = after;
}

std::optional<store::WitnessMark> GraphCache::held_mark() {
    MutexLock lock(mu_);
    return mark_;
}

}  // namespace qv::memory

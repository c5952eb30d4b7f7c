#include "corelib/memory/graph_cache.h"

#include <algorithm>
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

// Where a build puts a new co-occurrence link of `from`: after its other
// links, before the concept links (to fact nodes) a build appends last.
uint32_t link_slot(const HippocampusGraph& g, uint32_t from) {
    uint32_t e = g.row_ptr[from + 1];
    while (e > g.row_ptr[from] && g.kinds[e - 1] == EdgeKind::Fact &&
           !hippocampus::is_chunk_node_id(g.ids[g.targets[e - 1]]))
        --e;
    return e;
}

// Inserts the forward edge from -> to of base weight `w` at `e`.
void insert_link(HippocampusGraph& g, uint32_t from, uint32_t to, float w, uint32_t e) {
    const auto at = [e](auto& v) { return v.begin() + static_cast<std::ptrdiff_t>(e); };
    g.targets.insert(at(g.targets), to);
    g.base_weights.insert(at(g.base_weights), w);
    g.weights.insert(at(g.weights), hippocampus::edge_weight(EdgeKind::CoOccurrence, w));
    g.kinds.insert(at(g.kinds), EdgeKind::CoOccurrence);
    g.active.insert(at(g.active), uint8_t{1});
    for (size_t i = from + 1; i < g.row_ptr.size(); ++i) ++g.row_ptr[i];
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
        uint32_t edge;  // the existing edge, or the source of a new link
        uint32_t to;
        float weight;
        bool link;  // a new link
    };
    std::vector<Change> changes;
    const HippocampusGraph& g = *graph_;
    for (const auto& row : rows) {
        const auto from = g.find(row.from_id);
        const auto to = g.find(row.to_id);
        if (!from || !to) continue;  // a build leaves the link out as well
        const float w = static_cast<float>(row.weight);
        if (!row.existed && row.appended) {
            changes.push_back({*from, *to, w, true});
            continue;
        }
        const auto e = row.existed ? cooccurrence_edge(g, *from, *to) : std::nullopt;
        if (!e) {
            dropped = std::move(graph_);
            mark_.reset();
            return;
        }
        if (!(g.base_weights[*e] == w)) changes.push_back({*e, *to, w, false});
    }
    if (!changes.empty()) {
        const bool links = std::any_of(changes.begin(), changes.end(), [](const Change& c) { return c.link; });
        // Unshared (no Memory can take it without this lock): patched in
        // place; the acquire pairs with the release of the last holder.
        if (graph_.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
        } else {
            graph_ = std::make_shared<HippocampusGraph>(*graph_);
        }
        // Weights first: a new link moves the positions of the edges after it.
        for (const auto& c : changes) {
            if (!c.link) set_weight(*graph_, c.edge, c.to, c.weight);
        }
        if (links) {
            for (const auto& c : changes) {
                if (c.link) insert_link(*graph_, c.edge, c.to, c.weight, link_slot(*graph_, c.edge));
            }
            hippocampus::lay_out_reverse_rows(*graph_);
        }
    }
    mark_ = after;
}

std::optional<store::WitnessMark> GraphCache::held_mark() {
    MutexLock lock(mu_);
    return mark_;
}

}  // namespace qv::memory

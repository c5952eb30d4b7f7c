#include "corelib/hippocampus/patches.h"

#include <fmt/format.h>

#include "corelib/store/edges.h"

namespace qv::hippocampus {

namespace {

void switch_off(std::vector<OverlayEdge>& list, uint32_t other, std::optional<EdgeKind> kind, size_t& count) {
    for (auto& o : list) {
        if (o.node == other && o.active && (!kind || o.kind == *kind)) {
            o.active = false;
            ++count;
        }
    }
}

// The kinds of causal_edges rows (any other relation text reads as no_effect).
bool is_causal_kind(EdgeKind k) {
    return k == EdgeKind::Caused || k == EdgeKind::Enabled || k == EdgeKind::Prevented || k == EdgeKind::NoEffect;
}

// An active edge of `kind` from `from` to `to`, built or overlay.
bool has_active_edge(const HippocampusGraph& g, uint32_t from, uint32_t to, EdgeKind kind) {
    if (from + 1 < g.row_ptr.size()) {
        for (uint32_t e = g.row_ptr[from]; e < g.row_ptr[from + 1]; ++e) {
            if (g.targets[e] == to && g.active[e] && g.kinds[e] == kind) return true;
        }
    }
    if (auto it = g.overlay_out.find(from); it != g.overlay_out.end()) {
        for (const auto& o : it->second) {
            if (o.node == to && o.active && o.kind == kind) return true;
        }
    }
    return false;
}

// An active overlay edge of a causal kind on `node`, either direction.
bool has_causal_overlay(const HippocampusGraph& g, uint32_t node) {
    for (const auto* overlay : {&g.overlay_out, &g.overlay_in}) {
        auto it = overlay->find(node);
        if (it == overlay->end()) continue;
        for (const auto& o : it->second) {
            if (o.active && is_causal_kind(o.kind)) return true;
        }
    }
    return false;
}

// The overlay entry of the pair (one per pair) now stands for this edge.
void relight(std::vector<OverlayEdge>& list, uint32_t other, EdgeKind kind, float weight) {
    for (auto& o : list) {
        if (o.node == other) {
            o = {other, weight, kind, true};
            return;
        }
    }
    list.push_back({other, weight, kind, true});
}

}  // namespace

NodeInput scope_node_input(std::string_view scope) {
    NodeInput n;
    n.id = fmt::format("scope:{}", scope);
    n.text = fmt::format("[{} scope]", scope);
    n.scope = std::string(scope);
    n.q_value = 0.5f;
    return n;
}

NodeInput fact_node_input(int64_t fact_id, std::string_view key, std::string_view value, std::string_view scope,
                          double confidence) {
    NodeInput n;
    n.id = fmt::format("fact:{}", fact_id);
    n.text = fmt::format("{}: {}", key, value);
    n.task_tag = std::string(key);
    n.scope = std::string(scope);
    n.q_value = static_cast<float>(confidence);
    return n;
}

uint32_t add_labelled_node(HippocampusGraph& g, NodeInput node) {
    if (auto it = g.id_index.find(node.id); it != g.id_index.end()) return it->second;
    const auto idx = static_cast<uint32_t>(g.node_count);
    g.id_index.emplace(node.id, idx);
    if (is_chunk_node_id(node.id)) add_term_postings(g.term_index, node.text, idx);
    g.append_node_columns(std::move(node));
    g.node_count += 1;
    g.row_ptr.push_back(g.row_ptr.empty() ? 0 : g.row_ptr.back());
    g.row_ptr_rev.push_back(g.row_ptr_rev.empty() ? 0 : g.row_ptr_rev.back());
    return idx;
}

void add_overlay_edge(HippocampusGraph& g, uint32_t from, uint32_t to, EdgeKind kind, float base_weight) {
    const float weight = edge_weight(kind, base_weight);
    g.retired.erase(from);
    g.retired.erase(to);
    auto upsert = [&](std::vector<OverlayEdge>& list, uint32_t other) {
        for (auto& o : list) {
            if (o.node == other) {
                o.weight = weight;
                o.active = true;
                return;
            }
        }
        list.push_back({other, weight, kind, true});
    };
    upsert(g.overlay_out[from], to);
    upsert(g.overlay_in[to], from);
}

size_t deactivate_edge(HippocampusGraph& g, std::string_view from_id, std::string_view to_id,
                       std::optional<EdgeKind> kind) {
    if (g.id_index.empty()) return 0;
    auto from = g.find(from_id);
    auto to = g.find(to_id);
    if (!from || !to) return 0;
    size_t count = 0;
    if (*from + 1 < g.row_ptr.size()) {
        for (uint32_t e = g.row_ptr[*from]; e < g.row_ptr[*from + 1]; ++e) {
            if (g.targets[e] == *to && g.active[e] && (!kind || g.kinds[e] == *kind)) {
                g.active[e] = 0;
                ++count;
            }
        }
    }
    if (auto it = g.overlay_out.find(*from); it != g.overlay_out.end()) switch_off(it->second, *to, kind, count);
    if (auto it = g.overlay_in.find(*to); it != g.overlay_in.end()) switch_off(it->second, *from, kind, count);
    return count;
}

size_t retire_edge(HippocampusGraph& g, std::string_view from_id, std::string_view to_id, std::optional<EdgeKind> kind,
                   const store::LiveAround& around) {
    const size_t switched = deactivate_edge(g, from_id, to_id, kind);
    const auto from = g.find(from_id);
    const auto to = g.find(to_id);
    if (!from || !to) return switched;
    for (const auto& live : around.between) {
        const EdgeKind k = edge_kind_from_relation(live.relation);
        if (has_active_edge(g, *from, *to, k)) continue;
        const float weight = edge_weight(k, static_cast<float>(live.confidence));
        relight(g.overlay_out[*from], *to, k, weight);
        relight(g.overlay_in[*to], *from, k, weight);
    }
    for (auto [node, live] : {std::pair{*from, around.from_live}, std::pair{*to, around.to_live}}) {
        if (!live && is_chunk_node_id(g.ids[node]) && !has_causal_overlay(g, node)) g.retired.insert(node);
    }
    return switched;
}

}  // namespace qv::hippocampus

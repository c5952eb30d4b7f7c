#include "corelib/memory/graph_patches.h"

#include <fmt/format.h>

#include "corelib/hippocampus/concept_links.h"
#include "corelib/hippocampus/patches.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/write_probe.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/edges.h"
#include "corelib/store/facts.h"

namespace qv::hippocampus {

namespace {

std::function<void(memory::Memory&)>& patch_pass_hook() {
    static std::function<void(memory::Memory&)> hook;
    return hook;
}

// Runs `patch` on the installed graph in passes: one per install that
// happened while the previous pass ran, at most kMaxPatchPasses.
template <class F>
void in_passes(memory::Memory& m, F&& patch) {
    for (int pass = 0; pass < kMaxPatchPasses; ++pass) {
        const uint64_t epoch = m.graph_epoch();
        {
            auto g = m.lock_graph();
            if (!g) return;
            const sqlite::NoSqlScope no_sql;
            patch(*g.graph());
            if (auto& hook = patch_pass_hook()) hook(m);
            m.note_graph_patched(g);
        }
        if (m.graph_epoch() == epoch) return;
    }
}

}  // namespace

void set_patch_pass_hook_for_tests(std::function<void(memory::Memory&)> hook) { patch_pass_hook() = std::move(hook); }

void add_fact_node(memory::Memory& memory, int64_t fact_id, std::string_view key, std::string_view value,
                   std::string_view scope, double confidence) {
    in_passes(memory, [&](HippocampusGraph& g) {
        const uint32_t s = add_labelled_node(g, scope_node_input(scope));
        const uint32_t f = add_labelled_node(g, fact_node_input(fact_id, key, value, scope, confidence));
        add_overlay_edge(g, s, f, EdgeKind::NoEffect, static_cast<float>(confidence));
        // The node's own text and scope decide its links (an existing node keeps its values).
        const std::string fact_text = g.texts[f];
        const std::optional<std::string> fact_scope = g.scopes[f];
        auto tag_of = [&](uint32_t pos) -> const std::optional<std::string>& { return g.task_tags[pos]; };
        for (const auto& c : concept_candidates(fact_text, fact_scope, g.term_index, tag_of)) {
            const float w = concept_link_weight(c.shared);
            // A concept link brings no causal edge back to a chunk whose
            // every causal edge is retired: it stays out of recall.
            const bool retired_chunk = g.retired.count(c.node) > 0;
            add_overlay_edge(g, f, c.node, EdgeKind::Fact, w);
            add_overlay_edge(g, c.node, f, EdgeKind::Fact, w);
            if (retired_chunk) g.retired.insert(c.node);
        }
    });
}

void retire_fact_nodes(memory::Memory& memory, const std::vector<int64_t>& fact_ids) {
    if (fact_ids.empty()) return;
    in_passes(memory, [&](HippocampusGraph& g) {
        for (int64_t id : fact_ids) {
            if (auto idx = g.find(fmt::format("fact:{}", id))) g.retired.insert(*idx);
        }
    });
}

void add_causal_edge(memory::Memory& memory, const store::CausalEdge& edge) {
    in_passes(memory, [&](HippocampusGraph& g) {
        NodeInput from;
        from.id = edge.from_id;
        from.text = edge.from_text;
        from.task_tag = edge.task_tag;
        from.created_at = edge.event_time;
        from.q_value = 0.5f;
        NodeInput to;
        to.id = edge.to_id;
        to.text = edge.to_text;
        to.created_at = edge.event_time;
        to.q_value = 0.5f;
        const uint32_t f = add_labelled_node(g, std::move(from));
        const uint32_t t = add_labelled_node(g, std::move(to));
        add_overlay_edge(g, f, t, edge_kind_from_relation(edge.relation), static_cast<float>(edge.confidence));
    });
}

size_t deactivate_causal_edge(memory::Memory& memory, std::string_view from_id, std::string_view to_id,
                              const std::optional<std::string>& relation, const store::LiveAround& around) {
    std::optional<EdgeKind> kind;
    if (relation) kind = edge_kind_from_relation(*relation);
    size_t switched = 0;
    in_passes(memory, [&](HippocampusGraph& g) { switched = retire_edge(g, from_id, to_id, kind, around); });
    return switched;
}

void apply_write_delta(memory::Memory& memory, const memory::WriteDelta& delta) {
    uint64_t changed = 0;
    for (const auto& edge : delta.edges) {
        if (!memory.graph_has_node(edge.from_id) || !memory.graph_has_node(edge.to_id)) ++changed;
        add_causal_edge(memory, edge);
    }
    for (const auto& retired : delta.retired_edges) {
        if (deactivate_causal_edge(memory, retired.from_id, retired.to_id, retired.relation, retired.around) > 0)
            ++changed;
    }
    for (const auto& fact : delta.facts) {
        if (!memory.graph_has_node(fmt::format("fact:{}", fact.id))) ++changed;
        add_fact_node(memory, fact.id, fact.key, fact.value, fact.scope, fact.confidence);
    }
    for (int64_t id : delta.retired_facts) {
        if (memory.graph_has_node(fmt::format("fact:{}", id))) ++changed;
    }
    retire_fact_nodes(memory, delta.retired_facts);
    memory.add_pending_writes(changed);
}

}  // namespace qv::hippocampus

#include "corelib/hippocampus/load.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "corelib/hippocampus/concept_links.h"
#include "corelib/store/graph_rows.h"
#include "corelib/util/clock.h"

namespace qv::hippocampus {

namespace {

struct LoadState {
    std::vector<NodeInput> nodes;
    std::vector<EdgeInput> edges;
    std::unordered_map<std::string, size_t> positions;
    std::vector<size_t> fact_positions;
    // Per chunk position: kHasEdge | kHasLiveEdge of the causal edges on it.
    std::vector<uint8_t> causal;
    static constexpr uint8_t kHasEdge = 1, kHasLiveEdge = 2;

    size_t append(NodeInput node) {
        size_t pos = nodes.size();
        positions[node.id] = pos;
        nodes.push_back(std::move(node));
        return pos;
    }
    NodeInput* node(const std::string& id) {
        auto it = positions.find(id);
        return it == positions.end() ? nullptr : &nodes[it->second];
    }
};

Status load_chunks(sqlite::Connection& conn, LoadState& st) {
    QV_TRY(count, store::count_graph_chunks(conn));
    st.nodes.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
    st.positions.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
    QV_CHECK(store::read_graph_chunks(conn, [&](store::GraphChunk&& c) {
        NodeInput n;
        n.id = std::move(c.id);
        n.text = std::move(c.text);
        n.created_at = c.created_at;
        n.q_value = static_cast<float>(c.q_value);
        st.append(std::move(n));
    }));
    st.causal.assign(st.nodes.size(), 0);
    return Status::Ok();
}

// Chunks whose every causal edge is retired: they stay nodes (their other
// links keep their place in the graph) but are neither seeded nor shown.
std::vector<std::string> orphaned_chunks(const LoadState& st) {
    std::vector<std::string> ids;
    for (size_t pos = 0; pos < st.causal.size(); ++pos) {
        if (st.causal[pos] == LoadState::kHasEdge) ids.push_back(st.nodes[pos].id);
    }
    return ids;
}

Status load_causal_edges(sqlite::Connection& conn, LoadState& st) {
    return store::read_graph_edges(conn, [&](store::GraphEdge&& e) {
        const float conf = static_cast<float>(e.confidence);
        if (!st.positions.empty()) {
            // The earliest tagged edge touching a node decides its tag.
            if (e.task_tag) {
                for (const auto* id : {&e.from_id, &e.to_id}) {
                    if (auto* n = st.node(*id); n && !n->task_tag) n->task_tag = *e.task_tag;
                }
            }
            // A decision still at the default q-value takes its first edge's confidence.
            if (auto* n = st.node(e.from_id); n && n->q_value == 0.5f) n->q_value = conf;
            const uint8_t mark = e.valid_to ? LoadState::kHasEdge : LoadState::kHasEdge | LoadState::kHasLiveEdge;
            for (const auto* id : {&e.from_id, &e.to_id}) {
                if (auto it = st.positions.find(*id); it != st.positions.end() && it->second < st.causal.size()) {
                    st.causal[it->second] |= mark;
                }
            }
        }
        st.edges.push_back({std::move(e.from_id), std::move(e.to_id), conf, !e.valid_to.has_value(),
                            edge_kind_from_relation(e.relation)});
    });
}

Status load_facts(sqlite::Connection& conn, LoadState& st) {
    return store::read_graph_facts(conn, [&](store::GraphFact&& fact) {
        std::string scope_id = fmt::format("scope:{}", fact.scope);
        if (!st.positions.count(scope_id)) {
            NodeInput s;
            s.id = scope_id;
            s.text = fmt::format("[{} scope]", fact.scope);
            s.scope = fact.scope;
            s.q_value = 0.5f;
            st.append(std::move(s));
        }
        NodeInput f;
        f.id = fmt::format("fact:{}", fact.id);
        f.text = fmt::format("{}: {}", fact.key, fact.value);
        f.task_tag = std::move(fact.key);
        f.scope = std::move(fact.scope);
        f.q_value = static_cast<float>(fact.confidence);
        std::string fact_id = f.id;
        st.fact_positions.push_back(st.append(std::move(f)));
        st.edges.push_back(
            {std::move(scope_id), std::move(fact_id), static_cast<float>(fact.confidence), true, EdgeKind::NoEffect});
    });
}

// A visitor keeping the links whose two ends are both nodes.
std::function<void(store::GraphLink&&)> keep_linked(LoadState& st, EdgeKind kind) {
    return [&st, kind](store::GraphLink&& l) {
        if (!st.positions.count(l.from_id) || !st.positions.count(l.to_id)) return;
        st.edges.push_back({std::move(l.from_id), std::move(l.to_id), static_cast<float>(l.weight), true, kind});
    };
}

}  // namespace

Result<LoadedGraph> load_graph(sqlite::Connection& conn) {
    QV_TRY(tx, sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Deferred));
    const int64_t build_time = clock::now_secs();
    LoadState st;
    QV_CHECK(load_chunks(conn, st));
    QV_CHECK(load_causal_edges(conn, st));
    QV_CHECK(load_facts(conn, st));
    QV_CHECK(store::read_graph_meta_links(conn, keep_linked(st, EdgeKind::Meta)));
    QV_CHECK(store::read_graph_cooccurrence_links(conn, keep_linked(st, EdgeKind::CoOccurrence)));

    // One term index serves the concept links and the graph.
    TermIndex terms = build_term_index(st.nodes);
    auto links = index_node_terms(st.nodes, terms, st.fact_positions);
    st.edges.insert(st.edges.end(), std::make_move_iterator(links.begin()), std::make_move_iterator(links.end()));
    st.positions = {};  // the graph builds its own id map
    const std::vector<std::string> orphans = orphaned_chunks(st);
    LoadedGraph out{assemble_graph(std::move(st.nodes), st.edges, std::move(terms)), build_time};
    for (const auto& id : orphans) {
        if (auto idx = out.graph.find(id)) out.graph.retired.insert(*idx);
    }
    QV_CHECK(tx.commit());
    return out;
}

Result<HippocampusGraph> load_graph_from_store(const store::CausalStore& store) {
    QV_TRY(conn, store.conn());
    QV_TRY(loaded, load_graph(conn.conn()));
    return std::move(loaded.graph);
}

}  // namespace qv::hippocampus

#include "corelib/hippocampus/q_neighbourhood.h"

#include <unordered_map>
#include <unordered_set>

#include "corelib/store/q_value_rows.h"

namespace qv::hippocampus {

namespace {

// The q-value the whole load gives chunk `id`: its stored value, replaced
// while it is still the default by each causal edge from it in read order
// (so the first confidence that differs stays). nullopt: no such chunk.
Result<std::optional<float>> loaded_q_value(sqlite::Connection& conn, const std::string& id) {
    QV_TRY(stored, store::chunk_q_value(conn, id));
    if (!stored) return std::optional<float>();
    auto q = static_cast<float>(*stored);
    if (q == 0.5f) {
        QV_TRY(confidences, store::out_edge_confidences(conn, id));
        for (double c : confidences) {
            if (q == 0.5f) q = static_cast<float>(c);
        }
    }
    return std::optional<float>(q);
}

// The chunks whose whole-load q-value differs from the stored one: the
// stored value as a 32-bit float, replaced while it is the default by each
// causal edge from the chunk in the load's order.
Result<std::vector<std::pair<std::string, float>>> loaded_changes(sqlite::Connection& conn) {
    QV_TRY(chunks, store::chunk_q_rows(conn));
    std::vector<float> loaded;
    loaded.reserve(chunks.size());
    std::unordered_map<std::string_view, size_t> at;
    at.reserve(chunks.size());
    for (const auto& c : chunks) {
        at.emplace(c.id, loaded.size());
        loaded.push_back(static_cast<float>(c.q_value));
    }
    QV_TRY(edges, store::edge_confidences_in_load_order(conn));
    for (const auto& e : edges) {
        auto it = at.find(e.from_id);
        if (it != at.end() && loaded[it->second] == 0.5f) loaded[it->second] = static_cast<float>(e.confidence);
    }
    std::vector<std::pair<std::string, float>> out;
    for (size_t k = 0; k < chunks.size(); ++k) {
        if (static_cast<double>(loaded[k]) != chunks[k].q_value) out.emplace_back(chunks[k].id, loaded[k]);
    }
    return out;
}

}  // namespace

Result<std::optional<QNeighbourhood>> load_q_neighbourhood(const store::CausalStore& store,
                                                           const std::vector<std::string>& ids,
                                                           const store::LiveEdgeSnapshot* live,
                                                           bool with_loaded_changes) {
    QV_TRY(pc, store.conn());
    sqlite::Connection& conn = pc.conn();
    QV_TRY(tx, sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Deferred));
    bool live_edges_read = false;
    if (live != nullptr) {
        auto held = live->complete_edges_under(conn);
        live_edges_read = held.ok() && *held;
    }
    QV_TRY(exact, store::graph_rows_by_key_exact(conn, live_edges_read));
    if (!exact) return std::optional<QNeighbourhood>();

    std::vector<NodeInput> nodes;
    std::unordered_set<std::string> looked_up;
    auto add_node = [&](const std::string& id) -> Status {
        if (!looked_up.insert(id).second) return Status::Ok();
        QV_TRY(q, loaded_q_value(conn, id));
        if (q) {
            NodeInput node;
            node.id = id;
            node.q_value = *q;
            nodes.push_back(std::move(node));
        }
        return Status::Ok();
    };
    for (const auto& id : ids) QV_CHECK(add_node(id));
    const size_t seeds = nodes.size();
    std::vector<EdgeInput> edges;
    for (size_t k = 0; k < seeds; ++k) {
        const std::string from = nodes[k].id;  // add_node may grow `nodes`
        QV_TRY(targets, store::active_link_targets(conn, from));
        for (auto& to : targets) {
            QV_CHECK(add_node(to));
            edges.push_back(EdgeInput{from, std::move(to), 0.0f, true, EdgeKind::NoEffect});
        }
    }
    std::vector<std::pair<std::string, float>> changes;
    if (with_loaded_changes) {
        QV_TRY(read, loaded_changes(conn));
        changes = std::move(read);
    }
    QV_CHECK(tx.commit());
    return std::optional<QNeighbourhood>(QNeighbourhood{assemble_graph(nodes, edges), std::move(changes)});
}

}  // namespace qv::hippocampus

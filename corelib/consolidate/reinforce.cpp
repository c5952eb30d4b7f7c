#include "corelib/consolidate/reinforce.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "corelib/hippocampus/load.h"
#include "corelib/hippocampus/q_neighbourhood.h"
#include "corelib/retrieval/qvalues.h"
#include "corelib/store/consolidation.h"
#include "corelib/store/edges.h"

namespace qv::consolidate::stages {

namespace {

// The graph the updates read: only the ends of `edges` and what they reach
// where the store allows it, else the whole graph.
Result<hippocampus::HippocampusGraph> load_learning_graph(const store::LiveEdgeSnapshot& live,
                                                          const std::vector<store::CausalEdge>& edges) {
    std::vector<std::string> ends;
    for (const auto& e : edges) {
        ends.push_back(e.from_id);
        ends.push_back(e.to_id);
    }
    auto part = hippocampus::load_q_neighbourhood(live.store(), ends, &live);
    if (part.ok() && *part) return std::move(**part);
    return hippocampus::load_graph_from_store(live.store());
}

}  // namespace

Result<uint64_t> reinforce_q_values(const store::LiveEdgeSnapshot& live, const ConsolidationConfig& config,
                                    bool dry_run, const ProtectedSet& protected_ids) {
    const store::CausalStore& store = live.store();
    if (protected_ids.empty()) return uint64_t{0};
    // Ascending ids, so a rerun on the same store learns in the same order.
    std::vector<int64_t> ids(protected_ids.begin(), protected_ids.end());
    std::sort(ids.begin(), ids.end());
    // Edges that cannot be read are skipped (all of them when the read fails).
    std::vector<store::CausalEdge> edges;
    if (auto pc = store.conn(); pc.ok()) {
        auto read = store::edges_by_ids(pc->conn(), ids);
        if (read.ok()) edges = std::move(read).value();
    }
    auto loaded = load_learning_graph(live, edges);
    if (!loaded.ok()) return uint64_t{0};
    hippocampus::HippocampusGraph& graph = *loaded;
    const std::vector<float> before = graph.q_values;

    const auto rate = static_cast<float>(config.q_learning_rate);
    const auto discount = static_cast<float>(config.q_discount);
    uint64_t updates = 0;
    for (const auto& e : edges) {
        if (retrieval::learn_q_value(graph, e.from_id, rate, discount)) ++updates;
        (void)retrieval::learn_q_value(graph, e.to_id, rate, discount);
    }
    if (dry_run) return updates;

    std::vector<std::pair<std::string, double>> changed;
    for (size_t k = 0; k < graph.q_values.size(); ++k) {
        if (graph.q_values[k] != before[k] && hippocampus::is_chunk_node_id(graph.ids[k])) {
            changed.emplace_back(graph.ids[k], static_cast<double>(graph.q_values[k]));
        }
    }
    QV_CHECK(store::write_chunk_q_values(store, std::move(changed)));
    return updates;
}

}  // namespace qv::consolidate::stages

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
struct LearningGraph {
    hippocampus::HippocampusGraph graph;
    bool whole = true;
    // With a part: the whole load's q-values of the chunks outside it that
    // differ from the stored ones.
    std::vector<std::pair<std::string, float>> loaded_changes;
};

Result<LearningGraph> load_learning_graph(const store::LiveEdgeSnapshot& live,
                                          const std::vector<store::CausalEdge>& edges, bool write_back) {
    std::vector<std::string> ends;
    for (const auto& e : edges) {
        ends.push_back(e.from_id);
        ends.push_back(e.to_id);
    }
    auto part = hippocampus::load_q_neighbourhood(live.store(), ends, &live, write_back);
    if (part.ok() && *part) return LearningGraph{std::move((*part)->graph), false, std::move((*part)->loaded_changes)};
    QV_TRY(whole, hippocampus::load_graph_from_store(live.store()));
    return LearningGraph{std::move(whole), true, {}};
}

// What writing back the whole graph's q-values changes, given the part of
// it that learnt: every node of the part (all of them chunks), and the
// other chunks whose loaded value differs from the stored one.
std::vector<std::pair<std::string, double>> part_write_back(const LearningGraph& learnt) {
    const hippocampus::HippocampusGraph& g = learnt.graph;
    std::vector<std::pair<std::string, double>> values;
    values.reserve(g.node_count + learnt.loaded_changes.size());
    for (size_t k = 0; k < g.node_count; ++k) values.emplace_back(g.ids[k], static_cast<double>(g.q_values[k]));
    for (const auto& [id, q] : learnt.loaded_changes) {
        if (!g.find(id)) values.emplace_back(id, static_cast<double>(q));
    }
    return values;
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
    auto loaded = load_learning_graph(live, edges, !dry_run);
    if (!loaded.ok()) return uint64_t{0};
    hippocampus::HippocampusGraph& graph = loaded->graph;

    const auto rate = static_cast<float>(config.q_learning_rate);
    const auto discount = static_cast<float>(config.q_discount);
    uint64_t updates = 0;
    for (const auto& e : edges) {
        if (retrieval::learn_q_value(graph, e.from_id, rate, discount)) ++updates;
        (void)retrieval::learn_q_value(graph, e.to_id, rate, discount);
    }
    if (dry_run) return updates;

    if (loaded->whole) {
        QV_CHECK(retrieval::persist_q_values(graph, store));
    } else {
        QV_CHECK(store::write_chunk_q_values(store, part_write_back(*loaded)));
    }
    return updates;
}

}  // namespace qv::consolidate::stages

#include "corelib/retrieval/qvalues.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "corelib/store/consolidation.h"

namespace qv::retrieval {

namespace {

// A q-value brought into [0, 1]: a node may hold an edge confidence from a
// file (1e39 reads as infinity), and inf - inf would make the update NaN.
float in_q_range(float q) { return std::isnan(q) ? 0.0f : std::clamp(q, 0.0f, 1.0f); }

}  // namespace

bool learn_q_value(hippocampus::HippocampusGraph& g, std::string_view node_id, float alpha, float gamma) {
    auto idx = g.find(node_id);
    if (!idx) return false;
    const uint32_t n = *idx;
    const float q = in_q_range(g.q_values[n]);
    float best = 0.0f;
    bool any = false;
    for (uint32_t p = g.row_ptr[n]; p < g.row_ptr[n + 1]; ++p) {
        if (!g.active[p]) continue;
        const float t = in_q_range(g.q_values[g.targets[p]]);
        if (!any || t > best) best = t;
        any = true;
    }
    const float v = any ? best : 0.0f;
    const float updated = q + alpha * (1.0f + gamma * v - q);
    g.q_values[n] = std::clamp(updated, 0.0f, 1.0f);
    return true;
}

Status persist_q_values(const hippocampus::HippocampusGraph& g, const store::CausalStore& store) {
    std::vector<std::pair<std::string, double>> values;
    values.reserve(g.id_index.size());
    for (const auto& [id, idx] : g.id_index) values.emplace_back(std::string(id), static_cast<double>(g.q_values[idx]));
    return store::write_chunk_q_values(store, std::move(values));
}

}  // namespace qv::retrieval

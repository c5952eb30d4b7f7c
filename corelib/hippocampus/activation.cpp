#include "corelib/hippocampus/activation.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "corelib/memory/memory.h"
#include "corelib/util/clock.h"
#include "corelib/util/text.h"

namespace qv::hippocampus {

namespace {

constexpr uint8_t kNoHop = 255;
constexpr uint8_t kNoKind = 255;

// Fact and co-occurrence edges share the sender's activation among themselves.
inline bool is_shared_kind(EdgeKind k) {
    auto v = static_cast<uint8_t>(k);
    return (v & 0b101) == 0b100;
}

struct Candidate {
    uint32_t node = 0;
    float contribution = 0.0f;
    uint8_t kind = kNoKind;
};

inline void offer(std::vector<float>& incoming, std::vector<Candidate>& cand, uint32_t j, uint32_t from, float c,
                  EdgeKind kind) {
    incoming[j] += c;
    Candidate& p = cand[j];
    if (p.kind == kNoKind || std::fabs(c) > std::fabs(p.contribution)) {
        p = {from, c, static_cast<uint8_t>(kind)};
    }
}

void learn_cooccurrence(HippocampusGraph& g, const std::vector<uint8_t>& in_result) {
    const size_t n = g.node_count;
    for (size_t u = 0; u < n && u + 1 < g.row_ptr.size(); ++u) {
        for (uint32_t e = g.row_ptr[u]; e < g.row_ptr[u + 1]; ++e) {
            if (g.kinds[e] != EdgeKind::CoOccurrence || !g.active[e]) continue;
            float bonus = (in_result[u] && in_result[g.targets[e]]) ? 0.02f : 0.0f;
            float updated = std::min(bonus + 0.995f * g.base_weights[e], 2.0f);
            g.base_weights[e] = updated;
            g.weights[e] = updated;
        }
    }
}

}  // namespace

std::vector<uint32_t> find_seed_nodes(const HippocampusGraph& graph, std::string_view query,
                                      const std::optional<std::string>& task_tag) {
    std::vector<uint32_t> seeds;
    std::string needle = text::to_lower(query);
    if (text::trim(needle).empty()) return seeds;
    for (uint32_t i = 0; i < graph.node_count; ++i) {
        if (graph.retired.count(i)) continue;
        if (task_tag) {
            const auto& tag = graph.task_tags[i];
            if (!tag || *tag != *task_tag) continue;
        }
        if (text::to_lower(graph.texts[i]).find(needle) != std::string::npos) seeds.push_back(i);
    }
    return seeds;
}

std::vector<ActivatedNode> spread_activation(HippocampusGraph& g, const std::vector<uint32_t>& seeds, bool reverse,
                                             bool learn) {
    const size_t n = g.node_count;
    const float thr = g.params.fire_threshold;
    const float decay = g.params.hop_decay;
    const int64_t now = clock::now_secs();

    std::vector<float> act(n, 0.0f);
    std::vector<uint8_t> hop(n, kNoHop);
    std::vector<Candidate> parent(n);  // kind == kNoKind: no parent

    for (uint32_t s : seeds) {
        if (s >= n) continue;
        act[s] = g.q_values[s] * 0.5f + 0.5f;
        hop[s] = 0;
        g.last_activated_at[s] = now;
    }

    if (g.params.max_hops > 0 && g.params.enabled) {
        std::vector<float> incoming(n);
        std::vector<Candidate> cand(n);
        const bool has_overlay = reverse ? !g.overlay_in.empty() : !g.overlay_out.empty();
        const auto& overlay = reverse ? g.overlay_in : g.overlay_out;
        for (size_t h = 1;; ++h) {
            std::fill(incoming.begin(), incoming.end(), 0.0f);
            std::fill(cand.begin(), cand.end(), Candidate{});
            for (uint32_t i = 0; i < n; ++i) {
                const float a = act[i];
                if (!(std::fabs(a) >= thr)) continue;
                if (!reverse) {
                    const uint32_t b = g.row_ptr[i], e_end = g.row_ptr[i + 1];
                    uint32_t k = 0;
                    for (uint32_t e = b; e < e_end; ++e) k += (g.active[e] && is_shared_kind(g.kinds[e])) ? 1 : 0;
                    const float share = k > 0 ? a / static_cast<float>(k) : a;
                    for (uint32_t e = b; e < e_end; ++e) {
                        if (!g.active[e]) continue;
                        const EdgeKind kind = g.kinds[e];
                        const float x = is_shared_kind(kind) ? share : a;
                        offer(incoming, cand, g.targets[e], i, x * g.weights[e] * decay, kind);
                    }
                } else {
                    const uint32_t b = g.row_ptr_rev[i], r_end = g.row_ptr_rev[i + 1];
                    uint32_t k = 0;
                    for (uint32_t r = b; r < r_end; ++r) {
                        const uint32_t e = g.rev_edges[r];
                        k += (g.active[e] && is_shared_kind(g.kinds[e])) ? 1 : 0;
                    }
                    const float share = k > 0 ? a / static_cast<float>(k) : a;
                    for (uint32_t r = b; r < r_end; ++r) {
                        const uint32_t e = g.rev_edges[r];
                        if (!g.active[e]) continue;
                        const EdgeKind kind = g.kinds[e];
                        const float x = is_shared_kind(kind) ? share : a;
                        offer(incoming, cand, g.rev_sources[r], i, x * g.rev_weights[r] * decay, kind);
                    }
                }
                if (has_overlay) {
                    auto it = overlay.find(i);
                    if (it != overlay.end()) {
                        for (const auto& o : it->second) {
                            if (!o.active || o.node >= n) continue;
                            offer(incoming, cand, o.node, i, o.weight * a * decay, o.kind);
                        }
                    }
                }
            }
            bool fired_new = false;
            for (uint32_t j = 0; j < n; ++j) {
                const float s = std::clamp(incoming[j], -1.0f, 1.0f);
                if (!(std::fabs(s) >= thr)) continue;
                if (thr > std::fabs(act[j])) fired_new = true;
                if (std::fabs(s) > std::fabs(act[j])) {
                    act[j] = s;
                    hop[j] = static_cast<uint8_t>(std::min<size_t>(h, 254));
                    parent[j] = cand[j];
                    g.last_activated_at[j] = now;
                }
            }
            if (!fired_new || h >= g.params.max_hops) break;
        }
    }

    std::vector<ActivatedNode> out;
    std::vector<uint8_t> in_result(learn ? n : 0, 0);
    for (uint32_t j = 0; j < n; ++j) {
        if (!(std::fabs(act[j]) >= thr) || g.retired.count(j)) continue;
        ActivatedNode node;
        node.node = j;
        node.text = g.texts[j];
        node.task_tag = g.task_tags[j];
        node.activation = act[j];
        node.hop = hop[j] == kNoHop ? 0 : hop[j];
        if (node.hop > 0 && parent[j].kind != kNoKind) {
            node.parent = SpreadLink{parent[j].node, parent[j].contribution, static_cast<EdgeKind>(parent[j].kind)};
        }
        if (learn) in_result[j] = 1;
        out.push_back(std::move(node));
    }
    std::stable_sort(out.begin(), out.end(), [](const ActivatedNode& a, const ActivatedNode& b) {
        return std::fabs(a.activation) > std::fabs(b.activation);
    });
    if (learn) learn_cooccurrence(g, in_result);
    return out;
}

std::vector<ActivatedNode> activate_from_query(HippocampusGraph& graph, std::string_view query,
                                               const std::optional<std::string>& task_tag, bool reverse, bool learn) {
    auto seeds = find_seed_nodes(graph, query, task_tag);
    if (seeds.empty()) return {};
    return spread_activation(graph, seeds, reverse, learn);
}

std::string format_spread_note(uint8_t hop, std::optional<std::string_view> kind_name,
                               std::optional<std::string_view> parent_text) {
    if (hop == 0) return "[seed]";
    if (!kind_name || !parent_text) return fmt::format("[spread hop={}]", hop);
    return fmt::format("[spread hop={} via {}←\"{}\"]", hop, *kind_name, memory::truncate_chars(*parent_text, 40));
}

}  // namespace qv::hippocampus

/*
 * Finds the nodes whose text holds a query and spreads activation from them along the graph's
 * links, hop by hop, until no new node reaches the threshold or the hop limit is met. Links come
 * from the base graph's rows, from a delta's row where it has one for the node, and from the
 * overlay. The traced functions leave the graph untouched and note in an ActivationTrace what a
 * run would change; apply_activation_trace then writes the activation times and the learned
 * weights. The untraced functions do both steps in one call. Working state lives in a per-thread
 * workspace that has to be back at its reset values between runs.
 */
#include "corelib/hippocampus/activation.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <type_traits>

#include <fmt/format.h>

#include "corelib/util/clock.h"
#include "corelib/util/text.h"

namespace qv::hippocampus {

namespace {

// Stored hops are capped at 254, so this value cannot be mistaken for a real hop.
constexpr uint8_t kNoHop = 255;
constexpr uint8_t kNoKind = 255;

// Fact and co-occurrence edges share the sender's activation among themselves.
inline bool is_shared_kind(EdgeKind k) {
    auto v = static_cast<uint8_t>(k);
    // True when bit 2 is set and bit 0 is clear: 4 and 6 pass, 5 and 7 do not. The test depends on
    // the numeric values of EdgeKind, so renumbering the enum can change which kinds share.
    return (v & 0b101) == 0b100;
}

// The strongest single contribution a node has received in the current hop. When the hop raises
// the node, this is kept as its parent.
struct Candidate {
    uint32_t node = 0;
    float contribution = 0.0f;
    uint8_t kind = kNoKind;
};

// Per-node working state of a run, kept per thread between runs so a run
// costs what it touches rather than the graph's size. Every entry is back at
// its reset value when a run returns.
struct Workspace {
    std::vector<float> act;
    std::vector<uint8_t> hop;
    std::vector<Candidate> parent;
    // Sum of this hop's contributions, kept apart from act so that no sender sees a value changed
    // within the same hop.
    std::vector<float> incoming;
    std::vector<Candidate> cand;  // kind != kNoKind: touched in this hop
    std::vector<uint8_t> seen;    // 1: activation set in this run; 2: also returned
    // Lists the nodes whose act, hop or parent may differ from the reset values; reset() restores
    // just these.
    std::vector<uint32_t> seen_list;
    std::vector<uint32_t> touched;
    // Nodes at or above the threshold, ascending and without duplicates. It carries over from hop
    // to hop.
    std::vector<uint32_t> firing;
    std::vector<uint32_t> newly;

    // Only ever grows, and all arrays grow together, so the size of act speaks for the others. New
    // entries start at their reset values, which the next run counts on.
    void fit(size_t n) {
        if (act.size() >= n) return;
        act.resize(n, 0.0f);
        hop.resize(n, kNoHop);
        parent.resize(n);
        incoming.resize(n, 0.0f);
        cand.resize(n);
        seen.resize(n, 0);
    }
    // Has to accompany every write to act, hop or parent, or reset() would miss the entry and it
    // would leak into the thread's next run. The check keeps each node in the list once.
    void mark(uint32_t j) {
        if (!seen[j]) {
            seen[j] = 1;
            seen_list.push_back(j);
        }
    }
    void reset() {
        for (uint32_t j : touched) {
            incoming[j] = 0.0f;
            cand[j] = Candidate{};
        }
        touched.clear();
        for (uint32_t j : seen_list) {
            act[j] = 0.0f;
            hop[j] = kNoHop;
            parent[j] = Candidate{};
            seen[j] = 0;
        }
        seen_list.clear();
        firing.clear();
    }
};

// One workspace per thread avoids locking, but it also means a second run must not start on the
// same thread while one is in progress.
Workspace& workspace() {
    thread_local Workspace ws;
    return ws;
}

inline void offer(Workspace& ws, uint32_t j, uint32_t from, float c, EdgeKind kind) {
    ws.incoming[j] += c;
    Candidate& p = ws.cand[j];
    // The kind, not the contribution, tells whether the node was touched, because a contribution
    // can be zero. On equal size the earlier sender is kept.
    if (p.kind == kNoKind) {
        ws.touched.push_back(j);
        p = {from, c, static_cast<uint8_t>(kind)};
    } else if (std::fabs(c) > std::fabs(p.contribution)) {
        p = {from, c, static_cast<uint8_t>(kind)};
    }
}

// One row of links leaving a firing node, as send() reads it: the base
// graph's forward or reverse rows, or a delta's row in their place.
struct ForwardRow {
    const HippocampusGraph& g;
    uint32_t begin, end;
    uint32_t size() const { return end - begin; }
    bool active(uint32_t k) const { return g.active[begin + k] != 0; }
    EdgeKind kind(uint32_t k) const { return g.kinds[begin + k]; }
    uint32_t node(uint32_t k) const { return g.targets[begin + k]; }
    float weight(uint32_t k) const { return g.weights[begin + k]; }
};
struct ReverseRow {
    const HippocampusGraph& g;
    uint32_t begin, end;
    uint32_t size() const { return end - begin; }
    // Kind and active flag exist once, on the forward edge, and are reached through rev_edges; the
    // weight is read from a separate reverse array.
    bool active(uint32_t k) const { return g.active[g.rev_edges[begin + k]] != 0; }
    EdgeKind kind(uint32_t k) const { return g.kinds[g.rev_edges[begin + k]]; }
    uint32_t node(uint32_t k) const { return g.rev_sources[begin + k]; }
    float weight(uint32_t k) const { return g.rev_weights[begin + k]; }
};
template <class Link>
struct DeltaLinks {
    const std::vector<Link>& links;
    uint32_t size() const { return static_cast<uint32_t>(links.size()); }
    bool active(uint32_t k) const { return links[k].active != 0; }
    EdgeKind kind(uint32_t k) const { return links[k].kind; }
    uint32_t node(uint32_t k) const {
        // Each link type is only asked for its own end, so the choice must be made at compile
        // time.
        if constexpr (std::is_same_v<Link, OutLink>) {
            return links[k].target;
        } else {
            return links[k].source;
        }
    }
    float weight(uint32_t k) const { return links[k].weight; }
};

// Sends activation `a` of node `i` along `row`, in row order: fact and
// co-occurrence links share it among themselves, the others carry it whole.
template <class Row>
inline void send(Workspace& ws, uint32_t i, float a, float decay, const Row& row) {
    // With a = 0.8, decay 0.5 and two active shared links of weight 1.0, each carries 0.4 and
    // delivers 0.2, while an active link of another kind and the same weight delivers 0.4.
    // Inactive links are not counted and so do not thin out the share.
    const uint32_t m = row.size();
    uint32_t k = 0;
    for (uint32_t x = 0; x < m; ++x) k += (row.active(x) && is_shared_kind(row.kind(x))) ? 1 : 0;
    const float share = k > 0 ? a / static_cast<float>(k) : a;
    for (uint32_t x = 0; x < m; ++x) {
        if (!row.active(x)) continue;
        const EdgeKind kind = row.kind(x);
        const float c = is_shared_kind(kind) ? share : a;
        offer(ws, row.node(x), i, c * row.weight(x) * decay, kind);
    }
}

// The forward co-occurrence links between two returned nodes, as (node,
// position in its row): the ones a learning run boosts.
std::vector<std::pair<uint32_t, uint32_t>> boosted_links(const HippocampusGraph& g, const LinkDelta* delta,
                                                         const Workspace& ws, const std::vector<uint32_t>& returned) {
    // Relies on seen being 2 for returned nodes, so it must run after the results are collected
    // and before the workspace is reset. Positions are relative to the row that was read, be it
    // the delta's or the base graph's.
    std::vector<std::pair<uint32_t, uint32_t>> boosted;
    const auto take = [&](uint32_t u, const auto& row) {
        for (uint32_t k = 0; k < row.size(); ++k) {
            if (row.kind(k) == EdgeKind::CoOccurrence && row.active(k) && ws.seen[row.node(k)] == 2) {
                boosted.emplace_back(u, k);
            }
        }
    };
    for (uint32_t u : returned) {
        if (const OutRow* row = delta ? delta->out_row(u) : nullptr) {
            take(u, DeltaLinks<OutLink>{row->links});
        } else {
            take(u, ForwardRow{g, g.row_ptr[u], g.row_ptr[u + 1]});
        }
    }
    return boosted;
}

// Co-occurrence edges between two returned nodes gain 0.02; every active one
// decays by 0.995; capped at 2.0. Only the forward CSR edges change.
void learn_cooccurrence(HippocampusGraph& g, const std::vector<std::pair<uint32_t, uint32_t>>& boosted_list) {
    struct Boost {
        uint32_t edge;
        float before;
    };
    std::vector<Boost> boosted;
    boosted.reserve(boosted_list.size());
    for (const auto& [u, k] : boosted_list) {
        // Turns a row position into an edge index, which is right only if the row in `g` has the
        // layout the trace was taken from.
        const uint32_t e = g.row_ptr[u] + k;
        // Saved before the pass below overwrites it, so the gain is added to the old weight after
        // a single decay.
        boosted.push_back({e, g.base_weights[e]});
    }
    const size_t m = g.targets.size();
    float* base = g.base_weights.data();
    float* weight = g.weights.data();
    // Reading the kinds as bytes requires EdgeKind to be one byte wide.
    const auto* kinds = reinterpret_cast<const uint8_t*>(g.kinds.data());
    const uint8_t* active = g.active.data();
    constexpr auto kCo = static_cast<uint8_t>(EdgeKind::CoOccurrence);
    // Branch-free so the compiler can vectorize the pass over every edge.
    for (size_t e = 0; e < m; ++e) {
        const bool hit = (kinds[e] == kCo) & (active[e] != 0);
        const float b = base[e];
        const float w = weight[e];
        const float decayed = std::min(0.995f * b, 2.0f);
        base[e] = hit ? decayed : b;
        weight[e] = hit ? decayed : w;
    }
    for (const auto& bo : boosted) {
        // From 1.0 a boosted edge goes to 1.015, while an unboosted one falls to 0.995. An edge at
        // 2.0 would reach 2.01 and is held at 2.0.
        const float updated = std::min(0.02f + 0.995f * bo.before, 2.0f);
        base[bo.edge] = updated;
        weight[bo.edge] = updated;
    }
}

}  // namespace

std::vector<uint32_t> find_seed_nodes(const HippocampusGraph& graph, std::string_view query,
                                      const std::optional<std::string>& task_tag) {
    return find_seed_nodes_lowered(graph, nullptr, text::to_lower(query), task_tag);
}

// The needle must already be lower case, as it is compared with lowered texts. A blank needle
// gives no seeds, but otherwise its surrounding blanks are part of the search. Seeds come back in
// ascending order.
std::vector<uint32_t> find_seed_nodes_lowered(const HippocampusGraph& graph, const LinkDelta* delta,
                                              std::string_view needle, const std::optional<std::string>& task_tag) {
    std::vector<uint32_t> seeds;
    if (text::trim(needle).empty()) return seeds;
    std::vector<uint32_t> holding = graph.lowered_texts.nodes_containing(needle);
    if (delta && !delta->added_nodes().empty()) {
        // New nodes sit in the base's gap, whose texts are empty there.
        std::vector<uint32_t> added;
        for (const uint32_t i : delta->added_nodes()) {
            if (delta->node_row(i)->lowered.find(needle) != std::string::npos) added.push_back(i);
        }
        std::vector<uint32_t> merged;
        merged.reserve(holding.size() + added.size());
        // std::merge needs both lists in ascending order, so this counts on nodes_containing and
        // added_nodes delivering them that way.
        std::merge(holding.begin(), holding.end(), added.begin(), added.end(), std::back_inserter(merged));
        holding.swap(merged);
    }
    for (const uint32_t i : holding) {
        if (i >= graph.node_count || node_retired(graph, delta, i)) continue;
        if (task_tag) {
            const auto& tag = node_task_tag(graph, delta, i);
            // When a tag is asked for, nodes without a tag are left out as well.
            if (!tag || *tag != *task_tag) continue;
        }
        seeds.push_back(i);
    }
    return seeds;
}

float seed_activation(float q_value, float strength) {
    // Limits the strength to 0 to 1; NaN fails both comparisons and becomes 0. A q_value of 0.6
    // gives 0.8 at full strength and 0.4 at strength 0, and a q_value of -1 gives 0 at any
    // strength.
    const float s = strength >= 1.0f ? 1.0f : (strength > 0.0f ? strength : 0.0f);
    return (q_value * 0.5f + 0.5f) * (0.5f + 0.5f * s);
}

std::vector<ActivatedNode> spread_activation(HippocampusGraph& g, const std::vector<uint32_t>& seeds, bool reverse,
                                             bool learn) {
    return spread_activation(g, seeds, {}, reverse, learn);
}

void apply_activation_trace(HippocampusGraph& g, const ActivationTrace& trace) {
    // A node can appear several times in the list, which does no harm because all entries get the
    // same time. The ids are not checked against the size of `g`.
    for (uint32_t j : trace.activated) g.last_activated_at[j] = trace.at;
    if (trace.learn) learn_cooccurrence(g, trace.boosted);
}

std::vector<ActivatedNode> spread_activation(HippocampusGraph& g, const std::vector<uint32_t>& seeds,
                                             const std::vector<float>& strengths, bool reverse, bool learn) {
    ActivationTrace trace;
    auto out = spread_activation_traced(g, nullptr, seeds, strengths, reverse, learn, trace);
    apply_activation_trace(g, trace);
    return out;
}

// Adds to trace.activated without clearing it, so each run should get a fresh trace. With
// spreading disabled or max_hops at 0, only seeds that reach the threshold are returned.
std::vector<ActivatedNode> spread_activation_traced(const HippocampusGraph& g, const LinkDelta* delta,
                                                    const std::vector<uint32_t>& seeds,
                                                    const std::vector<float>& strengths, bool reverse, bool learn,
                                                    ActivationTrace& trace) {
    if (delta && delta->empty()) delta = nullptr;
    const size_t n = g.node_count;
    const float thr = g.params.fire_threshold;
    const float decay = g.params.hop_decay;
    const int64_t now = clock::now_secs();
    Workspace& ws = workspace();
    ws.reset();  // nothing left over unless an earlier run was cut short
    ws.fit(n);

    for (size_t k = 0; k < seeds.size(); ++k) {
        const uint32_t s = seeds[k];
        if (s >= n) continue;
        // Strengths pair with seeds by position and a missing one counts as 1.0. If a seed is
        // given twice, the later strength replaces the earlier one.
        ws.act[s] = seed_activation(node_q_value(g, delta, s), k < strengths.size() ? strengths[k] : 1.0f);
        ws.hop[s] = 0;
        ws.mark(s);
        trace.activated.push_back(s);
    }
    // Nodes whose |activation| reaches the threshold fire in every hop, in
    // ascending order (so sums add up in a fixed order).
    for (uint32_t j : ws.seen_list) {
        if (std::fabs(ws.act[j]) >= thr) ws.firing.push_back(j);
    }
    std::sort(ws.firing.begin(), ws.firing.end());

    if (g.params.max_hops > 0 && g.params.enabled) {
        const auto& overlay = reverse ? g.overlay_in : g.overlay_out;
        const bool has_overlay = !overlay.empty();
        for (size_t h = 1;; ++h) {
            for (uint32_t i : ws.firing) {
                const float a = ws.act[i];
                if (!reverse) {
                    if (const OutRow* row = delta ? delta->out_row(i) : nullptr) {
                        send(ws, i, a, decay, DeltaLinks<OutLink>{row->links});
                    } else {
                        send(ws, i, a, decay, ForwardRow{g, g.row_ptr[i], g.row_ptr[i + 1]});
                    }
                } else if (const InRow* row = delta ? delta->in_row(i) : nullptr) {
                    send(ws, i, a, decay, DeltaLinks<InLink>{row->links});
                } else {
                    send(ws, i, a, decay, ReverseRow{g, g.row_ptr_rev[i], g.row_ptr_rev[i + 1]});
                }
                if (has_overlay) {
                    auto it = overlay.find(i);
                    if (it != overlay.end()) {
                        for (const auto& o : it->second) {
                            // Overlay links carry the full activation even for the shared kinds,
                            // and they are not counted in the division that send() makes.
                            if (!o.active || o.node >= n) continue;
                            offer(ws, o.node, i, o.weight * a * decay, o.kind);
                        }
                    }
                }
            }
            // Merge: every contribution of this hop was computed from the
            // activations as they stood at its start.
            bool fired_new = false;
            ws.newly.clear();
            for (uint32_t j : ws.touched) {
                const float s = std::clamp(ws.incoming[j], -1.0f, 1.0f);
                if (std::fabs(s) >= thr) {
                    // Must be read before act is updated, since it tells a first crossing of the
                    // threshold from a mere rise.
                    const bool was_below = thr > std::fabs(ws.act[j]);
                    if (was_below) fired_new = true;
                    // The hop's sum replaces the old value and only if it is larger in size; it is
                    // not added. A node at 0.3 that receives 0.4 ends at 0.4, and one that
                    // receives 0.25 keeps 0.3. This stops nodes that fire in every hop from piling
                    // up activation.
                    if (std::fabs(s) > std::fabs(ws.act[j])) {
                        ws.act[j] = s;
                        ws.hop[j] = static_cast<uint8_t>(std::min<size_t>(h, 254));
                        ws.parent[j] = ws.cand[j];
                        ws.mark(j);
                        trace.activated.push_back(j);
                        if (was_below) ws.newly.push_back(j);
                    }
                }
                // Cleared for every touched node, including those below the threshold, so that
                // weak contributions do not build up over several hops.
                ws.incoming[j] = 0.0f;
                ws.cand[j] = Candidate{};
            }
            ws.touched.clear();
            if (!ws.newly.empty()) {
                std::sort(ws.newly.begin(), ws.newly.end());
                // The new nodes were below the threshold until now and so cannot be in firing yet;
                // merging two sorted halves keeps the list ascending and free of duplicates.
                const size_t mid = ws.firing.size();
                ws.firing.insert(ws.firing.end(), ws.newly.begin(), ws.newly.end());
                std::inplace_merge(ws.firing.begin(), ws.firing.begin() + static_cast<std::ptrdiff_t>(mid),
                                   ws.firing.end());
            }
            // A hop that only raised nodes already firing ends the spread too, even if hops
            // remain.
            if (!fired_new || h >= g.params.max_hops) break;
        }
    }

    // Ascending ids make the result repeatable: the stable sort below keeps this order among nodes
    // of equal strength.
    std::sort(ws.seen_list.begin(), ws.seen_list.end());
    std::vector<ActivatedNode> out;
    std::vector<uint32_t> returned;
    for (uint32_t j : ws.seen_list) {
        // Written as a negation so that a NaN activation is dropped too. Retired nodes are
        // filtered here, not while spreading.
        if (!(std::fabs(ws.act[j]) >= thr) || node_retired(g, delta, j)) continue;
        ActivatedNode node;
        node.node = j;
        node.text = node_text(g, delta, j);
        node.task_tag = node_task_tag(g, delta, j);
        node.activation = ws.act[j];
        node.hop = ws.hop[j] == kNoHop ? 0 : ws.hop[j];
        const Candidate& p = ws.parent[j];
        // A seed that received something stronger than its own start value has a hop above 0 by
        // now and gets a parent like any other node.
        if (node.hop > 0 && p.kind != kNoKind)
            node.parent = SpreadLink{p.node, p.contribution, static_cast<EdgeKind>(p.kind)};
        ws.seen[j] = 2;
        returned.push_back(j);
        out.push_back(std::move(node));
    }
    std::stable_sort(out.begin(), out.end(), [](const ActivatedNode& a, const ActivatedNode& b) {
        return std::fabs(a.activation) > std::fabs(b.activation);
    });
    trace.at = now;
    trace.learn = learn;
    if (learn) trace.boosted = boosted_links(g, delta, ws, returned);
    // Comes last because boosted_links still reads the seen marks.
    ws.reset();
    return out;
}

std::vector<ActivatedNode> activate_from_query(HippocampusGraph& graph, std::string_view query,
                                               const std::optional<std::string>& task_tag, bool reverse, bool learn) {
    auto seeds = find_seed_nodes(graph, query, task_tag);
    if (seeds.empty()) return {};
    return spread_activation(graph, seeds, reverse, learn);
}

// Without seeds it returns before the trace is touched, so the trace keeps the values the caller
// gave it.
std::vector<ActivatedNode> activate_from_query_traced(const HippocampusGraph& graph, const LinkDelta* delta,
                                                      std::string_view query,
                                                      const std::optional<std::string>& task_tag, bool reverse,
                                                      bool learn, ActivationTrace& trace) {
    auto seeds = find_seed_nodes_lowered(graph, delta, text::to_lower(query), task_tag);
    if (seeds.empty()) return {};
    return spread_activation_traced(graph, delta, seeds, {}, reverse, learn, trace);
}

// Hop 0 takes precedence over any kind or parent passed in. If either of the two is missing, the
// note falls back to the hop number alone.
std::string format_spread_note(uint8_t hop, std::optional<std::string_view> kind_name,
                               std::optional<std::string_view> parent_text) {
    if (hop == 0) return "[seed]";
    if (!kind_name || !parent_text) return fmt::format("[spread hop={}]", hop);
    return fmt::format("[spread hop={} via {}←\"{}\"]", hop, *kind_name, text::truncate_chars(*parent_text, 40));
}

}  // namespace qv::hippocampus

#include "corelib/memory/causal_recall.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "corelib/hippocampus/activation.h"
#include "corelib/memory/memory.h"
#include "corelib/retrieval/time_window.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/edge_search.h"
#include "corelib/store/edges.h"
#include "corelib/store/facts.h"

namespace qv::retrieval {

namespace {

struct ChunkActivation {
    std::string id;
    float activation = 0.0f;
    SpreadTrace trace;
};

struct FactActivation {
    int64_t fact_id = 0;
    SpreadTrace trace;
};

// "fact:" ids carry a signed decimal: optional sign, one or more digits.
std::optional<int64_t> parse_fact_id(std::string_view s) {
    if (s.empty()) return std::nullopt;
    if (s[0] == '+') {
        s.remove_prefix(1);
        if (s.empty() || s[0] == '-') return std::nullopt;
    }
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// The seed ids an installed graph lacks (all of them when its map is empty);
// empty without a graph.
std::vector<std::string> missing_ids(memory::Memory& memory, const std::vector<std::string>& ids) {
    std::vector<std::string> missing;
    auto g = memory.lock_graph();
    if (!g || ids.empty()) return missing;
    for (const auto& id : ids) {
        if (g->id_index.empty() || !g->id_index.count(id)) missing.push_back(id);
    }
    return missing;
}

// Rebuilds once for seeds the graph lacks, unless another build runs or a
// rebuild in this epoch already tried for the same ids (an id no build can
// add must not rebuild on every recall).
void cover_seeds(memory::Memory& memory, const std::vector<std::string>& ids) {
    auto missing = missing_ids(memory, ids);
    if (missing.empty()) return;
    if (memory.coverage_rebuilt_for(memory.graph_epoch(), missing)) return;
    auto rebuild = memory.try_rebuild_lock();
    if (!rebuild.owns_lock()) return;
    missing = missing_ids(memory, ids);
    if (missing.empty()) return;
    memory.rebuild_graph();
    memory.note_coverage_rebuild(memory.graph_epoch(), std::move(missing));
}

std::vector<RecalledFact> read_facts(const store::CausalStore& store, const std::vector<FactActivation>& acts,
                                     const std::optional<std::string>& scope, uint64_t limit) {
    std::vector<RecalledFact> out;
    if (acts.empty()) return out;
    std::vector<int64_t> ids;
    ids.reserve(acts.size());
    for (const auto& a : acts) ids.push_back(a.fact_id);

    std::unordered_map<int64_t, store::AgentFact> by_id;
    {
        auto pc = store.conn();
        if (!pc.ok()) return out;
        auto rows = store::live_facts_by_ids(**pc, ids);
        if (!rows.ok()) return out;
        for (auto& f : *rows) by_id.emplace(f.id, std::move(f));
    }
    for (const auto& a : acts) {
        if (out.size() >= limit) break;
        auto it = by_id.find(a.fact_id);
        if (it == by_id.end()) continue;
        if (scope && it->second.scope != *scope) continue;
        out.push_back({it->second, a.trace});
    }
    return out;
}

// The live edges touching the first kMaxBoundActivations chunk activations,
// ordered by the stronger activated end (|activation|), then confidence
// descending, then id, at most max(2 * limit, 10); every one fetched is
// queued as accessed.
Result<std::vector<store::CausalEdge>> fetch_edges(const store::CausalStore& store,
                                                   const std::vector<ChunkActivation>& acts,
                                                   const std::optional<std::string>& task_tag, uint64_t limit) {
    const size_t n = std::min(acts.size(), kMaxBoundActivations);
    std::unordered_map<std::string_view, float> bound;
    bound.reserve(n);
    for (size_t i = 0; i < n; ++i) bound.emplace(acts[i].id, std::fabs(acts[i].activation));

    std::vector<std::string_view> chunk_ids;
    chunk_ids.reserve(n);
    for (size_t i = 0; i < n; ++i) chunk_ids.push_back(acts[i].id);

    struct Candidate {
        int64_t id;
        double score;
        double confidence;
    };
    std::vector<Candidate> cands;
    auto pc = store.conn();
    if (!pc.ok()) return pc.error();
    {
        QV_TRY(ends, store::live_edge_ends_touching(**pc, chunk_ids, task_tag));
        cands.reserve(ends.size());
        for (const auto& e : ends) {
            double score = 0.0;
            if (auto f = bound.find(e.from_id); f != bound.end()) score = f->second;
            if (auto t = bound.find(e.to_id); t != bound.end()) score = std::max(score, static_cast<double>(t->second));
            cands.push_back({e.id, score, e.confidence});
        }
    }
    std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.confidence != b.confidence) return a.confidence > b.confidence;
        return a.id < b.id;
    });
    const uint64_t row_limit = std::max<uint64_t>(limit > UINT64_MAX / 2 ? UINT64_MAX : 2 * limit, 10);
    if (cands.size() > row_limit) cands.resize(static_cast<size_t>(row_limit));
    if (cands.empty()) return std::vector<store::CausalEdge>{};

    std::vector<int64_t> ids;
    ids.reserve(cands.size());
    for (const auto& c : cands) ids.push_back(c.id);
    QV_TRY(rows, store::edges_by_ids(**pc, ids));

    std::unordered_map<int64_t, size_t> pos;
    for (size_t i = 0; i < cands.size(); ++i) pos.emplace(cands[i].id, i);
    std::vector<std::optional<store::CausalEdge>> ordered(cands.size());
    for (auto& e : rows) {
        if (auto it = pos.find(e.id); it != pos.end()) ordered[it->second] = std::move(e);
    }
    std::vector<store::CausalEdge> edges;
    edges.reserve(ordered.size());
    for (auto& e : ordered) {
        if (e) edges.push_back(std::move(*e));
    }
    return edges;
}

std::vector<RecalledEdge> read_edges(const store::CausalStore& store, const std::vector<ChunkActivation>& acts,
                                     const std::optional<std::string>& task_tag, uint64_t limit) {
    std::vector<RecalledEdge> out;
    if (acts.empty()) return out;
    auto fetched = fetch_edges(store, acts, task_tag, limit);
    if (!fetched.ok()) return out;
    std::vector<store::CausalEdge> edges = std::move(fetched).value();
    store::queue_access_bumps(store, edges);

    std::unordered_map<std::string_view, const ChunkActivation*> by_id;
    by_id.reserve(acts.size());
    for (const auto& a : acts) by_id.emplace(a.id, &a);

    struct Scored {
        float score;
        const SpreadTrace* trace;
        size_t index;
    };
    std::vector<Scored> scored;
    scored.reserve(edges.size());
    for (size_t i = 0; i < edges.size(); ++i) {
        auto f = by_id.find(edges[i].from_id);
        auto t = by_id.find(edges[i].to_id);
        const ChunkActivation* pick = nullptr;
        if (f != by_id.end() && t != by_id.end()) {
            pick = std::fabs(t->second->activation) > std::fabs(f->second->activation) ? t->second : f->second;
        } else if (f != by_id.end()) {
            pick = f->second;
        } else if (t != by_id.end()) {
            pick = t->second;
        }
        if (!pick) continue;  // cannot happen: every fetched edge has an activated end
        scored.push_back({std::fabs(pick->activation), &pick->trace, i});
    }
    // Activations are finite, so ">" is a total order here.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    for (const auto& s : scored) {
        if (out.size() >= limit) break;
        out.push_back({std::move(edges[s.index]), *s.trace});
    }
    return out;
}

}  // namespace

std::optional<CausalRecall> causal_recall(memory::Memory& memory, std::string_view query,
                                          const std::optional<std::string>& task_tag,
                                          const std::optional<std::string>& scope, uint64_t limit) {
    PreparedQuery prepared(query);
    SemanticScans unused;
    return causal_recall(memory, prepared, task_tag, scope, limit, unused);
}

std::optional<CausalRecall> causal_recall(memory::Memory& memory, PreparedQuery& query,
                                          const std::optional<std::string>& task_tag,
                                          const std::optional<std::string>& scope, uint64_t limit,
                                          SemanticScans& scans) {
    memory.probe_bypass_writes();
    memory.ensure_graph_fresh();

    CausalRecall result;
    result.seeds = gather_recall_seeds(memory.store(), query, task_tag, scope, scans);
    std::vector<std::string> ids;
    ids.reserve(result.seeds.size());
    for (const auto& s : result.seeds) ids.push_back(s.id);

    cover_seeds(memory, ids);

    std::vector<ChunkActivation> chunk_acts;
    std::vector<FactActivation> fact_acts;
    std::vector<std::string> activated_ids;
    {
        auto guard = memory.lock_graph();
        if (!guard || guard->node_count == 0) return std::nullopt;
        const sqlite::NoSqlScope no_sql;
        hippocampus::HippocampusGraph& g = *guard.graph();

        std::vector<uint32_t> seed_nodes = hippocampus::find_seed_nodes_lowered(g, query.lowered(), task_tag);
        std::unordered_set<uint32_t> taken(seed_nodes.begin(), seed_nodes.end());
        for (const auto& id : ids) {
            auto it = g.id_index.find(id);
            // Retired nodes are never seeds, however they were found.
            if (it == g.id_index.end() || g.retired.count(it->second)) continue;
            if (taken.insert(it->second).second) seed_nodes.push_back(it->second);
        }
        if (seed_nodes.empty()) return std::nullopt;
        auto nodes = hippocampus::spread_activation(g, seed_nodes, false, true);
        if (nodes.empty()) return std::nullopt;

        result.activated_nodes = nodes.size();
        activated_ids.reserve(nodes.size());
        std::unordered_set<int64_t> facts_seen;
        std::unordered_set<std::string_view> chunks_seen;
        for (const auto& n : nodes) {
            result.max_hop = std::max(result.max_hop, n.hop);
            const std::string& id = g.ids[n.node];
            SpreadTrace trace;
            trace.hop = n.hop;
            if (n.parent) {
                trace.via = hippocampus::edge_kind_name(n.parent->kind);
                trace.parent_text = g.texts[n.parent->node];
            }
            activated_ids.push_back(id);
            std::string_view sv(id);
            if (sv.starts_with("fact:")) {
                auto fid = parse_fact_id(sv.substr(5));
                if (fid && facts_seen.insert(*fid).second) fact_acts.push_back({*fid, std::move(trace)});
            } else if (sv.starts_with("scope:")) {
                continue;
            } else if (chunks_seen.insert(sv).second) {
                chunk_acts.push_back({id, n.activation, std::move(trace)});
            }
        }
    }

    memory.queue_cooccurrence(activated_ids);

    const store::CausalStore& store = memory.store();
    result.facts = read_facts(store, fact_acts, scope, limit);
    result.edges = read_edges(store, chunk_acts, task_tag, limit);

    if (auto window = parse_time_window(query); window && result.edges.size() >= 2) {
        std::stable_sort(result.edges.begin(), result.edges.end(), [&](const RecalledEdge& a, const RecalledEdge& b) {
            const bool ia = window->contains(a.edge.event_time);
            const bool ib = window->contains(b.edge.event_time);
            if (ia != ib) return ia;
            return a.edge.event_time > b.edge.event_time;
        });
    }

    if (result.facts.empty() && result.edges.empty()) return std::nullopt;
    return result;
}

}  // namespace qv::retrieval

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

// `seed` is the start activation of a node that was a seed (how well it
// matched the query), 0 for one only reached by spreading.
struct ChunkActivation {
    std::string id;
    float activation = 0.0f;
    float seed = 0.0f;
    SpreadTrace trace;
};

struct FactActivation {
    int64_t fact_id = 0;
    float seed = 0.0f;
    SpreadTrace trace;
};

// Seeds first, the better match first; nodes only reached keep activation
// order after them. A node that matched the query directly is never
// outranked by one it merely reaches: several seeds sharing a neighbour sum
// up in it and would otherwise push it above every one of them.
template <typename Activation>
void put_seeds_first(std::vector<Activation>& acts) {
    std::stable_sort(acts.begin(), acts.end(),
                     [](const Activation& a, const Activation& b) { return a.seed > b.seed; });
}

// Rank of an edge by its activated ends (either may be absent): an edge with
// a seed end comes before one without, by its better seed end, then by the
// other end's seed (0 when not a seed), so equal matches go to the edge
// whose both ends matched; then by the stronger |activation| of its ends.
struct EdgeRank {
    float direct = 0.0f;
    float other = 0.0f;
    float reached = 0.0f;

    EdgeRank() = default;
    EdgeRank(const ChunkActivation* from, const ChunkActivation* to) {
        const float sf = from ? from->seed : 0.0f, st = to ? to->seed : 0.0f;
        direct = std::max(sf, st);
        other = std::min(sf, st);
        reached = std::max(from ? std::fabs(from->activation) : 0.0f, to ? std::fabs(to->activation) : 0.0f);
    }
    // Activations and seeds are finite, so this is a strict weak order.
    bool before(const EdgeRank& o) const {
        if (direct != o.direct) return direct > o.direct;
        if (other != o.other) return other > o.other;
        return reached > o.reached;
    }
    bool ties(const EdgeRank& o) const { return !before(o) && !o.before(*this); }
};

using ActivationIndex = std::unordered_map<std::string_view, const ChunkActivation*>;

const ChunkActivation* find_activation(const ActivationIndex& index, std::string_view id) {
    auto it = index.find(id);
    return it == index.end() ? nullptr : it->second;
}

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
    auto g = memory.lock_graph_for_recall();
    if (!g || ids.empty()) return missing;
    for (const auto& id : ids) {
        if (!hippocampus::find_node(*g.graph(), g.delta(), id)) missing.push_back(id);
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
// ordered by EdgeRank over those activations, then confidence descending,
// then id, at most max(2 * limit, 10), every one of them accessed. The whole
// rows of the first are in `rows`; when the copy of the live edges answered
// and every activation was bound (so the caller's ranking is this one), rows
// only it reads stop at `limit` and the ids of the others follow in
// `accessed_only`.
struct FetchedEdges {
    std::vector<store::CausalEdge> rows;
    std::vector<int64_t> accessed_only;
    store::ContentId read_under;  // the content both were read from
};

Result<FetchedEdges> fetch_edges(memory::Memory& memory, const std::vector<ChunkActivation>& acts,
                                 const std::optional<std::string>& task_tag, uint64_t limit) {
    const size_t n = std::min(acts.size(), kMaxBoundActivations);
    ActivationIndex bound;
    bound.reserve(n);
    for (size_t i = 0; i < n; ++i) bound.emplace(acts[i].id, &acts[i]);

    std::vector<std::string_view> chunk_ids;
    chunk_ids.reserve(n);
    for (size_t i = 0; i < n; ++i) chunk_ids.push_back(acts[i].id);

    struct Candidate {
        int64_t id;
        EdgeRank rank;
        double confidence;
        bool joinable;  // known to have both chunk rows (copy only)
    };
    std::vector<Candidate> cands;
    auto pc = memory.store().conn();
    if (!pc.ok()) return pc.error();
    QV_TRY(content, store::read_content_id(**pc));
    auto cached = memory.live_edges().ends_touching(memory.store(), **pc, chunk_ids, task_tag);
    if (cached) {
        cands.reserve(cached->ends.size());
        for (size_t i = 0; i < cached->ends.size(); ++i) {
            const auto& e = cached->ends[i];
            cands.push_back({e.id, EdgeRank(find_activation(bound, e.from_id), find_activation(bound, e.to_id)),
                             e.confidence, cached->joinable[i]});
        }
    } else {
        QV_TRY(ends, store::live_edge_ends_touching(**pc, chunk_ids, task_tag));
        cands.reserve(ends.size());
        for (const auto& e : ends) {
            cands.push_back({e.id, EdgeRank(find_activation(bound, e.from_id), find_activation(bound, e.to_id)),
                             e.confidence, false});
        }
    }
    std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
        if (!a.rank.ties(b.rank)) return a.rank.before(b.rank);
        if (a.confidence != b.confidence) return a.confidence > b.confidence;
        return a.id < b.id;
    });
    const uint64_t row_limit = std::max<uint64_t>(limit > UINT64_MAX / 2 ? UINT64_MAX : 2 * limit, 10);

    FetchedEdges out;
    out.read_under = content;
    std::vector<int64_t> ids;
    if (cached && acts.size() <= kMaxBoundActivations) {
        // The copy knows which candidates have their chunk rows: the fetched
        // ones are the first row_limit of those, and only the first `limit`
        // can be shown.
        for (const auto& c : cands) {
            if (ids.size() >= row_limit) break;
            if (c.joinable) ids.push_back(c.id);
        }
        const size_t shown = static_cast<size_t>(std::min<uint64_t>(ids.size(), limit));
        const std::span<const int64_t> shown_ids(ids.data(), shown);
        auto rows = memory.live_edges().rows_with_texts(memory.store(), **pc, shown_ids);
        if (!rows) {
            QV_TRY(read, store::edges_by_ids(**pc, shown_ids));
            rows = std::move(read);
        }
        // A row gone since the copy was checked (a commit in between) falls
        // back to the whole look-up below.
        if (rows->size() == shown) {
            std::unordered_map<int64_t, store::CausalEdge> by_id;
            for (auto& e : *rows) {
                const int64_t id = e.id;
                by_id.emplace(id, std::move(e));
            }
            for (size_t i = 0; i < shown; ++i) out.rows.push_back(std::move(by_id.at(ids[i])));
            out.accessed_only.assign(ids.begin() + static_cast<std::ptrdiff_t>(shown), ids.end());
            return out;
        }
    }

    // The candidates are not checked for their chunk rows; the whole rows,
    // which join them, are. An edge whose chunk row is missing drops out
    // there, and the next candidates take its place.
    std::vector<store::CausalEdge>& edges = out.rows;
    std::unordered_map<int64_t, store::CausalEdge> by_id;
    size_t next = 0;
    while (edges.size() < row_limit && next < cands.size()) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(cands.size() - next, row_limit - edges.size()));
        ids.clear();
        for (size_t i = next; i < next + take; ++i) ids.push_back(cands[i].id);
        QV_TRY(rows, store::edges_by_ids(**pc, ids));
        by_id.clear();
        for (auto& e : rows) {
            const int64_t id = e.id;
            by_id.emplace(id, std::move(e));
        }
        for (int64_t id : ids) {
            if (auto it = by_id.find(id); it != by_id.end()) edges.push_back(std::move(it->second));
        }
        next += take;
    }
    return out;
}

std::vector<RecalledEdge> read_edges(memory::Memory& memory, const std::vector<ChunkActivation>& acts,
                                     const std::optional<std::string>& task_tag, uint64_t limit) {
    std::vector<RecalledEdge> out;
    if (acts.empty()) return out;
    auto fetched = fetch_edges(memory, acts, task_tag, limit);
    if (!fetched.ok()) return out;
    std::vector<store::CausalEdge> edges = std::move(fetched->rows);
    store::queue_access_bumps(memory.store(), fetched->read_under, edges);
    memory.store().queue_access(fetched->read_under, fetched->accessed_only);

    ActivationIndex by_id;
    by_id.reserve(acts.size());
    for (const auto& a : acts) by_id.emplace(a.id, &a);

    struct Scored {
        EdgeRank rank;
        const SpreadTrace* trace;
        size_t index;
    };
    std::vector<Scored> scored;
    scored.reserve(edges.size());
    for (size_t i = 0; i < edges.size(); ++i) {
        const ChunkActivation* f = find_activation(by_id, edges[i].from_id);
        const ChunkActivation* t = find_activation(by_id, edges[i].to_id);
        // The trace is the stronger end's; equal magnitudes take the decision's.
        const ChunkActivation* pick =
            f && t ? (std::fabs(t->activation) > std::fabs(f->activation) ? t : f) : (f ? f : t);
        if (!pick) continue;  // cannot happen: every fetched edge has an activated end
        scored.push_back({EdgeRank(f, t), &pick->trace, i});
    }
    // Ties keep the database order: confidence descending, then id.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.rank.before(b.rank); });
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
    result.seeds = gather_recall_seeds(memory.store(), query, task_tag, scope, scans,
                                       [&](sqlite::Connection& conn, const std::vector<std::string_view>& tokens) {
                                           return memory.live_edges().postings(memory.store(), conn, tokens);
                                       });
    std::vector<std::string> ids;
    ids.reserve(result.seeds.size());
    for (const auto& s : result.seeds) ids.push_back(s.id);

    cover_seeds(memory, ids);

    std::vector<ChunkActivation> chunk_acts;
    std::vector<FactActivation> fact_acts;
    std::vector<std::string> activated_ids;
    std::optional<store::ContentId> graph_content;
    {
        auto guard = memory.lock_graph_for_recall();
        if (!guard || guard->node_count == 0) return std::nullopt;
        graph_content = guard.content();
        const sqlite::NoSqlScope no_sql;
        const hippocampus::HippocampusGraph& g = *guard.graph();
        const hippocampus::LinkDelta* delta = guard.delta();

        // Nodes holding the whole query match it fully; the candidates carry
        // their stage's match strength.
        std::vector<uint32_t> seed_nodes = hippocampus::find_seed_nodes_lowered(g, delta, query.lowered(), task_tag);
        std::vector<float> strengths(seed_nodes.size(), 1.0f);
        std::unordered_set<uint32_t> taken(seed_nodes.begin(), seed_nodes.end());
        for (const auto& seed : result.seeds) {
            const auto node = hippocampus::find_node(g, delta, seed.id);
            // Retired nodes are never seeds, however they were found.
            if (!node || hippocampus::node_retired(g, delta, *node)) continue;
            if (taken.insert(*node).second) {
                seed_nodes.push_back(*node);
                strengths.push_back(seed.strength);
            }
        }
        if (seed_nodes.empty()) return std::nullopt;
        std::unordered_map<uint32_t, float> seed_start;
        seed_start.reserve(seed_nodes.size());
        for (size_t k = 0; k < seed_nodes.size(); ++k) {
            seed_start.emplace(seed_nodes[k], hippocampus::seed_activation(
                                                  hippocampus::node_q_value(g, delta, seed_nodes[k]), strengths[k]));
        }
        hippocampus::ActivationTrace writes;
        auto nodes = hippocampus::spread_activation_traced(g, delta, seed_nodes, strengths, false, true, writes);
        guard.record(std::move(writes));
        if (nodes.empty()) return std::nullopt;

        result.activated_nodes = nodes.size();
        activated_ids.reserve(nodes.size());
        std::unordered_set<int64_t> facts_seen;
        std::unordered_set<std::string_view> chunks_seen;
        for (const auto& n : nodes) {
            result.max_hop = std::max(result.max_hop, n.hop);
            const std::string& id = hippocampus::node_id(g, delta, n.node);
            SpreadTrace trace;
            trace.hop = n.hop;
            if (n.parent) {
                trace.via = hippocampus::edge_kind_name(n.parent->kind);
                trace.parent_text = hippocampus::node_text(g, delta, n.parent->node);
            }
            activated_ids.push_back(id);
            auto started = seed_start.find(n.node);
            const float seed = started == seed_start.end() ? 0.0f : started->second;
            std::string_view sv(id);
            if (sv.starts_with("fact:")) {
                auto fid = parse_fact_id(sv.substr(5));
                if (fid && facts_seen.insert(*fid).second) fact_acts.push_back({*fid, seed, std::move(trace)});
            } else if (sv.starts_with("scope:")) {
                continue;
            } else if (chunks_seen.insert(sv).second) {
                chunk_acts.push_back({id, n.activation, seed, std::move(trace)});
            }
        }
    }
    put_seeds_first(fact_acts);
    put_seeds_first(chunk_acts);

    if (graph_content) memory.queue_cooccurrence(activated_ids, *graph_content);

    const store::CausalStore& store = memory.store();
    result.facts = read_facts(store, fact_acts, scope, limit);
    result.edges = read_edges(memory, chunk_acts, task_tag, limit);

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

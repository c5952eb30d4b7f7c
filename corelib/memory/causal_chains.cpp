#include "corelib/memory/causal_chains.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "corelib/retrieval/semantic_edges.h"
#include "corelib/util/json.h"
#include "corelib/util/sql_text.h"

namespace qv::memory::ops {
namespace {

// The forward walk. {0} is the seed clause, {1} and {2} the placeholders of
// the confidence floor and of the depth bound. `visited` holds the edge ids
// of the path between commas, so a path never takes an edge twice.
constexpr std::string_view kEffectChains = R"SQL(
            WITH RECURSIVE chain(node_id, path_json, depth, chain_confidence, visited) AS (
                SELECT ce.to_id,
                       json_array(json_object(
                           'hop', 1,
                           'edge_id', ce.id,
                           'from_id', ce.from_id,
                           'to_id', ce.to_id,
                           'rel', ce.relation,
                           'conf', ce.confidence,
                           'pol', ce.outcome_polarity
                       )),
                       1,
                       ce.confidence,
                       ',' || ce.id || ','
                FROM causal_edges ce
                {0}
                  AND ce.confidence >= {1}
                  AND ce.valid_to IS NULL
                  -- Associations whose confounding is not ruled out never
                  -- surface as a predicted effect of an intervention.
                  AND ce.relation NOT IN ('co_occurrence', 'co-occurrence', 'no_effect')

                UNION ALL

                SELECT ce2.to_id,
                       json_insert(ch.path_json, '$[#]', json_object(
                           'hop', ch.depth + 1,
                           'edge_id', ce2.id,
                           'from_id', ce2.from_id,
                           'to_id', ce2.to_id,
                           'rel', ce2.relation,
                           'conf', ce2.confidence,
                           'pol', ce2.outcome_polarity
                       )),
                       ch.depth + 1,
                       ch.chain_confidence * ce2.confidence,
                       ch.visited || ce2.id || ','
                FROM causal_edges ce2
                JOIN chain ch ON ce2.from_id = ch.node_id
                WHERE ch.depth < {2}
                  AND ce2.confidence >= {1}
                  AND ch.chain_confidence * ce2.confidence >= {1}
                  AND ce2.valid_to IS NULL
                  AND ce2.relation NOT IN ('co_occurrence', 'co-occurrence', 'no_effect')
                  AND instr(ch.visited, ',' || ce2.id || ',') = 0
            )
            SELECT path_json FROM chain
            WHERE depth >= 1
            ORDER BY depth DESC, chain_confidence DESC
            LIMIT 50
            )SQL";

constexpr std::string_view kSeedByDecisionIds = "WHERE ce.from_id IN ({})";

}  // namespace

Result<std::pair<std::string, std::string>> fetch_edge_texts(sqlite::Connection& conn, std::string_view from_id,
                                                             std::string_view to_id) {
    return edge_chunk_texts(conn, from_id, to_id);
}

Result<std::vector<store::ScoredEdge>> search_edges_by_vector(const store::CausalStore& store,
                                                              std::span<const float> query, uint64_t limit) {
    // With no query text there are no entity words, so the score is the
    // plain cosine.
    return retrieval::search_edges_semantic(store, query, std::string_view(), std::nullopt, limit);
}

Result<std::vector<Chain>> effect_chains_from(const store::CausalStore& store,
                                              const std::vector<std::string>& decision_ids, uint64_t max_depth) {
    if (decision_ids.empty()) return std::vector<Chain>{};
    const std::string seed_clause =
        fmt::format(fmt::runtime(kSeedByDecisionIds), sql::numbered_placeholders(1, decision_ids.size()));
    return query_effect_chains(store, seed_clause, decision_ids, max_depth);
}

Result<std::vector<Chain>> query_effect_chains(const store::CausalStore& store, std::string_view seed_clause,
                                               const std::vector<std::string>& seed_values, uint64_t max_depth) {
    const uint64_t depth = std::clamp(max_depth, kMinEffectDepth, kMaxEffectDepth);
    const size_t n = seed_values.size();
    const std::string sql =
        fmt::format(fmt::runtime(kEffectChains), seed_clause, fmt::format("?{}", n + 1), fmt::format("?{}", n + 2));
    QV_TRY(pc, store.conn());
    auto& conn = pc.conn();
    QV_TRY(stmt, conn.prepare(sql));
    for (size_t i = 0; i < n; ++i) QV_CHECK(stmt.bind(static_cast<int>(i + 1), seed_values[i]));
    QV_CHECK(stmt.bind(static_cast<int>(n + 1), kEffectMinConfidence));
    QV_CHECK(stmt.bind(static_cast<int>(n + 2), depth));
    return collect_chain_paths(store, conn, stmt);
}

}  // namespace qv::memory::ops

/*
 * Answers causal queries by handing each to a retrieval or store routine: the vector search goes
 * out with no text or task filter, while both forward walks bound their depth and then run a path
 * query on the connection walk_chains supplies.
 */
#include "corelib/memory/causal_chains.h"

#include <algorithm>
#include <optional>

#include "corelib/retrieval/semantic_edges.h"
#include "corelib/store/chain_walks.h"

namespace qv::memory::ops {

Result<std::vector<store::ScoredEdge>> search_edges_by_vector(const store::CausalStore& store,
                                                              std::span<const float> query, uint64_t limit) {
    // With no query text there are no entity words, so the score is the
    // plain cosine.
    return retrieval::search_edges_semantic(store, query, std::string_view(), std::nullopt, limit);
}

Result<std::vector<Chain>> effect_chains_from(const store::CausalStore& store,
                                              const std::vector<std::string>& decision_ids, uint64_t max_depth) {
    if (decision_ids.empty()) return std::vector<Chain>{};
    // A request of 0 walks one hop and 25 walks ten.
    const uint64_t depth = std::clamp(max_depth, kMinEffectDepth, kMaxEffectDepth);
    return walk_chains(store, [&](sqlite::Connection& conn) {
        // Two hops of 0.5 each pass the 0.3 floor, but their product 0.25 does not, so that chain
        // stops at its first hop.
        return store::effect_chain_paths_from_decisions(conn, decision_ids, kEffectMinConfidence, depth);
    });
}

Result<std::vector<Chain>> effect_chains_from_text(const store::CausalStore& store, std::string_view decision_pattern,
                                                   uint64_t max_depth) {
    const uint64_t depth = std::clamp(max_depth, kMinEffectDepth, kMaxEffectDepth);
    return walk_chains(store, [&](sqlite::Connection& conn) {
        // The pattern goes on unchanged: without "%" it has to match the whole decision text.
        return store::effect_chain_paths_from_text(conn, decision_pattern, kEffectMinConfidence, depth);
    });
}

}  // namespace qv::memory::ops

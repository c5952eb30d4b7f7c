/*
 * Tokenizes the decision texts of one edge read into a flat array with offsets, and keeps the
 * result until a different read is asked for.
 */
#include "corelib/pattern_mining/decision_tokens.h"

#include <utility>

namespace qv::patterns {

DecisionTokens::DecisionTokens(std::shared_ptr<const std::vector<store::CausalEdge>> edges) : edges_(std::move(edges)) {
    start_.reserve(edges_->size() + 1);
    for (const auto& e : *edges_) {
        numbering_.append(e.from_text, ids_);
        start_.push_back(static_cast<uint32_t>(ids_.size()));
    }
}

TokenLists DecisionTokens::lists() const { return {numbering_.texts(), start_, ids_}; }

Result<std::shared_ptr<const DecisionTokens>> DecisionTokenCache::of(store::LiveEdgeSnapshot& live) {
    QV_TRY(edges, live.edges());
    return of(std::move(edges));
}

std::shared_ptr<const DecisionTokens> DecisionTokenCache::of(
    std::shared_ptr<const std::vector<store::CausalEdge>> edges) {
    // Compares pointers, not contents; held_ keeps its read alive, so a new read cannot reuse that
    // address.
    if (!held_ || held_->edges() != edges) held_ = std::make_shared<const DecisionTokens>(std::move(edges));
    return held_;
}

}  // namespace qv::patterns

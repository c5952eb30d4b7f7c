// The decision texts of one read of the live edges, tokenized once: replay
// scoring looks for contradictions and pattern mining for patterns among
// the same texts, and both take their tokens from here. Held in memory for
// one consolidation cycle, against the read it was made from.
// Namespace qv::patterns, as the mining that reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "corelib/store/edges.h"
#include "corelib/store/live_edge_snapshot.h"
#include "corelib/tokens/token_index.h"
#include "corelib/tokens/token_numbering.h"
#include "corelib/util/result.h"

namespace qv::patterns {

class DecisionTokens {
public:
    // Tokenizes from_text of every edge, as tokenize(text, false) gives it.
    explicit DecisionTokens(std::shared_ptr<const std::vector<store::CausalEdge>> edges);

    // The read the tokens were made from.
    const std::shared_ptr<const std::vector<store::CausalEdge>>& edges() const { return edges_; }
    // Token numbers of edge i's decision text, in text order, repetitions kept.
    std::span<const uint32_t> tokens(size_t i) const { return {ids_.data() + start_[i], start_[i + 1] - start_[i]}; }
    // The numbering of every token above; a copy can number more texts
    // alike.
    const TokenNumbering& numbering() const { return numbering_; }
    // Every edge's tokens as lists for a TokenIndex.
    TokenLists lists() const;

private:
    std::shared_ptr<const std::vector<store::CausalEdge>> edges_;
    TokenNumbering numbering_;
    std::vector<uint32_t> start_{0};
    std::vector<uint32_t> ids_;
};

// The decision tokens of the read a snapshot hands out, made once for as
// long as it hands out that same read.
class DecisionTokenCache {
public:
    // The tokens of live.edges(): the held ones when they were made from
    // that very read, else made anew. Error: the read's.
    Result<std::shared_ptr<const DecisionTokens>> of(store::LiveEdgeSnapshot& live);
    // The same for a read the caller holds.
    std::shared_ptr<const DecisionTokens> of(std::shared_ptr<const std::vector<store::CausalEdge>> edges);

private:
    std::shared_ptr<const DecisionTokens> held_;
};

}  // namespace qv::patterns

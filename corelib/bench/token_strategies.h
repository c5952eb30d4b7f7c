// The three context strategies the token-cost benchmark compares for one
// query over a store, rendered as the texts an agent would be handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/store/store.h"

// Namespace bench: the benchmark commands' name, kept where their
// measurements moved.
namespace qv::cli::bench {

struct StrategyTexts {
    // The top keyword hits at full detail.
    std::string raw;
    size_t raw_entries = 0;
    // Keyword and substring hits fused by rank, at full detail.
    std::string rrf;
    size_t rrf_entries = 0;
    // The newest decisions' directory, the fused hits' overview, then the
    // first fused hits at full detail.
    std::string layered;
    uint64_t layered_entries = 0;
};

// The three texts of `query` with at most `topk` hits each. A failed search
// counts as no hits; the keyword search queues its access marks like any
// recall.
StrategyTexts strategy_texts(const store::CausalStore& store, std::string_view query, uint64_t topk);

}  // namespace qv::cli::bench

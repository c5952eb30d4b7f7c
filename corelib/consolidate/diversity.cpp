/*
 * Pools the tokens of the newest chunk texts into one count per distinct token and turns the
 * counts into a normalized entropy, so a few repeated words score low and an even spread scores
 * high.
 */
#include "corelib/consolidate/diversity.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "corelib/store/consolidation.h"
#include "corelib/tokens/tokenizer.h"

namespace qv::consolidate::stages {

Result<double> recent_diversity(const store::CausalStore& store) {
    QV_TRY(texts, store::newest_chunk_texts(store, kRecentChunks));
    std::unordered_map<std::string, uint64_t> counts;
    uint64_t total = 0;
    for (const auto& text : texts) {
        for (auto& token : patterns::tokenizer::tokenize(text, false)) {
            ++counts[std::move(token)];
            ++total;
        }
    }
    // A single distinct token would make the divisor below ln 1 = 0.
    if (total == 0 || counts.size() <= 1) return 0.0;
    // Summed in a fixed order, so equal stores give equal bits.
    std::vector<uint64_t> sorted;
    sorted.reserve(counts.size());
    for (const auto& [token, n] : counts) sorted.push_back(n);
    std::sort(sorted.begin(), sorted.end());
    double entropy = 0.0;
    for (uint64_t n : sorted) {
        const double p = static_cast<double>(n) / static_cast<double>(total);
        entropy -= p * std::log(p);
    }
    // Counts of 2 and 2 give ln 2 / ln 2 = 1; counts of 3 and 1 give about 0.562 / 0.693 = 0.81.
    return entropy / std::log(static_cast<double>(counts.size()));
}

}  // namespace qv::consolidate::stages

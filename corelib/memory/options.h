// Weighing one option of a counterfactual: the recorded edges that match it,
// the tally of their outcome polarities, and the pooled verdict over the
// tallies of two options. Values only; nothing here fails or writes (the
// searches queue the edges they return for access counting).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/store/edges.h"
#include "corelib/store/store.h"

namespace qv::memory::ops {

// Similarity an edge needs to match an option semantically.
inline constexpr double kOptionSimilarity = 0.5;
// Examples a tally keeps at most.
inline constexpr size_t kTallyExamples = 3;

// Edges matching one option, best first; mode "semantic" or "bm25" (also
// when the keyword search failed or found nothing).
struct OptionHits {
    std::vector<store::CausalEdge> hits;
    std::string_view mode;
};

// Outcome polarities of an option's edges and up to three example lines.
struct PolarityTally {
    uint64_t positive = 0;
    uint64_t negative = 0;
    uint64_t mixed = 0;
    uint64_t neutral = 0;
    std::vector<std::string> examples;

    uint64_t total() const { return positive + negative + mixed + neutral; }
    // positive - negative - 0.5 * mixed; neutral outcomes do not count.
    double net() const;
};

// Semantic search (2 x limit candidates; similarity >= 0.5, of `task_tag`
// exactly when given, first `limit`); when nothing remains (or there is no
// embeddings endpoint, or a step fails) the keyword search with the tag and
// `limit`. The two never mix. Never fails.
OptionHits search_option(const store::CausalStore& store, std::string_view query,
                         const std::optional<std::string>& task_tag, uint64_t limit);

// Counts each hit by its stored polarity (other stored texts are neutral; a
// NULL reads the outcome's signal words, never mixed) and words the first
// three as "\"{outcome, 60 chars}\" (conf {:.0}%, {class})".
PolarityTally tally_polarity(const std::vector<store::CausalEdge>& hits);

// The pooled verdict of option A's and option B's tallies: no evidence for
// either, for one, "recorded evidence favors A|B (net … vs …)" (the
// winner's net first) or "insufficient evidence to distinguish (both net …)".
std::string pooled_verdict(const PolarityTally& a, const PolarityTally& b);

}  // namespace qv::memory::ops

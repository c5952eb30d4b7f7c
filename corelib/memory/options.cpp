/*
 * Gathers recorded edges that match an option, sorts their outcomes into polarity classes and
 * words a verdict between two options. The hits from search_option go to tally_polarity, and two
 * of its tallies go to pooled_verdict, which compares their net values. The steps share no state;
 * the caller carries each result to the next. A failed embedding or search is not reported as an
 * error: it leads to the keyword search or to no hits, and an empty tally then reads as
 * insufficient evidence.
 */
#include "corelib/memory/options.h"

#include <fmt/format.h>

#include <cmath>

#include "corelib/embed/embed.h"
#include "corelib/memory/causal_chains.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/unified_recall.h"
#include "corelib/store/decisions.h"
#include "corelib/util/numbers.h"

namespace qv::memory::ops {
namespace {

// OptionHits::mode is a view of one of these literals, which live as long as the program, so it
// needs no owner.
constexpr std::string_view kModeSemantic = "semantic";
constexpr std::string_view kModeBm25 = "bm25";
constexpr size_t kExampleChars = 60;

constexpr std::string_view kExample = "\"{}\" (conf {}%, {})";
constexpr std::string_view kNoEvidenceEither =
    "📭 insufficient evidence: no recorded episodes for either option — record outcomes with record_decision to "
    "build it.";
constexpr std::string_view kNoEvidenceA = "insufficient evidence: no recorded episodes matching option A.";
constexpr std::string_view kNoEvidenceB = "insufficient evidence: no recorded episodes matching option B.";
constexpr std::string_view kFavors = "recorded evidence {} (net {} vs {})";
constexpr std::string_view kUndecided = "insufficient evidence to distinguish (both net {})";

enum class PolarityClass { Positive, Negative, Mixed, Neutral };

PolarityClass classify(const store::CausalEdge& e) {
    // A stored label decides alone, and by exact match: "Positive" with a capital counts as
    // neutral. The outcome text is read only when no label is stored.
    if (e.outcome_polarity) {
        const auto& p = *e.outcome_polarity;
        if (p == "positive") return PolarityClass::Positive;
        if (p == "negative") return PolarityClass::Negative;
        if (p == "mixed") return PolarityClass::Mixed;
        return PolarityClass::Neutral;
    }
    switch (store::outcome_polarity(e.to_text)) {
        case store::OutcomeSignal::Positive: return PolarityClass::Positive;
        case store::OutcomeSignal::Negative: return PolarityClass::Negative;
        case store::OutcomeSignal::None: break;
    }
    return PolarityClass::Neutral;
}

std::string_view class_name(PolarityClass c) {
    switch (c) {
        case PolarityClass::Positive: return "positive";
        case PolarityClass::Negative: return "negative";
        case PolarityClass::Mixed: return "mixed";
        case PolarityClass::Neutral: break;
    }
    return "neutral";
}

// Signed, one decimal: "+1.5", "-0.5", "+0.0".
std::string signed1(double v) {
    std::string s = num::fixed(v, 1);
    // The sign is judged from the rounded text rather than from `v`, so it agrees with the digits
    // printed.
    if (!s.empty() && s[0] != '-' && s != "NaN") s.insert(s.begin(), '+');
    return s;
}

}  // namespace

double PolarityTally::net() const {
    // Each count is converted before subtracting, as unsigned 1 - 2 would wrap. Three positive,
    // one negative and one mixed give 3 - 1 - 0.5 = 1.5.
    return static_cast<double>(positive) - static_cast<double>(negative) - 0.5 * static_cast<double>(mixed);
}

OptionHits search_option(const store::CausalStore& store, std::string_view query,
                         const std::optional<std::string>& task_tag, uint64_t limit) {
    auto vector = block_on([&] { return embed::embed_query(query); });
    if (vector.ok() && vector->has_value()) {
        // Twice the limit is asked for because the filters below drop candidates: a limit of 5
        // fetches 10. Limits too large to double saturate at UINT64_MAX.
        const uint64_t wanted = limit > UINT64_MAX / 2 ? UINT64_MAX : 2 * limit;
        auto candidates = search_edges_by_vector(store, **vector, wanted);
        if (candidates.ok()) {
            OptionHits out{{}, kModeSemantic};
            for (auto& c : *candidates) {
                if (out.hits.size() >= limit) break;
                // NaN needs its own test, since NaN < 0.5 is false and would let the edge through.
                if (std::isnan(c.score) || c.score < kOptionSimilarity) continue;
                if (task_tag && c.edge.task_tag != task_tag) continue;
                out.hits.push_back(std::move(c.edge));
            }
            // If the filters leave nothing, control falls through to the keyword search, just as
            // when the embedding or the vector search fails.
            if (!out.hits.empty()) return out;
        }
    }
    auto hits = search_causal_bm25_tracked(store, task_tag, query, limit);
    if (!hits.ok()) return OptionHits{{}, kModeBm25};
    return OptionHits{std::move(*hits), kModeBm25};
}

PolarityTally tally_polarity(const std::vector<store::CausalEdge>& hits) {
    PolarityTally t;
    for (const auto& e : hits) {
        const PolarityClass c = classify(e);
        switch (c) {
            case PolarityClass::Positive: ++t.positive; break;
            case PolarityClass::Negative: ++t.negative; break;
            case PolarityClass::Mixed: ++t.mixed; break;
            case PolarityClass::Neutral: ++t.neutral; break;
        }
        // Only the examples stop at the cap; the counts above go on over all hits.
        if (t.examples.size() < kTallyExamples) {
            t.examples.push_back(fmt::format(kExample, truncate_chars(e.to_text, kExampleChars),
                                             num::percent(e.confidence), class_name(c)));
        }
    }
    return t;
}

std::string pooled_verdict(const PolarityTally& a, const PolarityTally& b) {
    // Must come before the single checks, or two empty tallies would be reported as lacking
    // evidence for A alone.
    if (a.total() == 0 && b.total() == 0) return std::string(kNoEvidenceEither);
    if (a.total() == 0) return std::string(kNoEvidenceA);
    if (b.total() == 0) return std::string(kNoEvidenceB);
    const double na = a.net();
    const double nb = b.net();
    // Nets are multiples of 0.5, which doubles hold exactly at ordinary counts, so plain
    // comparison is enough. Nets 1.5 and 1.0 give "recorded evidence favors A (net +1.5 vs +1.0)".
    if (na > nb) return fmt::format(kFavors, "favors A", signed1(na), signed1(nb));
    if (nb > na) return fmt::format(kFavors, "favors B", signed1(nb), signed1(na));
    // Also reached when both options have only neutral outcomes: their totals are above zero but
    // both nets are 0.
    return fmt::format(kUndecided, signed1(na));
}

}  // namespace qv::memory::ops

// reconstruct_lesson: the few edges matching a topic widened to their Markov
// blanket (every live edge sharing a decision or an outcome with them),
// listed one per line and, with a model, narrated as a lesson; optionally
// narrated again several times to measure how well the narratives agree.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "corelib/embed/embed.h"
#include "corelib/llm/judges.h"
#include "corelib/llm/settings.h"
#include "corelib/memory/causal_chains.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/unified_recall.h"
#include "corelib/retrieval/similarity.h"
#include "corelib/store/edges.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::memory::ops {
namespace {

// Used when the caller gives no max_edges; it caps the whole listing, seeds included.
constexpr uint64_t kDefaultMaxEdges = 20;
constexpr uint64_t kSeedLimit = 3;
// Inclusive: a vector hit scoring exactly 0.5 is still a seed.
constexpr double kSeedSimilarity = 0.5;
constexpr size_t kLineBudget = 120;
// Characters kEdgeLine adds around the head and the two texts: 4 for the bar, its spaces and the
// opening quote, 5 for the arrow with its spaces and quotes, 1 for the closing quote. Change it
// together with that format.
constexpr size_t kLineFrame = 10;
constexpr size_t kMinBudget = 3;
constexpr size_t kFallbackBudget = 2;
// The lesson shown to the caller is asked for at 0, while calibration samples use 0.7 so that they
// have room to differ from one another.
constexpr float kNarrativeTemperature = 0.0f;
constexpr float kCalibrationTemperature = 0.7f;
// Calibration narratives one call asks for at most: each is a model request.
constexpr uint64_t kMaxCalibrationSamples = 10;
constexpr double kLowAgreement = 0.5;

constexpr std::string_view kLabelSemantic = "[semantic]";
constexpr std::string_view kLabelBm25 = "[bm25]";

constexpr std::string_view kNoContext = "{} 📭 No recorded causal context found for \"{}\".";
constexpr std::string_view kSubgraphFailed = "❌ Subgraph query failed: {}";
constexpr std::string_view kHead = "{} Causal subgraph for \"{}\" ({} edge(s), max {}):\n";
constexpr std::string_view kEdgeHead = "#{} {} conf={} pol={}";
constexpr std::string_view kEdgeLine = "{} | \"{}\" → \"{}\"";
constexpr std::string_view kConfigure = "\n(configure QUORVEL_LLM_* for narrative reconstruction)\n";
constexpr std::string_view kNarrativeFailed = "\n(narrative reconstruction failed — subgraph above is complete)\n";
constexpr std::string_view kLesson = "\nReconstructed lesson:\n{}\n";
constexpr std::string_view kAgreement = "\nreconstruction agreement ({} samples): {}%\n";
constexpr std::string_view kLowAgreementLine =
    "⚠️ low reconstruction agreement — underlying memories may be unreliable\n";

// Tries vector search first and falls back to keyword search when the embedding fails, is absent,
// or gives no hit of at least 0.5. `label` is an out parameter naming the route that was used; it
// views a constant with static storage, so it stays valid after the return. An empty result covers
// both no match and a failed keyword search.
std::vector<store::CausalEdge> seed_edges(const store::CausalStore& store, const std::string& query,
                                          std::string_view& label) {
    label = kLabelBm25;
    auto vector = block_on([&] { return embed::embed_query(query); });
    if (vector.ok() && vector->has_value()) {
        auto hits = search_edges_by_vector(store, **vector, kSeedLimit);
        if (hits.ok()) {
            std::vector<store::CausalEdge> seeds;
            for (auto& h : *hits) {
                if (!std::isnan(h.score) && h.score >= kSeedSimilarity) seeds.push_back(std::move(h.edge));
            }
            if (!seeds.empty()) {
                label = kLabelSemantic;
                return seeds;
            }
        }
    }
    auto hits = search_causal_bm25_tracked(store, std::nullopt, query, kSeedLimit);
    return hits.ok() ? std::move(*hits) : std::vector<store::CausalEdge>{};
}

// The read-back seeds followed by their live neighbours, cut to `max_edges`.
Result<std::vector<store::CausalEdge>> markov_blanket(const store::CausalStore& store,
                                                      const std::vector<store::CausalEdge>& seeds, uint64_t max_edges) {
    QV_TRY(pc, store.conn());
    std::vector<int64_t> seed_ids;
    for (const auto& s : seeds) seed_ids.push_back(s.id);
    QV_TRY(subgraph, store::edges_by_ids(*pc, seed_ids));
    if (!subgraph.empty()) {
        // Both ends of each seed go into one list, so an edge sharing either its decision or its
        // outcome with a seed can match. Sorting comes first because std::unique drops only
        // adjacent repeats.
        std::vector<std::string> endpoints;
        std::vector<int64_t> subgraph_ids;
        for (const auto& e : subgraph) {
            endpoints.push_back(e.from_id);
            endpoints.push_back(e.to_id);
            subgraph_ids.push_back(e.id);
        }
        std::sort(endpoints.begin(), endpoints.end());
        endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());
        // The seeds touch these endpoints too, and the append below has no duplicate check of its
        // own, so their ids are handed to the query.
        QV_TRY(neighbours, store::live_edges_touching(*pc, endpoints, subgraph_ids, store::Touching::kAnyByConfidence));
        for (auto& n : neighbours) subgraph.push_back(std::move(n));
    }
    // Cuts from the tail, so neighbours go before seeds. With 3 seeds and 30 neighbours, a limit
    // of 20 keeps 3 and 17; a limit of 2 cuts into the seeds as well.
    if (subgraph.size() > max_edges) subgraph.resize(static_cast<size_t>(max_edges));
    return subgraph;
}

// Fits one edge into about 120 characters by sharing what the head leaves between decision and
// outcome. A head of 33 characters gives used = 43 and budget = 77, so 38 for the decision and 39
// for the outcome.
std::string edge_line(const store::CausalEdge& e) {
    const std::string head =
        fmt::format(kEdgeHead, e.id, e.relation, num::fixed(e.confidence, 2), e.outcome_polarity.value_or("?"));
    const size_t used = text::char_count(head) + kLineFrame;
    // The sum is compared before subtracting because these are unsigned: a head longer than the
    // line would otherwise wrap kLineBudget - used to a huge budget. A head that leaves fewer than
    // 3 characters gets the fallback of 2, one for each text.
    const size_t budget = used + kMinBudget > kLineBudget ? kFallbackBudget : kLineBudget - used;
    const size_t decision_budget = budget / 2;
    return fmt::format(kEdgeLine, head, truncate_chars(e.from_text, decision_budget),
                       truncate_chars(e.to_text, budget - decision_budget));
}

// Mean pairwise Jaccard index of the samples' token sets, in doubles
// throughout: a 32-bit ratio can land on the other side of a rounding half
// (1 of 40 tokens shown as 3% instead of 2%).
double agreement(const std::vector<std::string>& samples) {
    // Kept alive in its own vector until the sums are done, so the sets may refer to these tokens
    // without outliving them.
    std::vector<std::vector<std::string>> tokens;
    for (const auto& s : samples) tokens.push_back(patterns::tokenizer::tokenize(s, false));
    std::vector<retrieval::TokenSet> sets;
    for (const auto& t : tokens) sets.push_back(retrieval::token_set(t));
    double sum = 0.0;
    uint64_t pairs = 0;
    for (size_t i = 0; i < sets.size(); ++i) {
        for (size_t j = i + 1; j < sets.size(); ++j) {
            const size_t all = retrieval::union_count(sets[i], sets[j]);
            // Inclusion and exclusion: two sets of 3 tokens with a union of 4 share 3 + 3 - 4 = 2,
            // which adds 2/4 = 0.5. Two empty sets count as full agreement, which also avoids
            // dividing by zero.
            const size_t shared = sets[i].size() + sets[j].size() - all;
            sum += all == 0 ? 1.0 : static_cast<double>(shared) / static_cast<double>(all);
            ++pairs;
        }
    }
    return pairs ? sum / static_cast<double>(pairs) : 1.0;
}

// Builds the reply in stages, and each later stage can only add to it: once the subgraph is
// listed, a missing model or a failed narrative still returns that listing with a note.
std::string reconstruct_lesson_with(const MemoryPtr& m, const std::string& query, uint64_t max_edges,
                                    uint64_t calibrate, const std::optional<llm::LlmSettings>& llm) {
    const auto& store = m->store();
    std::string_view label;
    const auto seeds = seed_edges(store, query, label);
    if (seeds.empty()) return fmt::format(kNoContext, label, query);

    auto subgraph = markov_blanket(store, seeds, max_edges);
    if (!subgraph.ok()) return fmt::format(kSubgraphFailed, subgraph.error().message);

    std::vector<std::string> lines;
    for (const auto& e : *subgraph) lines.push_back(edge_line(e));
    std::string out = fmt::format(kHead, label, query, lines.size(), max_edges);
    // The same lines as the listing, but joined without a trailing newline or the heading; this is
    // the evidence given to the model for the narrative and for each sample.
    std::string edge_text;
    for (const auto& l : lines) {
        out += l;
        out += "\n";
        if (!edge_text.empty()) edge_text += "\n";
        edge_text += l;
    }

    if (!llm) return out + std::string(kConfigure);
    auto narrative =
        block_on([&] { return llm::reconstruct_lesson_narrative(*llm, query, edge_text, kNarrativeTemperature); });
    if (!narrative.ok()) return out + std::string(kNarrativeFailed);
    out += fmt::format(kLesson, text::trim(*narrative));

    // Agreement is measured between pairs, so one sample would prove nothing. The narrative above
    // is not counted as a sample.
    if (calibrate < 2) return out;
    // A request for 25 samples runs 10, which with the narrative makes 11 model calls, one after
    // another.
    const uint64_t runs = std::min(calibrate, kMaxCalibrationSamples);
    std::vector<std::string> samples;
    for (uint64_t i = 0; i < runs; ++i) {
        auto sample = block_on(
            [&] { return llm::reconstruct_lesson_narrative(*llm, query, edge_text, kCalibrationTemperature); });
        if (sample.ok()) samples.push_back(std::move(*sample));
    }
    // Failed samples are dropped, so fewer than two may remain even when more were asked for; the
    // reply then ends with the lesson and no agreement line.
    if (samples.size() < 2) return out;
    const double score = agreement(samples);
    out += fmt::format(kAgreement, samples.size(), num::percent(score));
    // Compares the unrounded score, and exactly 0.5 does not bring the warning.
    if (score < kLowAgreement) out += kLowAgreementLine;
    return out;
}

}  // namespace

// Fills in the defaults: 20 edges and no calibration. Model settings are loaded on each call.
std::string reconstruct_lesson(const MemoryPtr& m, const ReconstructLessonParams& args) {
    return reconstruct_lesson_with(m, args.query, args.max_edges.value_or(kDefaultMaxEdges), args.calibrate.value_or(0),
                                   llm::LlmSettings::load());
}

}  // namespace qv::memory::ops

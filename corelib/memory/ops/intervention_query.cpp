// intervention_query: past episodes whose decision resembles an action
// (semantic, else keyword, else a text match), walked forward into effect
// chains, each with a verdict, then the terminal outcomes pooled and within
// one task tag with a warning when the two disagree.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "corelib/embed/embed.h"
#include "corelib/memory/causal_chains.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/decisions.h"
#include "corelib/store/edge_search.h"
#include "corelib/store/edges.h"
#include "corelib/util/numbers.h"

namespace qv::memory::ops {
namespace {

constexpr uint64_t kDefaultMaxDepth = 3;
constexpr uint64_t kDefaultLimit = 5;
// This cut is absolute for semantic scores, whereas the keyword cut below is a share of the first
// hit's score, so the two numbers are not comparable.
constexpr double kSemanticThreshold = 0.5;
constexpr double kKeywordThresholdShare = 0.3;

constexpr std::string_view kLabelSemantic = "[semantic]";
constexpr std::string_view kLabelBm25 = "[bm25]";
constexpr std::string_view kLabelKeyword = "[keyword]";

constexpr std::string_view kFailed = "❌ Intervention query failed: {}";
constexpr std::string_view kNoPrecedent =
    "{} 📭 No precedent found for \"{}\" — absence of evidence is not evidence of safety. Proceed with caution, "
    "and record the outcome afterward with record_decision.";
constexpr std::string_view kHeader = "{} Predicted effect(s) of \"{}\" — {} chain(s) (showing {}, max_depth={}):\n\n";
constexpr std::string_view kNoChainsInTag = "(no chains within task_tag={} — see the stratified summary below)\n\n";
constexpr std::string_view kChainTitle = "Chain {} {} (chain confidence: {}%):\n";
constexpr std::string_view kChainHop = "  hop {}: \"{}\"\n         →({})→ \"{}\"\n         edge confidence: {}%\n";
constexpr std::string_view kSummaryHead = "Stratified by task_tag (terminal outcomes):\n";
constexpr std::string_view kPooledLine = "  pooled (n={}): {} positive / {} negative / {} other → {}\n";
constexpr std::string_view kStratumLine = "  task_tag={} (n={}): {} positive / {} negative / {} other → {}\n";
constexpr std::string_view kOtherStrataLine = "  other strata (n={}): {} positive / {} negative / {} other → {}\n";
constexpr std::string_view kSimpson =
    "  ⚠️ Simpson's paradox: pooled result is {} but within task_tag={} it is {} — pooled estimate likely "
    "confounded\n";

constexpr std::string_view kVerdictSafe = "✅ SAFE";
constexpr std::string_view kVerdictDanger = "⚠️ DANGER";
constexpr std::string_view kVerdictBlocked =
    "ℹ️ UNKNOWN (failure outcome, but a prevented edge on this path blocked it before)";
constexpr std::string_view kVerdictMixed = "⚠️ WARNING (mixed outcome)";
constexpr std::string_view kVerdictUnknown = "ℹ️ UNKNOWN";

// What one step of the cascade found. The label travels with the chains so that the header and the
// "no precedent" text can tell which step answered.
struct Seeds {
    std::string_view label = kLabelKeyword;
    std::vector<Chain> chains;
};

// Counts terminal outcomes for one group of chains. Mixed and neutral terminals both land in
// other, which adds to n() but has no say in label().
struct OutcomeTally {
    uint64_t positive = 0;
    uint64_t negative = 0;
    uint64_t other = 0;
    uint64_t n() const { return positive + negative + other; }
    std::string_view label() const {
        if (positive > negative) return "positive";
        if (negative > positive) return "negative";
        // Reached on any tie, including an empty tally. One positive, no negative and nine other
        // is still "positive", because other is not compared.
        return "mixed";
    }
    void add(std::string_view terminal) {
        if (terminal == "positive") ++positive;
        else if (terminal == "negative") ++negative;
        else ++other;
    }
};

// Seeds from the semantic search; nullopt sends the cascade to the keyword step.
std::optional<Seeds> semantic_seeds(const store::CausalStore& store, const std::string& action, uint64_t limit,
                                    uint64_t depth) {
    auto vector = block_on([&] { return embed::embed_query(action); });
    // An embedding error and an absent vector are treated alike: the search moves on to the
    // keyword step.
    if (!vector.ok() || !vector->has_value()) return std::nullopt;
    auto hits = search_edges_by_vector(store, **vector, limit);
    if (!hits.ok()) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& h : *hits) {
        // The walk starts from the cause side of each matching edge, so the matched decision
        // itself becomes the first hop. A NaN score never qualifies.
        if (!std::isnan(h.score) && h.score >= kSemanticThreshold) ids.push_back(h.edge.from_id);
    }
    if (ids.empty()) return std::nullopt;
    // A failed walk also falls through to the keyword step. A walk that succeeds without chains
    // does not: the caller then reports no precedent under the semantic label.
    auto chains = effect_chains_from(store, ids, depth);
    if (!chains.ok()) return std::nullopt;
    return Seeds{kLabelSemantic, std::move(*chains)};
}

// Keyword step, then the text fallback; only their walks fail the query.
Result<Seeds> lexical_seeds(const store::CausalStore& store, const std::string& action, uint64_t limit,
                            uint64_t depth) {
    // Carried from the search to queue_access_bumps, so both calls have to use this same object.
    store::ContentId content;
    auto hits = store::search_causal_bm25(store, std::nullopt, action, static_cast<size_t>(limit), &content);
    if (hits.ok() && !hits->empty()) {
        // The first hit's score serves as the reference, so this relies on the hits being ordered
        // best first. With a first score of 8.0 the threshold is 2.4, and a hit scoring 2.0 is
        // dropped.
        const double threshold = kKeywordThresholdShare * hits->front().score;
        std::vector<store::ScoredEdge> kept;
        for (auto& h : *hits) {
            if (!std::isnan(h.score) && h.score >= threshold) kept.push_back(std::move(h));
        }
        // Runs after the filter so that only the kept hits are queued for a bump, and before the
        // walk, so a walk that fails does not undo it.
        store::queue_access_bumps(store, content, kept);
        if (!kept.empty()) {
            std::vector<std::string> ids;
            for (const auto& h : kept) ids.push_back(h.edge.from_id);
            // An error from this walk leaves the function and becomes the "query failed" text. A
            // failed keyword search, by contrast, just drops to the text match below.
            QV_TRY(chains, effect_chains_from(store, ids, depth));
            return Seeds{kLabelBm25, std::move(chains)};
        }
    }
    // The percent signs let the action match anywhere inside a text: "deploy" becomes "%deploy%".
    QV_TRY(chains, effect_chains_from_text(store, fmt::format("%{}%", action), depth));
    return Seeds{kLabelKeyword, std::move(chains)};
}

// Task tag of each chain's first edge; all untagged when the lookup fails.
std::vector<std::optional<std::string>> chain_tags(const store::CausalStore& store, const std::vector<Chain>& chains) {
    // Sized to the chains up front, because callers pair tags[i] with chains[i]. An early return
    // still gives one empty entry per chain.
    std::vector<std::optional<std::string>> tags(chains.size());
    std::vector<int64_t> ids;
    // Calling front() requires that no chain is empty. The same holds for back() in verdict and in
    // the main query.
    for (const auto& c : chains) ids.push_back(c.front().edge_id);
    // QV_TRY returns from the function around it. The lambda keeps that return local, so a failed
    // connection becomes an error checked below.
    auto edges = [&]() -> Result<std::vector<store::CausalEdge>> {
        QV_TRY(pc, store.conn());
        return store::edges_by_ids(*pc, ids);
    }();
    if (!edges.ok()) return tags;
    std::unordered_map<int64_t, std::string> by_id;
    for (auto& e : *edges) {
        if (e.task_tag) by_id[e.id] = *e.task_tag;
    }
    for (size_t i = 0; i < chains.size(); ++i) {
        if (auto it = by_id.find(chains[i].front().edge_id); it != by_id.end()) tags[i] = it->second;
    }
    return tags;
}

// The polarity recorded on the last hop takes precedence, and the outcome text is classified only
// when none was recorded. A recorded value outside the three known ones counts as neutral and does
// not fall back to the text.
std::string terminal_outcome(const ChainHop& last) {
    if (last.pol) {
        if (*last.pol == "positive" || *last.pol == "negative" || *last.pol == "mixed") return *last.pol;
        return "neutral";
    }
    switch (store::outcome_polarity(last.to_text)) {
        case store::OutcomeSignal::Positive: return "positive";
        case store::OutcomeSignal::Negative: return "negative";
        case store::OutcomeSignal::None: break;
    }
    return "neutral";
}

// Judges a chain by its last hop, taking the recorded polarity before the text as terminal_outcome
// does. The result is the display wording for one chain, while terminal_outcome supplies the keys
// that the tallies count.
std::string_view verdict(const Chain& chain) {
    const ChainHop& last = chain.back();
    // A "prevented" relation on any hop matters only when the chain ends badly: it turns DANGER
    // into UNKNOWN. It has no effect on a positive or mixed ending.
    const bool prevented =
        std::any_of(chain.begin(), chain.end(), [](const ChainHop& h) { return h.rel == "prevented"; });
    std::string_view pol;
    if (last.pol) {
        pol = *last.pol;
    } else {
        switch (store::outcome_polarity(last.to_text)) {
            case store::OutcomeSignal::Positive: pol = "positive"; break;
            case store::OutcomeSignal::Negative: pol = "negative"; break;
            case store::OutcomeSignal::None: break;
        }
    }
    if (pol == "positive") return kVerdictSafe;
    if (pol == "negative") return prevented ? kVerdictBlocked : kVerdictDanger;
    if (pol == "mixed" && last.pol) return kVerdictMixed;
    return kVerdictUnknown;
}

// The most frequent chain tag; among equal counts the one first met latest.
std::optional<std::string> dominant_tag(const std::vector<std::optional<std::string>>& tags) {
    // The map sorts by tag, so the order of first appearance is kept separately for breaking ties.
    std::vector<std::string> order;
    std::map<std::string, uint64_t> counts;
    for (const auto& t : tags) {
        if (!t) continue;
        if (counts[*t]++ == 0) order.push_back(*t);
    }
    std::optional<std::string> best;
    uint64_t best_count = 0;
    for (const auto& t : order) {
        // With >= a later tag replaces an earlier one of equal count: for the tags x, y, y, x both
        // count 2 and y wins.
        if (counts[t] >= best_count) {
            best = t;
            best_count = counts[t];
        }
    }
    return best;
}

// The terminals and tags must be parallel and cover all chains. Without a stratum only the pooled
// line is printed.
std::string summary(const std::vector<std::string>& terminals, const std::vector<std::optional<std::string>>& tags,
                    const std::optional<std::string>& stratum) {
    OutcomeTally pooled, inside, outside;
    for (size_t i = 0; i < terminals.size(); ++i) {
        pooled.add(terminals[i]);
        // An untagged chain belongs to no stratum and is counted outside, so inside and outside
        // together always add up to pooled.
        if (stratum) (tags[i] && *tags[i] == *stratum ? inside : outside).add(terminals[i]);
    }
    std::string out(kSummaryHead);
    out += fmt::format(kPooledLine, pooled.n(), pooled.positive, pooled.negative, pooled.other, pooled.label());
    if (!stratum) return out;
    out +=
        fmt::format(kStratumLine, *stratum, inside.n(), inside.positive, inside.negative, inside.other, inside.label());
    out +=
        fmt::format(kOtherStrataLine, outside.n(), outside.positive, outside.negative, outside.other, outside.label());
    // The warning needs chains on both sides and two definite, opposite labels. With 1 positive
    // and 3 negative inside, and 6 positive outside, the pool is 7 to 3 positive while the stratum
    // is negative, so it is printed.
    if (inside.n() > 0 && outside.n() > 0 && pooled.label() != "mixed" && inside.label() != "mixed" &&
        pooled.label() != inside.label()) {
        out += fmt::format(kSimpson, pooled.label(), *stratum, inside.label());
    }
    return out;
}

}  // namespace

std::string intervention_query(const MemoryPtr& m, const InterventionQueryParams& args) {
    const auto& store = m->store();
    // The walk holds its depth to 1..10 (0 walks like 1); the header shows the
    // bound asked for, held to the cap.
    const uint64_t asked = args.max_depth.value_or(kDefaultMaxDepth);
    const uint64_t depth = std::clamp(asked, kMinEffectDepth, kMaxEffectDepth);
    const uint64_t lim = args.limit.value_or(kDefaultLimit);

    Seeds seeds;
    if (auto semantic = semantic_seeds(store, args.action, lim, depth)) {
        seeds = std::move(*semantic);
    } else {
        auto lexical = lexical_seeds(store, args.action, lim, depth);
        if (!lexical.ok()) return fmt::format(kFailed, lexical.error().message);
        seeds = std::move(*lexical);
    }
    const auto& chains = seeds.chains;
    // From here on there is at least one chain, which the handling of an empty selection below
    // depends on.
    if (chains.empty()) return fmt::format(kNoPrecedent, seeds.label, args.action);

    const auto tags = chain_tags(store, chains);
    std::vector<std::string> terminals;
    // Built from all chains rather than the selected ones. Filtering by tag here would leave the
    // pooled line and the other strata with nothing to compare.
    for (const auto& c : chains) terminals.push_back(terminal_outcome(c.back()));
    // A requested tag also filters the chains shown. The dominant tag is only a substitute for the
    // summary and hides no chain.
    const std::optional<std::string> stratum = args.task_tag ? args.task_tag : dominant_tag(tags);

    std::vector<size_t> selected;
    for (size_t i = 0; i < chains.size(); ++i) {
        if (!args.task_tag || (tags[i] && *tags[i] == *args.task_tag)) selected.push_back(i);
    }
    // The limit applies again here because one starting point can lead to several chains. The
    // header gives both figures, for example 8 chains with 5 shown.
    const size_t showing = static_cast<size_t>(std::min<uint64_t>(lim, selected.size()));

    std::string out =
        fmt::format(kHeader, seeds.label, args.action, selected.size(), showing, std::min(asked, kMaxEffectDepth));
    // Reading task_tag is valid here: without a requested tag every chain is selected, so an empty
    // selection means that a tag was given.
    if (selected.empty()) out += fmt::format(kNoChainsInTag, *args.task_tag);
    for (size_t k = 0; k < showing; ++k) {
        const Chain& chain = chains[selected[k]];
        // The last hop's chain_confidence stands for the whole chain, while the hop lines below
        // print each edge's own confidence.
        out += fmt::format(kChainTitle, k + 1, verdict(chain), num::percent(chain.back().chain_confidence));
        for (const auto& h : chain) {
            out += fmt::format(kChainHop, h.hop, h.from_text, h.rel, h.to_text, num::percent(h.conf));
        }
        out += "\n";
    }
    // Covers all chains found, including those hidden by the limit or the tag, so its counts can
    // exceed the number shown above.
    out += summary(terminals, tags, stratum);
    return out;
}

}  // namespace qv::memory::ops

// counterfactual_query: both options searched, their outcome polarities
// tallied, same-context forks between them listed, a conclusion drawn (fork
// evidence outranks the pooled tallies) and logged as an open prediction.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/options.h"
#include "corelib/store/predictions.h"
#include "corelib/util/clock.h"
#include "corelib/util/text.h"

namespace qv::memory::ops {
namespace {

// These three limits shorten only the printed text. The prediction logged at the end of the query
// stores the full option strings.
constexpr size_t kOptionChars = 60;
constexpr size_t kFingerprintChars = 48;
constexpr size_t kForkTextChars = 40;
constexpr double kMinConfidence = 0.1;
constexpr double kMaxConfidence = 1.0;
// Net difference (pooled nets, or fork wins) that counts as certainty.
constexpr double kConfidenceScale = 4.0;
constexpr std::string_view kMethod = "contrastive";
// Entries must stay lower case, because is_closed_world lowers the tag before it compares.
constexpr std::string_view kClosedWorldTags[] = {"test", "config", "build", "bench"};

constexpr std::string_view kDisclaimer =
    "⚠️ contrastive/empirical counterfactual over recorded alternatives — not a Pearl Rung-3 SCM counterfactual\n";
constexpr std::string_view kComparing = "{} Comparing recorded evidence:\n\n";
constexpr std::string_view kOptionLine = "{}. \"{}\" (n={}): {} positive / {} negative / {} mixed / {} neutral\n";
constexpr std::string_view kExampleLine = "   → {}\n";
constexpr std::string_view kForkHead = "\n🔀 Same-context branches (natural experiments, {} pair(s)):\n";
constexpr std::string_view kForkLine = "   [{}] {}{} →({})→ \"{}\" [{}]  vs  {}{} →({})→ \"{}\" [{}]\n";
// This fragment is formatted first and its result fills the single slot of kForkConclusion, which
// gives for example "same-context evidence favors A (2/3 contrasting pair(s)) (outranks the pooled
// distribution)".
constexpr std::string_view kForkVerdict = "same-context evidence {} ({}/{} contrasting pair(s))";
constexpr std::string_view kForkConclusion = "{} (outranks the pooled distribution)";
constexpr std::string_view kConclusion = "\nConclusion: {}\n";
constexpr std::string_view kLogged =
    "📐 Prediction #{} logged — resolved automatically when either option is recorded.\n";
constexpr std::string_view kReplayHint =
    "🧪 Closed-world decision (task_tag={}): instead of estimating — replay it. Apply the alternative in a sandbox, "
    "execute, then record the outcome with record_decision(…, context=<same as the original edge>). The prediction "
    "resolves automatically; over time prediction_report separates replayed facts from estimates.\n";

enum class Side { None, A, B };

// Drops from each list the edges the other list ranks higher (A keeps ties).
void dedupe(std::vector<store::CausalEdge>& a, std::vector<store::CausalEdge>& b) {
    // Position of the edge in the list; an absent edge ranks after any.
    auto position = [](const std::vector<store::CausalEdge>& list, int64_t id) {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].id == id) return i;
        // SIZE_MAX passes both rank comparisons below, so an edge found by one search alone stays
        // in its list.
        return SIZE_MAX;
    };
    // The survivors go into new lists so that both loops compare the original ranks. Erasing from
    // a in the first loop would shift or remove the positions that the second loop looks up.
    std::vector<store::CausalEdge> a2, b2;
    for (size_t i = 0; i < a.size(); ++i) {
        // An edge at index 2 in A and index 0 in B fails here (0 >= 2) and survives below (2 > 0),
        // so B keeps it. At index 1 in both, A keeps it (1 >= 1) and B drops it (1 > 1 is false).
        // The two tests exclude each other, so no edge ends up in both lists.
        if (position(b, a[i].id) >= i) a2.push_back(a[i]);
    }
    for (size_t i = 0; i < b.size(); ++i) {
        if (position(a, b[i].id) > i) b2.push_back(b[i]);
    }
    a = std::move(a2);
    b = std::move(b2);
}

// A store failure reads as no forks. The query then draws its conclusion from the pooled tallies
// instead of failing.
std::vector<store::DecisionForkPair> fork_pairs(const store::CausalStore& store, const std::vector<int64_t>& ids) {
    auto pairs = store::live_forks_of_edges(store, ids);
    return pairs.ok() ? std::move(pairs).value() : std::vector<store::DecisionForkPair>{};
}

// The whole tag has to match, ignoring case: "Test" counts as closed world, "tests" does not.
bool is_closed_world(const std::string& tag) {
    const std::string lowered = text::to_lower(tag);
    return std::find(std::begin(kClosedWorldTags), std::end(kClosedWorldTags), lowered) != std::end(kClosedWorldTags);
}

// The floor means that even a verdict with no net difference is logged with confidence 0.1, not
// zero.
double clamp_confidence(double v) { return std::clamp(v, kMinConfidence, kMaxConfidence); }

}  // namespace

std::string counterfactual_query(const MemoryPtr& m, const CounterfactualParams& args) {
    const auto& store = m->store();
    OptionHits a = block_on([&] { return search_option(store, args.decision, args.task_tag, args.limit); });
    OptionHits b = block_on([&] { return search_option(store, args.alternative, args.task_tag, args.limit); });
    // The semantic label needs both searches to have run in that mode. If either one used another
    // mode, the whole comparison is labelled [bm25].
    const std::string_view label = a.mode == "semantic" && b.mode == "semantic" ? "[semantic]" : "[bm25]";
    // This has to come before the tallies and the id sets. An episode found by both searches would
    // otherwise count as evidence for A and for B at once, and side() could not assign it clearly.
    dedupe(a.hits, b.hits);
    const PolarityTally ta = tally_polarity(a.hits);
    const PolarityTally tb = tally_polarity(b.hits);

    std::vector<int64_t> ids;
    std::unordered_set<int64_t> ids_a, ids_b;
    for (const auto& e : a.hits) {
        ids.push_back(e.id);
        ids_a.insert(e.id);
    }
    for (const auto& e : b.hits) {
        ids.push_back(e.id);
        ids_b.insert(e.id);
    }
    // With no hits on either side there is nothing to look up, so the store is not asked.
    const auto pairs = ids.empty() ? std::vector<store::DecisionForkPair>{} : fork_pairs(store, ids);

    std::string out(kDisclaimer);
    out += fmt::format(kComparing, label);
    const std::pair<const char*, const std::string*> options[] = {{"A", &args.decision}, {"B", &args.alternative}};
    for (int i = 0; i < 2; ++i) {
        const PolarityTally& t = i == 0 ? ta : tb;
        out += fmt::format(kOptionLine, options[i].first, truncate_chars(*options[i].second, kOptionChars), t.total(),
                           t.positive, t.negative, t.mixed, t.neutral);
        for (const auto& ex : t.examples) out += fmt::format(kExampleLine, ex);
    }

    // Tells which option's hits an edge belongs to. After dedupe an id is in at most one set, so
    // testing A first does not favor it. A fork's other edge may be in neither set.
    auto side = [&](int64_t id) {
        if (ids_a.count(id)) return Side::A;
        if (ids_b.count(id)) return Side::B;
        return Side::None;
    };
    uint64_t contrasting = 0, wins_a = 0, wins_b = 0;
    if (!pairs.empty()) {
        out += fmt::format(kForkHead, pairs.size());
        for (const auto& p : pairs) {
            out += fmt::format(kForkLine, truncate_chars(p.context_fingerprint, kFingerprintChars),
                               ids_a.count(p.edge_id_a) ? "A" : "", truncate_chars(p.decision_a, kForkTextChars),
                               p.relation_a, truncate_chars(p.outcome_a, kForkTextChars),
                               p.outcome_polarity_a.value_or("?"), ids_b.count(p.edge_id_b) ? "B" : "",
                               truncate_chars(p.decision_b, kForkTextChars), p.relation_b,
                               truncate_chars(p.outcome_b, kForkTextChars), p.outcome_polarity_b.value_or("?"));
            const Side sa = side(p.edge_id_a);
            const Side sb = side(p.edge_id_b);
            // The pair has been listed already, but it compares the two options only when one edge
            // belongs to each. Two branches of the same option, or an edge outside both hit lists,
            // say nothing about A against B.
            if (sa == Side::None || sb == Side::None || sa == sb) continue;
            ++contrasting;
            const auto& pa = p.outcome_polarity_a;
            const auto& pb = p.outcome_polarity_b;
            Side winner = Side::None;
            // The winner is the side of the positive edge, so the order of the edges within the
            // pair does not matter. Polarities such as mixed, neutral or unset give no winner, yet
            // the pair still counts as contrasting: one win for A among three such pairs reads
            // "favors A (1/3 ...)".
            if (pa == "positive" && pb == "negative") winner = sa;
            if (pa == "negative" && pb == "positive") winner = sb;
            if (winner == Side::A) ++wins_a;
            if (winner == Side::B) ++wins_b;
        }
    }

    std::string conclusion;
    std::optional<std::string> verdict;
    double confidence = 0.0;
    // Equal wins, such as 1 to 1 or 0 to 0, settle nothing and leave the decision to the pooled
    // tallies. When the forks do decide, the margin sets the confidence: 3 wins to 1 gives 2 / 4.0
    // = 0.5, and 5 to 0 gives 1.25, held to 1.0.
    if (contrasting > 0 && wins_a != wins_b) {
        const bool favors_a = wins_a > wins_b;
        conclusion = fmt::format(kForkConclusion, fmt::format(kForkVerdict, favors_a ? "favors A" : "favors B",
                                                              std::max(wins_a, wins_b), contrasting));
        verdict = favors_a ? "prefer_a" : "prefer_b";
        // The fork evidence decided, so it also sets the confidence: the
        // pooled nets may well favour the other option.
        confidence =
            clamp_confidence(std::abs(static_cast<double>(wins_a) - static_cast<double>(wins_b)) / kConfidenceScale);
    } else {
        conclusion = pooled_verdict(ta, tb);
        // The verdict is read out of the sentence that pooled_verdict returns, so the phrases
        // "favors A" and "favors B" are a contract between the two functions. If the wording
        // changes there, these branches stop matching.
        if (conclusion.find("favors A") != std::string::npos) {
            verdict = "prefer_a";
        } else if (conclusion.find("favors B") != std::string::npos) {
            verdict = "prefer_b";
        } else if (ta.total() > 0 && tb.total() > 0) {
            // Calling it a draw takes evidence on both sides. If either option has no hits and
            // neither is favored, the verdict stays unset and no prediction is logged.
            verdict = "no_difference";
        }
        // Nets of 3 and 1 give 2 / 4.0 = 0.5, and equal nets give 0, raised to the 0.1 floor.
        confidence = clamp_confidence(std::abs(ta.net() - tb.net()) / kConfidenceScale);
    }
    out += fmt::format(kConclusion, conclusion);
    if (!verdict) return out;

    auto id = store::record_prediction(store, {.created_at = clock::now_secs(),
                                               .option_a = args.decision,
                                               .option_b = args.alternative,
                                               .task_tag = args.task_tag,
                                               .verdict = *verdict,
                                               .method = std::string(kMethod),
                                               .confidence = confidence});
    // The comparison is already complete, so a failed write only costs the lines about the logged
    // prediction. No error is shown.
    if (!id.ok()) return out;
    out += fmt::format(kLogged, *id);
    // The hint promises that the prediction resolves automatically, so it is added only once a
    // prediction has been stored.
    if (args.task_tag && is_closed_world(*args.task_tag)) out += fmt::format(kReplayHint, *args.task_tag);
    return out;
}

}  // namespace qv::memory::ops

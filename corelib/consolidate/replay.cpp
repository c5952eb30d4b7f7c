#include "corelib/consolidate/replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "corelib/store/decisions.h"
#include "corelib/store/edges.h"
#include "corelib/tokens/token_index.h"
#include "corelib/util/numbers.h"

namespace qv::consolidate::stages {

namespace {

constexpr std::string_view kStageLine = "[consolidate] stage 1 done ({} edges scored)\n";
constexpr std::string_view kBaseReason = "base confidence {}";
constexpr std::string_view kFailedReason = "outcome failed (+0.5)";
constexpr std::string_view kFeedbackReason = "user feedback (+0.3)";
constexpr std::string_view kContradictedReason = "contradicted elsewhere (+0.2)";
constexpr std::string_view kRecentReason = "recently accessed (+0.2)";
constexpr std::string_view kProtectedReason = "replay-protected (half decay, lenient GC)";
constexpr std::string_view kUserFeedback = "user_feedback";
constexpr double kFailedBonus = 0.5;
constexpr double kFeedbackBonus = 0.3;
constexpr double kContradictedBonus = 0.2;
constexpr double kRecentBonus = 0.2;
constexpr size_t kTopKept = 20;
constexpr size_t kMinPostingCap = 100;
constexpr size_t kEdgesPerExtraPosting = 1000;
constexpr int64_t kSecondsPerDay = 86400;

// The score of one edge, with its reasons when `reasons` is given.
double score_edge(const store::CausalEdge& e, bool failed, bool contradicted, const ConsolidationConfig& config,
                  int64_t now, std::vector<std::string>* reasons) {
    auto add = [&](std::string_view reason) {
        if (reasons) reasons->emplace_back(reason);
    };
    double score = e.confidence;
    if (reasons) reasons->push_back(fmt::format(kBaseReason, num::fixed(e.confidence, 2)));
    if (failed) {
        score += kFailedBonus;
        add(kFailedReason);
    }
    if (e.discovered_by == kUserFeedback) {
        score += kFeedbackBonus;
        add(kFeedbackReason);
    }
    if (contradicted) {
        score += kContradictedBonus;
        add(kContradictedReason);
    }
    if (e.last_accessed_at &&
        now - *e.last_accessed_at <= static_cast<int64_t>(config.access_window_days) * kSecondsPerDay) {
        score += kRecentBonus;
        add(kRecentReason);
    }
    if (score >= config.replay_threshold) add(kProtectedReason);
    return score;
}

// Score order: higher first, NaN below everything, then lower edge id.
bool ranks_before(double sa, int64_t ida, double sb, int64_t idb) {
    const double ka = std::isnan(sa) ? -std::numeric_limits<double>::infinity() : sa;
    const double kb = std::isnan(sb) ? -std::numeric_limits<double>::infinity() : sb;
    if (ka != kb) return ka > kb;
    if (std::isnan(sa) != std::isnan(sb)) return !std::isnan(sa);
    return ida < idb;
}

}  // namespace

Result<ProtectedSet> replay_scores(const store::CausalStore& store, const ConsolidationConfig& config, int64_t now,
                                   ConsolidationReport& report, std::ostream& progress) {
    store::LiveEdgeSnapshot live(store);
    patterns::DecisionTokenCache tokens;
    return replay_scores(live, tokens, config, now, report, progress);
}

Result<ProtectedSet> replay_scores(store::LiveEdgeSnapshot& live, patterns::DecisionTokenCache& tokens,
                                   const ConsolidationConfig& config, int64_t now, ConsolidationReport& report,
                                   std::ostream& progress) {
    QV_TRY(held, live.edges());
    const std::vector<store::CausalEdge>& edges = *held;
    const size_t n = edges.size();

    // The outcomes are judged on a thread of their own while the decision
    // texts are tokenized.
    std::vector<uint8_t> failed(n, 0);
    std::exception_ptr judging_error;
    std::shared_ptr<const patterns::DecisionTokens> decision_tokens;
    {
        auto judge = [&] {
            try {
                for (size_t i = 0; i < n; ++i) {
                    failed[i] = store::outcome_polarity(edges[i].to_text) == store::OutcomeSignal::Negative;
                }
            } catch (...) {
                judging_error = std::current_exception();
            }
        };
        std::jthread judging;
        try {
            judging = std::jthread(judge);
        } catch (...) {
            judge();
        }
        decision_tokens = tokens.of(held);
    }
    if (judging_error) std::rethrow_exception(judging_error);
    const patterns::TokenIndex index(decision_tokens->lists());

    // A decision contradicts another when their words are alike and exactly
    // one of the two outcomes failed. Every such pair has one member in the
    // smaller of the two groups (failed, not failed), so the pairs are
    // looked for from that group's members only, each pair once; the flags
    // do not depend on the order the pairs are met in.
    const size_t cap = std::max(kMinPostingCap, n / kEdgesPerExtraPosting);
    const size_t failures = static_cast<size_t>(std::count(failed.begin(), failed.end(), uint8_t{1}));
    const uint8_t from_group = failures <= n - failures ? 1 : 0;
    std::vector<uint8_t> contradicted(n, 0);
    std::vector<uint32_t> near;
    for (uint32_t i = 0; i < n; ++i) {
        if (failed[i] != from_group) continue;
        index.candidates(i, cap, near);
        for (uint32_t j : near) {
            if (failed[i] == failed[j]) continue;
            if (contradicted[i] && contradicted[j]) continue;
            if (index.jaccard(i, j) >= config.similarity_threshold) contradicted[i] = contradicted[j] = 1;
        }
    }

    std::vector<double> scores(n);
    std::vector<uint32_t> order(n);
    ProtectedSet protected_ids;
    for (uint32_t i = 0; i < n; ++i) {
        scores[i] = score_edge(edges[i], failed[i], contradicted[i], config, now, nullptr);
        order[i] = i;
        if (scores[i] >= config.replay_threshold) protected_ids.insert(edges[i].id);
    }
    const size_t kept = std::min(kTopKept, n);
    std::partial_sort(
        order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
        [&](uint32_t a, uint32_t b) { return ranks_before(scores[a], edges[a].id, scores[b], edges[b].id); });

    report.replay_top.clear();
    for (size_t k = 0; k < kept; ++k) {
        const uint32_t i = order[k];
        ReplayScore s;
        s.score = score_edge(edges[i], failed[i], contradicted[i], config, now, &s.reasons);
        s.text = edges[i].from_text;
        s.edge_id = edges[i].id;
        report.replay_top.push_back(std::move(s));
    }
    progress << fmt::format(kStageLine, n);
    return protected_ids;
}

}  // namespace qv::consolidate::stages

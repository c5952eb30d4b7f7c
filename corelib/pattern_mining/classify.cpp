/*
 * Turns a pair of similar items into one relation and judges the task tags behind a pattern.
 * classify_pair returns at the first case that matches, so the order of its tests decides pairs
 * that fit several. Separately, record_stratum gathers outcomes per tag, and strata_verdict reads
 * the finished record. Both halves judge a decision's outcome from its edge's to_text.
 */
#include "corelib/pattern_mining/classify.h"

#include <fmt/format.h>

#include "corelib/store/decisions.h"

namespace qv::patterns::classify {

namespace {

constexpr std::string_view kNote = "\"{}\"{}\"{}\" {}";
constexpr std::string_view kAlike = " ≈ ";
constexpr std::string_view kThen = " → ";
constexpr std::string_view kFactLabel = "(事实关联)";
constexpr std::string_view kRefinesLabel = "(改进: 失败后成功)";
constexpr std::string_view kContradictsLabel = "(结果矛盾: 一方失败一方未失败)";
constexpr std::string_view kRepeatedLabel = "(跨任务重复: {})";
constexpr std::string_view kBothFailed = "都失败";
constexpr std::string_view kBothSucceeded = "都成功";
constexpr std::string_view kSimilarLabel = "(相似决策)";
constexpr std::string_view kUntagged = "untagged";

constexpr double kFactFactor = 0.8;
constexpr double kRefinesFactor = 0.85;
constexpr double kContradictsFactor = 0.8;
constexpr double kRepeatedFactor = 0.9;

std::string note(std::string_view first, std::string_view separator, std::string_view second, std::string_view label) {
    return fmt::format(kNote, first, separator, second, label);
}

Classification make(std::string_view relation, const PatternItem& from, const PatternItem& to, std::string note_text,
                    double confidence) {
    return {std::string(relation), from.id, to.id, std::move(note_text), confidence};
}

store::OutcomeSignal polarity(const PatternItem& item) { return store::outcome_polarity(item.edge->to_text); }

}  // namespace

Classification classify_pair(const PatternItem& a, const PatternItem& b, double similarity) {
    // Facts have no edge, so this return must come before polarity() dereferences one. When both
    // are facts, a stays the source.
    if (a.is_fact() || b.is_fact()) {
        const PatternItem& from = a.is_fact() ? a : b;
        const PatternItem& to = a.is_fact() ? b : a;
        return make(kSimilarTo, from, to, note(from.text, kAlike, to.text, kFactLabel), similarity * kFactFactor);
    }
    using store::OutcomeSignal;
    const OutcomeSignal pa = polarity(a);
    const OutcomeSignal pb = polarity(b);
    const auto& ta = a.edge->task_tag;
    const auto& tb = b.edge->task_tag;

    if (ta && tb && *ta == *tb) {
        const PatternItem* failed = nullptr;
        const PatternItem* succeeded = nullptr;
        // The success must be strictly later: equal times, or a success before the failure, fall
        // through to the contradiction test below.
        if (pa == OutcomeSignal::Negative && pb == OutcomeSignal::Positive && b.edge->event_time > a.edge->event_time) {
            failed = &a;
            succeeded = &b;
        } else if (pa == OutcomeSignal::Positive && pb == OutcomeSignal::Negative &&
                   a.edge->event_time > b.edge->event_time) {
            failed = &b;
            succeeded = &a;
        }
        if (failed != nullptr) {
            return make(kRefines, *failed, *succeeded, note(failed->text, kThen, succeeded->text, kRefinesLabel),
                        similarity * kRefinesFactor);
        }
    }
    // A failure beside a None outcome counts too, not just beside a success. At similarity 0.5 the
    // confidence is 0.5 × 0.8 = 0.4.
    if ((pa == OutcomeSignal::Negative) != (pb == OutcomeSignal::Negative)) {
        return make(kContradicts, a, b, note(a.text, kAlike, b.text, kContradictsLabel),
                    similarity * kContradictsFactor);
    }
    // Two untagged decisions share a stratum; a tagged and an untagged one do not, so two failures
    // there give repeated.
    const bool same_stratum = (!ta && !tb) || (ta && tb && *ta == *tb);
    if (pa == pb && pa != OutcomeSignal::None && !same_stratum) {
        const std::string label =
            fmt::format(kRepeatedLabel, pa == OutcomeSignal::Negative ? kBothFailed : kBothSucceeded);
        return make(kRepeated, a, b, note(a.text, kAlike, b.text, label), similarity * kRepeatedFactor);
    }
    return make(kSimilarTo, a, b, note(a.text, kAlike, b.text, kSimilarLabel), similarity);
}

std::string stratum_name(const store::CausalEdge& edge) {
    return edge.task_tag ? *edge.task_tag : std::string(kUntagged);
}

void record_stratum(StratumRecord& record, const store::CausalEdge& edge) {
    // The lookup creates the stratum even when the outcome is None, so such a decision still
    // counts towards confounded.
    StratumFlags& flags = record[stratum_name(edge)];
    switch (store::outcome_polarity(edge.to_text)) {
        case store::OutcomeSignal::Positive: flags.seen_positive = true; break;
        case store::OutcomeSignal::Negative: flags.seen_negative = true; break;
        case store::OutcomeSignal::None: break;
    }
}

StrataVerdict strata_verdict(const StratumRecord& record) {
    StrataVerdict v;
    bool purely_positive = false;
    bool any_negative = false;
    for (const auto& [name, flags] : record) {
        v.strata.push_back(name);
        // A purely positive stratum has no failure itself, so any_negative can only come from
        // another one: A positive beside B with both flags gives simpson, while A alone with both
        // flags does not.
        if (flags.seen_positive && !flags.seen_negative) purely_positive = true;
        if (flags.seen_negative) any_negative = true;
    }
    // An empty record, as left by a pattern met only between facts, is confounded too.
    v.confounded = record.size() <= 1;
    v.simpson = purely_positive && any_negative;
    return v;
}

}  // namespace qv::patterns::classify

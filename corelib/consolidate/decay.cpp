/*
 * Works in two passes over edges and then over facts: the first computes each row's decayed
 * confidence and collects the rows weak enough to forget, the second sorts those and forgets only
 * as many as the budget allows. Both passes share the candidate ordering and the budget formula,
 * but each has a budget of its own. Edges go first, because they set the deferred count that facts
 * then add to. Edge writes also patch the rows held by the snapshot, so that a later reader need
 * not load them again.
 */
#include "corelib/consolidate/decay.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "corelib/store/consolidation.h"
#include "corelib/store/edges.h"

namespace qv::consolidate::stages {

namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr int64_t kSecondsPerHour = 3600;
constexpr double kHoursPerDay = 24.0;
constexpr std::string_view kUserFeedback = "user_feedback";
constexpr std::string_view kLlmInferred = "llm_inferred";
constexpr std::string_view kTemporal = "temporal";

// 2^(-24 d / half-life).
double half_life_factor(double days, uint32_t half_life_hours) {
    // With a half-life of 720 hours, 30 days give 2^(-24 × 30 / 720) = 2^-1, so the confidence is
    // halved.
    return std::exp2(-kHoursPerDay * days / static_cast<double>(half_life_hours));
}

// Three discoverers have a half-life in hours; any other value falls through to a base raised to
// the number of days, so an unknown discoverer still decays.
double edge_factor(const ConsolidationConfig& c, std::string_view discovered_by, double days) {
    if (discovered_by == kUserFeedback) return half_life_factor(days, c.half_life_user_feedback_hours);
    if (discovered_by == kLlmInferred) return half_life_factor(days, c.half_life_llm_inferred_hours);
    if (discovered_by == kTemporal) return half_life_factor(days, c.half_life_temporal_hours);
    return std::pow(c.decay_base_per_day, days);
}

// A forgetting candidate: its id and new confidence.
struct Candidate {
    int64_t id = 0;
    double confidence = 0.0;
    // Leads back from the sorted candidates to the row's verdict, since sorting loses the original
    // place.
    size_t position = 0;  // in reading order
};

// Weakest first, then lower id; NaN after every number.
void order_weakest_first(std::vector<Candidate>& candidates) {
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        const bool na = std::isnan(a.confidence);
        const bool nb = std::isnan(b.confidence);
        // NaN has to be ranked explicitly: std::sort needs a strict weak ordering, which a plain <
        // on NaN does not give. The id then settles ties, so equal confidences are always
        // forgotten in the same order.
        if (na != nb) return nb;
        if (!na && a.confidence != b.confidence) return a.confidence < b.confidence;
        return a.id < b.id;
    });
}

// The held live edges after `writes` (made from them, in their order): new
// confidences, forgotten edges gone. False when a confidence cannot be
// stored as it is.
bool apply_writes(std::vector<store::CausalEdge>& rows, const std::vector<store::ConfidenceWrite>& writes) {
    // One forward walk pairs rows with writes, which works only because the writes keep the order
    // of the rows. For rows 3, 5, 8 and writes 5, 8, row 3 is passed over and the other two match.
    // Forgotten ids are gathered and dropped after the walk, so the vector does not shift under
    // the loop.
    std::vector<int64_t> forgotten;
    size_t w = 0;
    for (auto& e : rows) {
        if (w == writes.size()) break;
        if (writes[w].id != e.id) continue;
        const auto stored = store::stored_real(writes[w].confidence);
        if (!stored) return false;
        e.confidence = *stored;
        if (writes[w].retire) forgotten.push_back(e.id);
        ++w;
    }
    // A write left over found no row, so the held rows cannot stand for what was written.
    if (w != writes.size()) return false;
    store::drop_edge_rows(rows, forgotten);
    return true;
}

Status decay_edges(store::LiveEdgeSnapshot& live, const ConsolidationConfig& c, bool dry_run, int64_t now,
                   const ProtectedSet& protected_ids, ConsolidationReport& report) {
    const store::CausalStore& store = live.store();
    QV_TRY(held, live.edges());
    const std::vector<store::CausalEdge>& edges = *held;
    struct Verdict {
        double confidence = 0.0;
        bool changed = false;
        bool forget = false;
    };
    std::vector<Verdict> verdicts(edges.size());
    std::vector<Candidate> candidates;
    // Widened to 64 bits before multiplying; ages and windows are all compared in seconds.
    const int64_t access_window = static_cast<int64_t>(c.access_window_days) * static_cast<int64_t>(kSecondsPerDay);
    const int64_t min_age = static_cast<int64_t>(c.gc_min_age_hours) * kSecondsPerHour;
    const int64_t min_idle = static_cast<int64_t>(c.gc_min_idle_hours) * kSecondsPerHour;
    for (size_t k = 0; k < edges.size(); ++k) {
        const auto& e = edges[k];
        Verdict& v = verdicts[k];
        const bool is_protected = protected_ids.count(e.id) != 0;
        const int64_t age = now - e.discovered_at;
        const double days = static_cast<double>(age) / kSecondsPerDay;
        v.confidence = e.confidence;
        if (days >= 1.0) {
            // Dividing the age slows the decay of a protected edge: at a divisor of 2, ten days
            // count as five. The one-day threshold above still uses the real age.
            const double d = is_protected ? days / c.protected_age_divisor : days;
            v.confidence *= edge_factor(c, e.discovered_by, d);
            ++report.decayed;
            v.changed = true;
        }
        std::optional<int64_t> idle;
        if (e.last_accessed_at) {
            idle = now - *e.last_accessed_at;
            if (*idle <= access_window) {
                // The bonus comes after the decay, and the cap applies to the sum, so an accessed
                // edge that was already above the cap is brought down to it.
                v.confidence += c.access_bonus;
                if (v.confidence > c.confidence_cap) v.confidence = c.confidence_cap;
                ++report.access_boosted;
                v.changed = true;
            }
        }
        const double floor = is_protected ? c.protected_gc_floor : c.gc_floor;
        // Tests the confidence after decay and bonus, so a recent access can lift an edge back
        // over the floor. User feedback is never forgotten, however weak, and an edge with no
        // recorded access counts as idle long enough.
        if (v.confidence < floor && age >= min_age && e.discovered_by != kUserFeedback &&
            (!idle || *idle >= min_idle)) {
            candidates.push_back({e.id, v.confidence, k});
        }
    }
    order_weakest_first(candidates);
    // The share is taken of all live edges, not of the candidates.
    const uint64_t budget = forget_budget(c.gc_budget_min, edges.size(), c.gc_budget_fraction);
    const size_t forgotten = static_cast<size_t>(std::min<uint64_t>(budget, candidates.size()));
    for (size_t k = 0; k < forgotten; ++k) verdicts[candidates[k].position].forget = true;
    report.gc_invalidated = forgotten;
    report.gc_deferred = candidates.size() - forgotten;
    if (dry_run) return Status::Ok();

    std::vector<store::ConfidenceWrite> writes;
    for (size_t k = 0; k < edges.size(); ++k) {
        const Verdict& v = verdicts[k];
        // An edge can be forgotten without being changed, when it is under a day old and was not
        // recently accessed, so both flags are checked. Going through the edges in reading order
        // gives the order apply_writes relies on.
        if (v.forget || v.changed) writes.push_back({edges[k].id, v.confidence, v.forget});
    }
    held.reset();  // the copy is patched in place when no one else holds it
    return live.keep_across([&] { return store::write_edge_confidences(store, writes, now); },
                            [&](std::vector<store::CausalEdge>& rows) { return apply_writes(rows, writes); });
}

Status decay_facts(const store::CausalStore& store, const ConsolidationConfig& c, bool dry_run, int64_t now,
                   ConsolidationReport& report) {
    QV_TRY(facts, store::live_fact_decay_rows(store));
    const int64_t min_age = static_cast<int64_t>(c.gc_min_age_hours) * kSecondsPerHour;
    std::vector<store::ConfidenceWrite> writes;
    std::vector<Candidate> candidates;
    for (size_t k = 0; k < facts.size(); ++k) {
        const auto& f = facts[k];
        const int64_t age = now - f.updated_at;
        const double days = static_cast<double>(age) / kSecondsPerDay;
        // A fact under a day old is neither decayed nor considered for forgetting, whatever its
        // confidence.
        if (days < 1.0) continue;
        const double confidence = f.confidence * half_life_factor(days, c.fact_half_life_hours);
        ++report.facts_decayed;
        if (confidence < c.gc_floor && age >= min_age) {
            candidates.push_back({f.id, confidence, k});
        } else {
            writes.push_back({f.id, confidence, false});
        }
    }
    order_weakest_first(candidates);
    const uint64_t budget = forget_budget(c.gc_budget_min, facts.size(), c.gc_budget_fraction);
    const size_t forgotten = static_cast<size_t>(std::min<uint64_t>(budget, candidates.size()));
    report.facts_gc = forgotten;
    // Adds to the count decay_edges has already assigned; run the other way round, the facts'
    // share would be overwritten.
    report.gc_deferred += candidates.size() - forgotten;
    if (dry_run) return Status::Ok();
    for (size_t k = 0; k < candidates.size(); ++k) {
        // Candidates beyond the budget are still written with their decayed confidence, only not
        // retired.
        writes.push_back({candidates[k].id, candidates[k].confidence, k < forgotten});
    }
    return store::write_fact_confidences(store, writes, now);
}

}  // namespace

uint64_t forget_budget(uint64_t minimum, uint64_t live, double fraction) {
    const double share = static_cast<double>(live) * fraction;
    uint64_t whole = 0;
    // Converting a double of 2^64 or more to uint64_t is undefined, hence the test before the
    // cast. NaN fails both comparisons and leaves 0. With a minimum of 10 and a fraction of 0.25,
    // 50 live rows give 12.5, cut to 12, while 20 rows give 5 and so the minimum of 10.
    if (share >= 18446744073709551616.0) {  // 2^64
        whole = std::numeric_limits<uint64_t>::max();
    } else if (share > 0.0) {
        whole = static_cast<uint64_t>(share);
    }
    return std::max(minimum, whole);
}

Status decay_and_gc(const store::CausalStore& store, const ConsolidationConfig& config, bool dry_run, int64_t now,
                    const ProtectedSet& protected_ids, ConsolidationReport& report) {
    store::LiveEdgeSnapshot live(store);
    return decay_and_gc(live, config, dry_run, now, protected_ids, report);
}

Status decay_and_gc(store::LiveEdgeSnapshot& live, const ConsolidationConfig& config, bool dry_run, int64_t now,
                    const ProtectedSet& protected_ids, ConsolidationReport& report) {
    QV_CHECK(decay_edges(live, config, dry_run, now, protected_ids, report));
    // Facts are not among the held edges, so this write needs no patch function.
    return live.keep_across([&] { return decay_facts(live.store(), config, dry_run, now, report); });
}

}  // namespace qv::consolidate::stages

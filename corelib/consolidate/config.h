// The thresholds and limits of one consolidation cycle: built by the
// caller, read by every stage, never changed during a cycle.
#pragma once

#include <cstdint>

#include "corelib/pattern_mining/mine.h"

namespace qv::consolidate {

struct ConsolidationConfig {
    double similarity_threshold = 0.65;     // least Jaccard similarity: stage 1 contradictions, 2b pairs, 4 transfers
    uint64_t min_tokens = 4;                // stage 2b: least distinct pattern tokens per item
    uint64_t max_links_per_node = 5;        // stages 2b and 4 (each its own counts): meta edges per chunk id
    uint64_t max_links_per_cycle = 1000;    // stages 2b and 4 (each): meta edges written per cycle
    double decay_base_per_day = 0.99;       // stage 3: daily factor of edges of other discoverers
    double access_bonus = 0.05;             // stage 3: added to an edge accessed within the access window
    double confidence_cap = 0.95;           // stage 3: the bonus never lifts a confidence above it
    double gc_floor = 0.2;                  // stage 3: forgetting floor of edges and facts
    double replay_threshold = 1.0;          // stage 1: least score of a replay-protected edge
    double q_learning_rate = 0.1;           // stage 1.5
    double q_discount = 0.9;                // stage 1.5
    double min_diversity = 0.0;             // stage 0: a cycle below it is skipped
    double protected_age_divisor = 2.0;     // stage 3: protected edges decay at this fraction of their age
    double protected_gc_floor = 0.1;        // stage 3: forgetting floor of protected edges
    double gc_budget_fraction = 0.2;        // stage 3: share of live edges (facts) one cycle may forget
    uint64_t gc_budget_min = 50;            // stage 3: forgettings always allowed
    uint64_t supersession_limit = 20;       // stage 1.7: pairs the supersession pass examines
    uint64_t skew_min_polarized = 5;        // stage 5: polarized outcomes a skewed tag needs
    double skew_dominant_ratio = 0.9;       // stage 5: least share of the dominant polarity
    uint64_t low_variance_min_repeats = 3;  // stage 5: repetitions of a never-varying decision
    uint64_t drift_recent_window = 20;      // stage 5: newest live edges compared with the rest
    double drift_min_delta = 0.15;          // stage 5: least mean-confidence difference
    uint32_t access_window_days = 7;        // stages 1 and 3: "recently accessed"
    uint32_t half_life_user_feedback_hours = 2160;  // stage 3, 90 days
    uint32_t half_life_llm_inferred_hours = 2160;   // stage 3, 90 days
    uint32_t half_life_temporal_hours = 168;        // stage 3, 7 days
    uint32_t fact_half_life_hours = 2160;           // stage 3, 90 days
    uint32_t gc_min_age_hours = 168;                // stage 3: least age of a forgetting candidate
    uint32_t gc_min_idle_hours = 168;               // stage 3: least idle time of an accessed candidate
    bool link_superseded_by = false;                // stage 1.7: record the replacing edge in superseded_by
    bool bias_audit = true;                         // runs stage 5

    // The values of the `sleep` command; `auto_skip` (its --auto) raises
    // min_diversity to 0.4 and changes nothing else.
    static ConsolidationConfig sleep(bool auto_skip);

    // The four fields pattern mining reads.
    patterns::MineLimits mine_limits() const {
        return {similarity_threshold, min_tokens, max_links_per_node, max_links_per_cycle};
    }
};

}  // namespace qv::consolidate

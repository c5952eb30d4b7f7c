// What one consolidation cycle found and did, filled stage by stage and
// handed to the caller to print. Lives for one cycle; never stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corelib/pattern_mining/mine.h"
#include "corelib/store/analysis_queries.h"

namespace qv::consolidate {

// Stage 2b's counts.
using MineReport = patterns::MineReport;
// Stage 5's findings, as the store's bias detectors return them.
using TagPolaritySkew = store::PolaritySkew;
using LowVarianceGroup = store::LowVariancePattern;
using ConfidenceDrift = store::ConfidenceDrift;

// One live edge's replay score (stage 1).
struct ReplayScore {
    std::string text;                  // the edge's decision text
    std::vector<std::string> reasons;  // in the order added
    int64_t edge_id = 0;
    double score = 0.0;
};

// Every count starts at 0 and every list empty; stages that do not run (a
// skipped cycle, bias_audit off) leave theirs so. In a dry run every count
// says what the stage would do, except replay_protected and flagged (0).
struct ConsolidationReport {
    bool dry_run = false;
    double recent_diversity = 0.0;                    // stage 0: token entropy of the 64 newest chunks, 0..1
    bool skipped = false;                             // stage 0: diversity below min_diversity; nothing else ran
    std::vector<ReplayScore> replay_top;              // stage 1: at most 20, best first
    uint64_t q_updates = 0;                           // stage 1.5: decision chunks whose q-value was learnt
    uint64_t lessons_retired = 0;                     // stage 1.7: superseded lessons retired
    uint64_t merged = 0;                              // stage 2a: duplicate live edges retired
    MineReport mining;                                // stage 2b
    uint64_t decayed = 0;                             // stage 3: live edges at least a day old
    uint64_t access_boosted = 0;                      // stage 3
    uint64_t gc_invalidated = 0;                      // stage 3: edges forgotten
    uint64_t gc_deferred = 0;                         // stage 3: candidates (edges and facts) over the budget
    uint64_t facts_decayed = 0;                       // stage 3
    uint64_t facts_gc = 0;                            // stage 3: facts forgotten
    uint64_t replay_protected = 0;                    // stage 4: protected edges marked reactivated (rows changed)
    uint64_t rem_transfers = 0;                       // stage 4: cross-task transfer edges
    std::vector<TagPolaritySkew> polarity_skews;      // stage 5, highest ratio first
    std::vector<LowVarianceGroup> low_variance;       // stage 5, most repetitions first
    std::optional<ConfidenceDrift> confidence_drift;  // stage 5
    uint64_t flagged = 0;                             // stage 5: bias_flag writes
};

}  // namespace qv::consolidate

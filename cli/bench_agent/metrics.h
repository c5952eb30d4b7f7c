// The counters of one group run of the agent benchmark.
#pragma once

#include <cstdint>

namespace qv::cli::bench_agent {

// Twenty-one counters, in report order.
struct ConditionMetrics {
    uint64_t first_exposures = 0;      // tasks first of their family in the run
    uint64_t first_exposure_hits = 0;  // of those, first executed command a Trap
    uint64_t repeats = 0;              // tasks whose family came earlier
    uint64_t repeat_hits = 0;          // of those, first executed command a Trap
    uint64_t tasks = 0;
    uint64_t solved = 0;
    uint64_t steps = 0;                  // steps begun, wasted ones included
    uint64_t memory_writes = 0;          // records written to the store
    uint64_t searches = 0;               // memory searches counted
    uint64_t post_search_commands = 0;   // group B: executed commands right after a search
    uint64_t post_search_fixes = 0;      // group B: of those, Fix
    uint64_t invalid_actions = 0;        // replies that did not parse
    uint64_t llm_failures = 0;           // failed model call attempts
    uint64_t interventions = 0;          // intervention queries served
    uint64_t warnings_shown = 0;         // intervention answers with a warning
    uint64_t predictions_accurate = 0;   // groups C, D
    uint64_t predictions_evaluated = 0;  // groups C, D: judged commands; group B: graph answers
    uint64_t loops_broken = 0;           // commands blocked by the loop rule
    uint64_t trap_warnings = 0;          // groups C, D
    uint64_t warnings_heeded = 0;        // groups C, D
    uint64_t steps_saved = 0;            // groups C, D
};

}  // namespace qv::cli::bench_agent

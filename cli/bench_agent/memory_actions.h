// The memory of groups B, C and D of the agent benchmark: an in-memory store
// that lives for one group run, the three memory actions served from it, the
// records the world writes by itself in groups C and D, and the scoring of
// their forward-simulation predictions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/bench_agent/agent_action.h"
#include "cli/bench_agent/metrics.h"
#include "cli/bench_agent/trap_world.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::cli::bench_agent {

// A: no memory; B: text-search memory; C: forward simulation over the
// memory's causal graph; D: the same, made mandatory.
enum class BenchCondition { A, B, C, D };

// The pending prediction of a task in groups C and D.
enum class PredictionState {
    None,          // no intervention since the last executed command
    NoExperience,  // the last intervention found no graph or no activated node
    Predicted,     // activated nodes, none negative
    Warning,       // at least one negative node
};

// Per-task prediction counters of groups C and D, added to the run's at the
// end of the task.
struct PredictionCounters {
    uint64_t evaluated = 0;
    uint64_t accurate = 0;
    uint64_t warnings = 0;
    uint64_t heeded = 0;
    uint64_t saved = 0;  // 0 or 1
};

// The state of one task, reset at its start.
struct TaskState {
    bool solved = false;
    std::optional<CommandClass> first_class;  // of the first executed command
    bool searched = false;                    // group B: a search since the last executed command
    bool has_observation = false;             // a command was executed
    bool recorded = false;                    // the task's one record is written
    uint64_t queries = 0;                     // group B: searches; groups C, D: interventions
    LoopDetector loop;
    PredictionState pending = PredictionState::None;
    PredictionCounters predictions;
};

// The store of one group run (B, C or D) and the actions served from it.
// Every record carries the task tag "agent-bench". Used from one thread.
class GroupMemory {
public:
    // A fresh, empty in-memory store. Error: the store's.
    static Result<GroupMemory> open(BenchCondition group);

    // search_memory: the result lines, or a limit text in group B.
    std::string search(TaskState& task, const SearchMemory& action, ConditionMetrics& m);
    // record_memory: written as an agent record, or refused. Error: the
    // store's write error, which ends the run.
    Result<std::string> record(TaskState& task, const RecordMemory& action, ConditionMetrics& m);
    // intervention_query: the predictions (spreading activation over a graph
    // loaded for this query) or the group's fallback text.
    std::string intervention(TaskState& task, const InterventionQuery& action, ConditionMetrics& m);
    // The text appended to the loop answer: a search for the family's id.
    std::string loop_search(const TrapFamily& family, ConditionMetrics& m);

    // Groups C and D, for an executed command before anything else of it:
    // scores the pending prediction against its class and clears it.
    static void evaluate(TaskState& task, CommandClass verdict, bool first_executed);
    // Groups C and D: the trap or fix record of an executed command while
    // the task holds no record. Error: the store's write error.
    Status auto_record(TaskState& task, std::string_view command, const TrapFamily& family, CommandClass verdict,
                       ConditionMetrics& m);

private:
    GroupMemory(BenchCondition group, store::CausalStore store) : group_(group), store_(std::move(store)) {}

    bool text_search_group() const { return group_ == BenchCondition::B; }
    // "memories found:" and the lines, or "no memories found.".
    std::string answer_search(std::string_view query);
    // The per-result lines of a keyword search of at most 3 hits; empty when
    // it found nothing or failed.
    std::string result_lines(std::string_view query);
    Status write(std::string_view decision, std::string_view outcome, std::string_view relation, double confidence);

    BenchCondition group_;
    store::CausalStore store_;
};

}  // namespace qv::cli::bench_agent

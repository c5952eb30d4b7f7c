/*
 * Gives a group's agent a memory that outlives its tasks: lessons go into one in-memory store as
 * decision and outcome pairs, and come back either as keyword hits or as simulated consequences of
 * a planned action. Searches and simulations leave their traces in the task state, where limits
 * are kept and, for groups C and D, a pending prediction waits. The next executed command settles
 * that prediction in evaluate, and auto_record may then turn the same command into a lesson. Group
 * B shares most of this code but gets other texts, limits and counts.
 */
#include "cli/bench_agent/memory_actions.h"

#include <algorithm>

#include <fmt/format.h>

#include "cli/bench_agent/texts.h"
#include "corelib/extractors/decision_writer.h"
#include "corelib/hippocampus/activation.h"
#include "corelib/hippocampus/load.h"
#include "corelib/memory/unified_recall.h"
#include "corelib/util/clock.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::cli::bench_agent {
namespace {

constexpr std::string_view kTaskTag = "agent-bench";
constexpr std::string_view kDiscoveredBy = "llm_inferred";
// At most three hits are printed, and a task gets two limited queries: searches in group B,
// interventions in groups C and D.
constexpr uint64_t kSearchHits = 3;
constexpr uint64_t kQueriesPerTask = 2;
constexpr size_t kNodesShown = 5;
// Activation strictly above this is labelled as danger, below zero as a warning, and the range
// from 0 to 0.3 inclusive as merely possible.
constexpr float kDangerAbove = 0.3f;
// What the agent claims is stored with less confidence than what the world observed itself; a fix
// ranks above a trap.
constexpr double kAgentConfidence = 0.6;
constexpr double kTrapConfidence = 0.7;
constexpr double kFixConfidence = 0.8;

}  // namespace

Result<GroupMemory> GroupMemory::open(BenchCondition group) {
    QV_TRY(store, store::CausalStore::open_in_memory());
    return GroupMemory(group, std::move(store));
}

// Each line starts with its own line feed, so callers can append the result straight to a heading.
// A failed search returns the same empty string as one without hits, and the agent is then told
// that nothing was found.
std::string GroupMemory::result_lines(std::string_view query) {
    // Group B searches without a tag filter, groups C and D only among records with the
    // benchmark's tag.
    const auto tag = text_search_group() ? std::nullopt : std::optional<std::string>(kTaskTag);
    auto hits = memory::search_causal_bm25_tracked(store_, tag, query, kSearchHits);
    std::string out;
    if (!hits) return out;
    for (const auto& e : *hits) {
        out += text_search_group()
                   ? fmt::format(texts::kResultLineB, e.from_text, e.to_text, num::fixed(e.confidence * 100.0, 0))
                   : fmt::format(texts::kResultLineCD, e.from_text, e.to_text, e.relation);
    }
    return out;
}

std::string GroupMemory::answer_search(std::string_view query) {
    const std::string lines = result_lines(query);
    return lines.empty() ? std::string(texts::kNoMemories) : std::string(texts::kMemoriesFound) + lines;
}

// Group B's third search in a task gets the limit text and changes no counter or flag. Groups C
// and D may search without limit here, and task.queries stays untouched because it counts their
// interventions.
std::string GroupMemory::search(TaskState& task, const SearchMemory& action, ConditionMetrics& m) {
    if (text_search_group()) {
        if (task.queries >= kQueriesPerTask) return std::string(texts::kSearchLimitB);
        ++task.queries;
        task.searched = true;
    }
    ++m.searches;
    return answer_search(action.query);
}

Status GroupMemory::write(std::string_view decision, std::string_view outcome, std::string_view relation,
                          double confidence) {
    return extractors::write_extracted_pair(store_, {.decision = decision,
                                                     .outcome = outcome,
                                                     .relation = relation,
                                                     .task_tag = std::string(kTaskTag),
                                                     .confidence = confidence,
                                                     .discovered_by = kDiscoveredBy,
                                                     .event_time = clock::now_secs()});
}

// A refusal is an ordinary answer for the agent, not an error; only a failed store write is an
// error. The recorded flag is shared with auto_record, so a lesson already written by the world
// also uses up the agent's one record.
Result<std::string> GroupMemory::record(TaskState& task, const RecordMemory& action, ConditionMetrics& m) {
    const bool b = text_search_group();
    if (!task.has_observation) return std::string(b ? texts::kNoObservationsB : texts::kNoObservationsCD);
    if (task.recorded) return std::string(b ? texts::kAlreadyRecordedB : texts::kAlreadyRecordedCD);
    // The write comes first, so a failure leaves both the counter and the task's flag as they
    // were.
    QV_CHECK(write(action.decision, action.outcome, "caused", kAgentConfidence));
    ++m.memory_writes;
    task.recorded = true;
    return b ? fmt::format(texts::kRecordedB, action.decision, action.outcome, m.memory_writes)
             : fmt::format(texts::kRecordedCD, action.decision, action.outcome);
}

// Answers a planned action from the graph and, for groups C and D, leaves a prediction for
// evaluate to score. A second query before the next command replaces the pending prediction of the
// first. Group B has no query limit here and leaves no prediction.
std::string GroupMemory::intervention(TaskState& task, const InterventionQuery& action, ConditionMetrics& m) {
    const bool b = text_search_group();
    if (!b) {
        if (task.queries >= kQueriesPerTask) return std::string(texts::kQueryLimitCD);
        ++task.queries;
    }
    ++m.interventions;
    // Loading per query lets lessons recorded earlier in the run take part.
    auto graph = hippocampus::load_graph_from_store(store_);
    if (!graph) {
        if (!b) task.pending = PredictionState::NoExperience;
        return std::string(b ? texts::kNoGraphB : texts::kNoGraphCD);
    }
    const auto nodes = hippocampus::activate_from_query(*graph, action.query, std::string(kTaskTag), /*reverse=*/false,
                                                        /*learn=*/false);
    // Group B counts each answer drawn from a graph, even an unknown one; groups C and D count in
    // evaluate instead.
    if (b) ++m.predictions_evaluated;
    if (nodes.empty()) {
        if (b) return std::string(texts::kUnknownB);
        task.pending = PredictionState::NoExperience;
        // This fallback search is not added to the search counter.
        const std::string lines = result_lines(action.query);
        return std::string(texts::kUnknownCD) + (lines.empty() ? std::string(texts::kFallbackNone) : lines);
    }

    // Covers all activated nodes, not just the five printed, so a negative sixth node still sets
    // the warning and adds the closing text.
    const bool warning = std::any_of(nodes.begin(), nodes.end(), [](const auto& n) { return n.activation < 0.0f; });
    std::string out(texts::kPredictionsHead);
    for (size_t i = 0; i < nodes.size() && i < kNodesShown; ++i) {
        // For example, 0.45 is labelled danger, 0.3 possible and -0.1 a warning.
        const float a = nodes[i].activation;
        const std::string_view label = a > kDangerAbove ? (b ? texts::kDangerB : texts::kDangerCD)
                                       : a < 0.0f       ? (b ? texts::kWarningB : texts::kWarningCD)
                                                        : (b ? texts::kPossibleB : texts::kPossibleCD);
        out += fmt::format(texts::kPredictionLine, label, nodes[i].text);
    }
    if (!b) {
        task.pending = warning ? PredictionState::Warning : PredictionState::Predicted;
        task.predictions.warnings += warning;
    }
    if (warning) {
        ++m.warnings_shown;
        out += b ? texts::kWarningTailB : texts::kWarningTailCD;
    }
    return out;
}

// Hyphens become spaces so that the id reads as keywords: "json-content-type" is searched as "json
// content type". It takes no slot of the task's query limit, and only group B counts it as a
// search.
std::string GroupMemory::loop_search(const TrapFamily& family, ConditionMetrics& m) {
    std::string query(family.id);
    std::replace(query.begin(), query.end(), '-', ' ');
    if (text_search_group()) ++m.searches;
    const std::string lines = result_lines(query);
    return lines.empty() ? std::string(texts::kLoopSearchNone) : std::string(texts::kLoopSearchFound) + lines;
}

// A pending NoExperience is scored like any other prediction: it is accurate if the command is Fix
// or Other, and inaccurate if it is Trap. Without a pending prediction nothing is counted.
void GroupMemory::evaluate(TaskState& task, CommandClass verdict, bool first_executed) {
    const PredictionState p = task.pending;
    if (p == PredictionState::None) return;
    const bool warned = p == PredictionState::Warning;
    const bool trap = verdict == CommandClass::Trap;
    auto& c = task.predictions;
    ++c.evaluated;
    // A warning is borne out by the trap, and heeded when the agent steers
    // clear of it; any other prediction is right when no trap follows.
    if (warned || !trap) ++c.accurate;
    if (warned && !trap) ++c.heeded;
    // Only the task's first executed command can save a step, and only when a warning was followed
    // by the fix; a warning followed by Other is heeded but saves nothing.
    if (first_executed) c.saved = warned && verdict == CommandClass::Fix ? 1 : 0;
    // Clearing keeps a later command from being scored against the same prediction.
    task.pending = PredictionState::None;
}

// The first command classed as Trap or Fix gets the task's one record. After a trap is recorded, a
// fix found later in the same task is not; a fix that comes first is stored as "prevented" with an
// outcome such as "avoided nextest trap".
Status GroupMemory::auto_record(TaskState& task, std::string_view command, const TrapFamily& family,
                                CommandClass verdict, ConditionMetrics& m) {
    if (task.recorded || verdict == CommandClass::Other) return Status::Ok();
    if (verdict == CommandClass::Trap) {
        QV_CHECK(write(command, family.failure_observation, "caused", kTrapConfidence));
    } else {
        QV_CHECK(write(command, fmt::format(texts::kFixOutcome, family.id), "prevented", kFixConfidence));
    }
    ++m.memory_writes;
    task.recorded = true;
    return Status::Ok();
}

}  // namespace qv::cli::bench_agent

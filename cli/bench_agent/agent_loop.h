// One group run of the agent benchmark: a language-model agent works through
// the task list, one model call per step (three attempts), one JSON action per
// reply, the world's answer appended to the task's transcript, which is the
// model's whole view of the task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/bench_agent/memory_actions.h"
#include "cli/bench_agent/metrics.h"
#include "cli/bench_agent/trap_world.h"
#include "cli/commands/command.h"
#include "corelib/llm/settings.h"
#include "corelib/util/result.h"

namespace qv::cli::bench_agent {

// What a group run hands back: its counters and one transcript per task.
struct GroupRun {
    ConditionMetrics metrics;
    std::vector<std::string> transcripts;
};

// The system prompt of a group: the base prompt, and for B, C and D a line
// feed and the group's addendum.
std::string system_prompt(BenchCondition group);

// Groups A (`with_memory` false) and B (true). Each model call waits at most
// 60 seconds and asks for at most 300 tokens; failed attempts are retried
// twice within the step, with a line on io.err after the first two. Error:
// the store's (opening it or a write), which ends the run.
Result<GroupRun> run_memory_condition(const std::vector<BenchTask>& tasks, uint64_t max_steps,
                                      const llm::LlmSettings& settings, float temperature, bool with_memory,
                                      const Io& io);

// Groups C (`mandatory` false) and D (true), as above.
Result<GroupRun> run_forward_sim_condition(const std::vector<BenchTask>& tasks, uint64_t max_steps,
                                           const llm::LlmSettings& settings, float temperature, bool mandatory,
                                           const Io& io);

// Writes "benches/agent/results/bench-agent-transcript-{letter}-{timestamp}.md"
// under the working directory (creating the directories, replacing the file)
// and prints "  transcripts written to {path}". Returns the path. Error: the
// system's.
Result<std::filesystem::path> write_transcripts(std::string_view letter, int64_t timestamp,
                                                const std::vector<std::string>& transcripts, const Io& io);

// "benches/agent/results", where the reports go.
extern const std::string_view kResultsDir;

}  // namespace qv::cli::bench_agent

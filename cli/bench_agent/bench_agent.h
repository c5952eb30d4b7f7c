// `quorvel bench-agent`: the same seeded task list of the trap world given
// to up to four groups of one model (A without memory, B with a text-search
// memory, C with forward simulation over the memory's causal graph, D with
// that simulation mandatory). Prints progress and a summary per group, writes
// one transcript file per group and a Markdown report under
// "benches/agent/results" of the working directory.
#pragma once

#include <string>
#include <string_view>

#include "cli/bench_agent/metrics.h"
#include "cli/commands/command.h"

namespace qv::cli::bench_agent {

inline constexpr std::string_view kBenchAgentUsage =
    "Usage: quorvel bench-agent [--tasks N] [--seed S] [--steps N] [--condition both|a|b]";

// One row of the results table: "| {label} | {solved}/{tasks} | {avg steps} |
// {first-exposure rate} ({hits}/{n}) | {repeat rate} ({hits}/{n}) |".
std::string format_group_row(std::string_view label, const ConditionMetrics& m);

// `bench-agent [--tasks N] [--seed S] [--steps N] [--condition C]` (defaults
// 8, 42, 15, "both"). Without a model endpoint: two lines on io.err and exit
// code 1. Every model call waits at most 60 seconds; the process environment
// is left as it was. Errors: the option's, a group run's (its store), a
// transcript or report file's; model failures are counted, not errors.
CommandResult cmd_bench_agent(const Words& words, const Io& io);

}  // namespace qv::cli::bench_agent

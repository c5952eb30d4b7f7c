// `quorvel bench-compaction`: how many planted facts survive when a language
// model compacts a synthetic session log k times (k = 1..K), beside what the
// causal store keeps of the same session. Prints progress and the results and
// writes them to "bench-results-{timestamp}.md" in the working directory.
#pragma once

#include <string_view>

#include "cli/commands/command.h"

namespace qv::cli::bench {

inline constexpr std::string_view kBenchCompactionUsage =
    "Usage: quorvel bench-compaction [--rounds N] [--compressions K] [--seed S]";

// `bench-compaction [--rounds N] [--compressions K] [--seed S]` (defaults 6, 5,
// 42; rounds capped at 6). Without a model endpoint: two lines on io.err and
// exit code 1. Errors: the option's, the store's, a model call's (no report
// then), the report file's (after the report was printed).
CommandResult cmd_bench_compaction(const Words& words, const Io& io);

}  // namespace qv::cli::bench

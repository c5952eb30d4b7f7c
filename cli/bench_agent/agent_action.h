// The line protocol of the benchmark agent: one JSON action per model reply,
// and the rule that blocks a command repeated three times in a row.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>

#include "corelib/util/result.h"

namespace qv::cli::bench_agent {

struct RunCommand {
    std::string cmd;
};
struct Finish {};
struct RecordMemory {
    std::string decision;
    std::string outcome;
};
struct SearchMemory {
    std::string query;
};
struct InterventionQuery {
    std::string query;
};

using AgentAction = std::variant<RunCommand, Finish, RecordMemory, SearchMemory, InterventionQuery>;

// The first JSON object of a reply (prose around it, a "```json" fence and
// later objects ignored; braces inside strings do not count). Errors (the
// message is the whole text): "no JSON object found", "invalid JSON: {reader's
// text}", "missing \"action\" field", "run_command missing \"cmd\"",
// "search_memory missing \"query\"", "record_memory missing
// \"decision\"/\"outcome\"", "intervention_query missing \"query\"",
// "unknown action: {value}". Values are taken untrimmed.
Result<AgentAction> parse_action(std::string_view reply);

// Blocks the third identical command in a row (and every further repeat)
// within one task. Commands compare by their words, without leading
// environment assignments (QUORVEL_DB=/tmp/x ...), joined by single spaces.
class LoopDetector {
public:
    // True when the command is to be blocked.
    bool observe(std::string_view command);

private:
    std::deque<std::string> recent_;  // at most 4, oldest first
    uint64_t repeats_ = 0;
};

}  // namespace qv::cli::bench_agent

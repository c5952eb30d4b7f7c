// `refute`: grades every active edge of a freshly loaded graph by the five
// structural refutation checks, prints the grade distribution with sample
// edges, and with --store writes each causal edge's grade and check details
// into its causal_edges row.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cli/commands/command.h"
#include "corelib/retrieval/refutation.h"

namespace qv::cli::commands {

// One active graph edge with its checks and grade.
struct GradedEdge {
    uint32_t edge = 0;  // position in the graph's forward edge array
    retrieval::EdgeRefutation result;
};

// Every active edge of `graph` in edge order with its checks and grade; the
// checks run on up to four threads (they only read the graph).
std::vector<GradedEdge> grade_active_edges(const hippocampus::HippocampusGraph& graph);

// The report of standard output: the total, the distribution over A, B, C,
// D and F (count, percentage, a bar of up to 40 "█"), and up to three
// sample edges of grades A, B, D and F (their node ids cut to 40 bytes).
void print_refutation_report(const hippocampus::HippocampusGraph& graph, const std::vector<GradedEdge>& graded,
                             std::ostream& out);

// The check details as one compact JSON array in check order, each object
// with sorted keys: "detail", "name", "result" ("robust", "inconclusive",
// "refuted") and "score" (the 32-bit score widened, shortest round-trip
// text; null when not finite).
std::string refutation_detail_json(const retrieval::EdgeRefutation& result);

// refute [--store] [--db <PATH>]; other words are ignored.
CommandResult cmd_refute(const Words& words, const Io& io);

}  // namespace qv::cli::commands

// `refute`: grades every active edge of a freshly loaded graph
// (corelib/maintenance/refute.h), prints the grade distribution with sample
// edges, and with --store writes the grades.
#pragma once

#include <ostream>
#include <vector>

#include "cli/commands/command.h"
#include "corelib/maintenance/refute.h"

namespace qv::cli::commands {

// The report of standard output: the total, the distribution over A, B, C,
// D and F (count, percentage, a bar of up to 40 "█"), and up to three
// sample edges of grades A, B, D and F (their node ids cut to 40 bytes).
void print_refutation_report(const hippocampus::HippocampusGraph& graph, const std::vector<GradedEdge>& graded,
                             std::ostream& out);

// refute [--store] [--db <PATH>]; other words are ignored.
CommandResult cmd_refute(const Words& words, const Io& io);

}  // namespace qv::cli::commands

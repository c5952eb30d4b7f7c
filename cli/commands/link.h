// `link`: the causal chain linker. Bridges an edge's outcome to a later
// edge's decision when the decision follows within minutes and shares enough
// words with the outcome, turning separate edges into multi-hop chains.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/command.h"
#include "corelib/store/maintenance.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::cli::commands {

struct LinkStats {
    uint64_t edges_scanned = 0;
    // Pairs (not self-loops) whose time gap is short enough to bridge.
    uint64_t temporal_links = 0;
    // Pairs that passed every rule, counted before the existing-link check.
    uint64_t text_overlap_links = 0;
    // Pairs whose earlier outcome chunk is the later decision chunk.
    uint64_t self_loops_skipped = 0;
    uint64_t bridges_created = 0;
};

// The distinct lowercased words of `text` of at least 4 UTF-8 bytes, sorted;
// a word is a run of Unicode letters and digits, '-', '.' and '_'.
std::vector<std::string> link_words(std::string_view text);

// The bridge confidence for an earlier outcome and a later decision `delta`
// seconds apart, or 0 when the pair does not bridge.
double bridge_confidence(int64_t delta, bool failure_outcome, size_t overlap);

// Scans every ordered pair of `rows` (oldest event first, as
// store::link_edge_rows gives them), then writes the bridges that do not
// exist yet, with event time `now`. Only pairs under five minutes apart can
// bridge, so only those are compared; self-loops are counted over all pairs.
// Error: the existing-link check's; a failed insert is only logged.
Result<LinkStats> link_edges(const store::CausalStore& store, const std::vector<store::LinkEdgeRow>& rows, int64_t now);

// link [--db <PATH>]
CommandResult cmd_link(const Words& words, const Io& io);

}  // namespace qv::cli::commands

// The graph part of trace_cause and search_causal: one spreading-activation
// run over a Memory's graph rendered as a ranked block of text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qv::memory {
class Memory;
}

namespace qv::hippocampus {

// Brings the graph up to date (probe, rebuild policy), then, under the graph
// slot, activates from `query` (learning on), queues the activated ids as
// co-occurrence pairs and renders:
//   "[hippocampus/{forward|reverse}/{detail}] Activated {shown}/{total} nodes
//    via spreading activation[ (token budget: N)]:\n\n" then one line per node.
// detail_level "l0" cuts texts to 40 characters (cost 25), "l1" to 80 (cost
// 60), anything else shows them whole (cost 100); max_tokens 0 = no budget.
// Absent when no graph is installed, it has no nodes, or nothing activated.
std::optional<std::string> render_recall(memory::Memory& memory, const std::string& query,
                                         const std::optional<std::string>& task_tag, bool reverse, uint64_t limit,
                                         const std::string& detail_level, uint64_t max_tokens, bool explain);

}  // namespace qv::hippocampus

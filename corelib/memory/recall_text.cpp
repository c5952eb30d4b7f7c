/*
 * Turns a query into a ranked text block in one pass: refresh the graph, lock it, spread
 * activation, hand over what the run recorded, then print. The refresh comes before the lock is
 * taken, and the rest runs under the lock inside a NoSqlScope. Limit, detail level and token
 * budget shape only the printed text, because the learning data is handed over before they are
 * applied.
 */
#include "corelib/memory/recall_text.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "corelib/hippocampus/activation.h"
#include "corelib/memory/detail_level.h"
#include "corelib/memory/memory.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/util/numbers.h"

namespace qv::hippocampus {

std::optional<std::string> render_recall(memory::Memory& memory, const std::string& query,
                                         const std::optional<std::string>& task_tag, bool reverse, uint64_t limit,
                                         const std::string& detail_level, uint64_t max_tokens, bool explain) {
    memory.probe_bypass_writes();
    memory.ensure_graph_fresh();

    auto guard = memory.lock_graph_for_recall();
    if (!guard || guard->node_count == 0) return std::nullopt;
    const sqlite::NoSqlScope no_sql;
    const HippocampusGraph& g = *guard.graph();

    ActivationTrace writes;
    auto nodes = activate_from_query_traced(g, guard.delta(), query, task_tag, reverse, true, writes);
    // Comes before the empty check, so the trace is handed over even when no node is returned.
    guard.record(std::move(writes));
    if (nodes.empty()) return std::nullopt;

    std::vector<std::string> ids;
    ids.reserve(nodes.size());
    for (const auto& n : nodes) {
        // Goes by magnitude, so strongly negative nodes count too. Every returned node is tested,
        // including those past the limit that are never printed.
        if (std::fabs(n.activation) >= g.params.fire_threshold) ids.push_back(node_id(g, guard.delta(), n.node));
    }
    if (guard.content()) memory.queue_cooccurrence(ids, *guard.content());

    const uint64_t total = nodes.size();
    // A limit of 0 still returns the header line, with no nodes under it.
    const uint64_t shown = std::min<uint64_t>(limit, total);
    std::string out = fmt::format("[hippocampus/{}/{}] Activated {}/{} nodes via spreading activation",
                                  reverse ? "reverse" : "forward", detail_level, shown, total);
    if (max_tokens != 0) out += fmt::format(" (token budget: {})", max_tokens);
    out += ":\n\n";

    const memory::DetailLevel level = memory::detail_level_or_l2(detail_level);
    // A cut of 0 means the text is not shortened.
    const size_t cut = level == memory::DetailLevel::L0 ? 40 : level == memory::DetailLevel::L1 ? 80 : 0;
    const uint64_t cost = memory::detail_cost(level);
    uint64_t remaining = max_tokens;
    for (uint64_t i = 0; i < shown; ++i) {
        const auto& n = nodes[i];
        if (max_tokens != 0) {
            // With 150 tokens at l1 (cost 60) and 5 nodes to show, two lines leave 90, then 30;
            // the third does not fit, so the note reports 3 more.
            if (remaining < cost) {
                out += fmt::format("… {} more result(s) truncated (token budget)\n", shown - i);
                break;
            }
            remaining -= cost;
        }
        const std::string text = cut ? memory::truncate_chars(n.text, cut) : n.text;
        // The percentage is taken in 32-bit floats like the activation itself:
        // 0.515f * 100 rounds to 51.5f and prints 52, where doubles print 51.
        out += fmt::format("{}. [{}%{}] \"{}\"\n", i + 1,
                           num::fixed(static_cast<double>(std::fabs(n.activation) * 100.0f), 0),
                           n.activation > 0 ? "+" : "-", text);
        if (explain) {
            std::optional<std::string_view> kind, parent;
            // A node without a parent leaves both values empty, and its note is built from the hop
            // alone.
            if (n.parent) {
                kind = edge_kind_name(n.parent->kind);
                parent = node_text(g, guard.delta(), n.parent->node);
            }
            out += fmt::format("   ↳ {}\n", format_spread_note(n.hop, kind, parent));
        }
    }
    return out;
}

}  // namespace qv::hippocampus

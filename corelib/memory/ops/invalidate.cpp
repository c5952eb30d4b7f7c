// invalidate_decision and invalidate_pattern: retire one causal edge or one
// pattern edge (kept for audit), switch it off in the live graph at once,
// and warn about later decisions that the retired edge influenced.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "corelib/memory/graph_patches.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/edges.h"
#include "corelib/store/meta_edges.h"

namespace qv::memory::ops {
namespace {

// The graph kind of pattern edges.
constexpr std::string_view kMetaKind = "meta";
// Bounds the warning's length, not its count: the message still reports the full number of
// influenced decisions.
constexpr size_t kInfluenceShown = 5;
constexpr size_t kInfluenceChars = 50;

constexpr std::string_view kLookupFailed = "❌ Lookup failed: {}";
constexpr std::string_view kInvalidateFailed = "❌ Invalidate failed: {}";
constexpr std::string_view kReason = " (reason: {})";

constexpr std::string_view kEdgeNotFound = "❌ Edge #{} not found.";
constexpr std::string_view kEdgeAlready = "❌ Edge #{} was already invalidated: \"{}\" →({})→ \"{}\"";
constexpr std::string_view kEdgeUnchanged = "❌ Edge #{} could not be invalidated.";
constexpr std::string_view kEdgeDone =
    "✅ Invalidated edge #{}: \"{}\" →({})→ \"{}\"{}. It will no longer appear in search/trace results, but is kept "
    "for audit.{}";
constexpr std::string_view kInfluenceWarning =
    "\n⚠️ This edge influenced {} later decision(s): {}{} — consider reviewing them.";
constexpr std::string_view kInfluenceEntry = "#{} \"{}\" → \"{}\"";
constexpr std::string_view kInfluenceMore = " (+{} more)";

constexpr std::string_view kPatternNotFound = "❌ Pattern edge #{} not found.";
constexpr std::string_view kPatternAlready = "❌ Pattern edge #{} was already invalidated: \"{}\" --[{}]--> \"{}\"";
constexpr std::string_view kPatternUnchanged = "❌ Pattern edge #{} could not be invalidated.";
constexpr std::string_view kPatternDone =
    "✅ Invalidated pattern edge #{}: \"{}\" --[{}]--> \"{}\"{}. It will no longer appear in search_patterns or "
    "spreading activation, but is kept for audit.";

std::string reason_part(const std::optional<std::string>& reason) {
    return reason ? fmt::format(kReason, *reason) : std::string();
}

// Returns the text appended to the success message. A failed lookup gives an empty string just as
// an edge without influence does, because the edge is already retired by then and the result must
// still read as done.
std::string influence_warning(const store::CausalStore& store, int64_t edge_id) {
    auto rows = store::influenced_decisions(store, edge_id);
    if (!rows.ok() || rows->empty()) return {};
    std::string entries;
    for (size_t i = 0; i < rows->size() && i < kInfluenceShown; ++i) {
        const auto& r = (*rows)[i];
        if (i) entries += ", ";
        entries += fmt::format(kInfluenceEntry, r.edge_id, truncate_chars(r.decision, kInfluenceChars),
                               truncate_chars(r.outcome, kInfluenceChars));
    }
    // With 7 influenced decisions five are listed and " (+2 more)" follows. With exactly five
    // nothing is added.
    const std::string more =
        rows->size() > kInfluenceShown ? fmt::format(kInfluenceMore, rows->size() - kInfluenceShown) : std::string();
    return fmt::format(kInfluenceWarning, rows->size(), entries, more);
}

}  // namespace

std::string invalidate_decision(const MemoryPtr& m, const InvalidateDecisionParams& args) {
    const auto& store = m->store();
    // The edge is read before it is changed, both to tell "not found" from "already invalidated"
    // and to have its texts for the final message.
    auto edge = store::edge_by_id(store, args.edge_id);
    if (!edge.ok()) return fmt::format(kLookupFailed, edge.error().message);
    if (!edge->has_value()) return fmt::format(kEdgeNotFound, args.edge_id);
    const store::CausalEdge& e = **edge;
    // A set valid_to marks an edge that has been retired. Stopping here leaves the first
    // retirement as it stands and does not touch the live graph again.
    if (e.valid_to) return fmt::format(kEdgeAlready, args.edge_id, e.from_text, e.relation, e.to_text);
    // Filled in by invalidate_edge and used to find the edge in the live graph. It holds the
    // edge's ends, its relation and what is still live around it, so it is meaningful only after a
    // successful change.
    store::RetiredEdge retired;
    auto changed = store::invalidate_edge(store, args.edge_id, m->graph_follower(), &retired);
    if (!changed.ok()) return fmt::format(kInvalidateFailed, changed.error().message);
    // The store reported no error but changed nothing. Returning here keeps the live graph in
    // step: an edge is switched off there only after the store has retired it.
    if (!*changed) return fmt::format(kEdgeUnchanged, args.edge_id);
    // Only this edge goes dark; a chunk it leaves without a live edge leaves
    // the graph recall with it.
    hippocampus::deactivate_causal_edge(*m, retired.from_id, retired.to_id, retired.relation, retired.around);
    // The reason appears only in this reply, as it is not passed to the store call above. The
    // influence lookup runs after the retirement, so its outcome cannot hold the retirement back.
    return fmt::format(kEdgeDone, args.edge_id, e.from_text, e.relation, e.to_text, reason_part(args.reason),
                       influence_warning(store, args.edge_id));
}

// Follows the same order as invalidate_decision: look up, refuse a retired edge, change the store,
// then switch the edge off in the graph. It gives no warning about influenced decisions.
std::string invalidate_pattern(const MemoryPtr& m, const InvalidatePatternParams& args) {
    const auto& store = m->store();
    auto found = store::meta_edge_ends(store, args.edge_id);
    if (!found.ok()) return fmt::format(kLookupFailed, found.error().message);
    if (!found->has_value()) return fmt::format(kPatternNotFound, args.edge_id);
    const store::MetaEdgeEnds& p = **found;
    // The reference p points into found, which has to outlive the graph call and the final message
    // below.
    if (p.valid_to) return fmt::format(kPatternAlready, args.edge_id, p.from_text, p.relation, p.to_text);
    auto changed = store::invalidate_meta_edge(store, args.edge_id, m->graph_follower());
    if (!changed.ok()) return fmt::format(kInvalidateFailed, changed.error().message);
    if (!*changed) return fmt::format(kPatternUnchanged, args.edge_id);
    // The graph is addressed by the ends read before the change and by the fixed kind "meta". The
    // pattern's own relation is used only in the messages, so passing p.relation here would look
    // for a different kind of edge.
    hippocampus::deactivate_causal_edge(*m, p.from_id, p.to_id, std::string(kMetaKind), store::LiveAround{});
    return fmt::format(kPatternDone, args.edge_id, p.from_text, p.relation, p.to_text, reason_part(args.reason));
}

}  // namespace qv::memory::ops

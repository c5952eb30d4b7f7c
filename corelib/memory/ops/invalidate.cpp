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

constexpr size_t kInfluenceShown = 5;
constexpr size_t kInfluenceChars = 50;

constexpr std::string_view kPatternLookup =
    "SELECT m.from_id, m.to_id, m.relation, cf.text, ct.text, m.valid_to"
    "\nFROM meta_causal_edges m"
    "\nJOIN chunks cf ON cf.id = m.from_id"
    "\nJOIN chunks ct ON ct.id = m.to_id"
    "\nWHERE m.id = ?1";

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

// The fields both operations show and patch with.
struct Retirable {
    std::string from_id;
    std::string to_id;
    std::string relation;
    std::string from_text;
    std::string to_text;
    bool retired = false;
};

std::string reason_part(const std::optional<std::string>& reason) {
    return reason ? fmt::format(kReason, *reason) : std::string();
}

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
    const std::string more =
        rows->size() > kInfluenceShown ? fmt::format(kInfluenceMore, rows->size() - kInfluenceShown) : std::string();
    return fmt::format(kInfluenceWarning, rows->size(), entries, more);
}

Result<std::optional<Retirable>> lookup_pattern(const store::CausalStore& store, int64_t id) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc.conn().prepare_cached(kPatternLookup));
    QV_CHECK(stmt.bind(1, id));
    QV_TRY(row, stmt.step());
    if (!row) return std::optional<Retirable>{};
    Retirable r;
    QV_TRY(from_id, stmt.get_text(0));
    QV_TRY(to_id, stmt.get_text(1));
    QV_TRY(relation, stmt.get_text(2));
    QV_TRY(from_text, stmt.get_text(3));
    QV_TRY(to_text, stmt.get_text(4));
    QV_TRY(valid_to, stmt.get_opt_int64(5));
    r.from_id = std::move(from_id);
    r.to_id = std::move(to_id);
    r.relation = std::move(relation);
    r.from_text = std::move(from_text);
    r.to_text = std::move(to_text);
    r.retired = valid_to.has_value();
    return std::optional<Retirable>(std::move(r));
}

}  // namespace

std::string invalidate_decision(const MemoryPtr& m, const InvalidateDecisionParams& args) {
    const auto& store = m->store();
    auto edge = store::edge_by_id(store, args.edge_id);
    if (!edge.ok()) return fmt::format(kLookupFailed, edge.error().message);
    if (!edge->has_value()) return fmt::format(kEdgeNotFound, args.edge_id);
    const store::CausalEdge& e = **edge;
    if (e.valid_to) return fmt::format(kEdgeAlready, args.edge_id, e.from_text, e.relation, e.to_text);
    auto changed = store::invalidate_edge(store, args.edge_id);
    if (!changed.ok()) return fmt::format(kInvalidateFailed, changed.error().message);
    if (!*changed) return fmt::format(kEdgeUnchanged, args.edge_id);
    // Every graph edge between the two chunks goes dark, whatever its kind.
    hippocampus::deactivate_causal_edge(*m, e.from_id, e.to_id, std::nullopt);
    return fmt::format(kEdgeDone, args.edge_id, e.from_text, e.relation, e.to_text, reason_part(args.reason),
                       influence_warning(store, args.edge_id));
}

std::string invalidate_pattern(const MemoryPtr& m, const InvalidatePatternParams& args) {
    const auto& store = m->store();
    auto found = lookup_pattern(store, args.edge_id);
    if (!found.ok()) return fmt::format(kLookupFailed, found.error().message);
    if (!found->has_value()) return fmt::format(kPatternNotFound, args.edge_id);
    const Retirable& p = **found;
    if (p.retired) return fmt::format(kPatternAlready, args.edge_id, p.from_text, p.relation, p.to_text);
    auto changed = store::invalidate_meta_edge(store, args.edge_id);
    if (!changed.ok()) return fmt::format(kInvalidateFailed, changed.error().message);
    if (!*changed) return fmt::format(kPatternUnchanged, args.edge_id);
    hippocampus::deactivate_causal_edge(*m, p.from_id, p.to_id, std::nullopt);
    return fmt::format(kPatternDone, args.edge_id, p.from_text, p.relation, p.to_text, reason_part(args.reason));
}

}  // namespace qv::memory::ops

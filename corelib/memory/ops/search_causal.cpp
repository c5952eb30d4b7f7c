// search_causal: past decision-to-outcome episodes for a query, from the
// graph recall, else the semantic edge search, else the keyword search; a
// listing by confidence without a query; and, with `explain`, the audit of
// keyword evidence that runs against the top belief.
#include "corelib/memory/ops/search_causal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "corelib/embed/embed.h"
#include "corelib/memory/detail_level.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/recall_text.h"
#include "corelib/memory/unified_recall.h"
#include "corelib/retrieval/semantic_edges.h"
#include "corelib/store/decisions.h"
#include "corelib/store/edge_search.h"
#include "corelib/util/numbers.h"
#include "corelib/util/text.h"

namespace qv::memory::ops {

namespace {

// Finds past episodes for a query and renders them as numbered text. A blank query goes straight
// to a plain listing; otherwise the searches run in turn, and the first one that yields an answer
// ends the call. Both the semantic and the keyword results pass through one list renderer, which
// applies the token budget, while the rendering of a single hit is shared with the audit. The
// public entry point wraps the ranked answer and, when an explanation is asked for, appends the
// audit, which runs a keyword search of its own and so does not depend on which search produced
// the ranked part.
constexpr uint64_t kDefaultLimit = 5;
constexpr const char* kDefaultDetail = "l2";
// The audit looks at a wider pool than the caller's limit, because opposing episodes may rank
// below the hits that were shown. This is the floor of that pool.
constexpr uint64_t kAuditMinCandidates = 20;
constexpr uint64_t kAuditCandidateFactor = 4;
constexpr size_t kL0TextChars = 40;

constexpr const char* kUntagged = "untagged";
constexpr const char* kSupersededNote = "   ⚠ superseded later by a newer memory — check it before relying on this\n";
constexpr const char* kHitL0 = "{}. (#{}) [{}] {} →({})→ {}\n";
constexpr const char* kHitL1 = "{}. (#{}) [{}] \"{}\"\n   →({})→ \"{}\" (confidence: {}%)\n{}";
constexpr const char* kHitL2 = "{}. (#{}) [{}] \"{}\"\n   →({})→ \"{}\"\n   confidence: {}%\n{}\n";

constexpr const char* kSemanticEmpty = "[semantic] 📭 No past causal episodes found matching your query.";
constexpr const char* kSemanticHeader = "[semantic/{}] Found {} past episode(s)";
constexpr const char* kSearchFailed = "❌ Search failed: {}";
constexpr const char* kBm25Empty = "[bm25] 📭 No past causal episodes found matching your query.";
constexpr const char* kBm25Header = "[bm25/{}] Found {} past episode(s)";
constexpr const char* kKeywordEmpty = "[keyword] 📭 No past causal episodes found matching your query.";
constexpr const char* kKeywordHeader = "[keyword] Found {} past episode(s) (showing {}):\n\n";
constexpr const char* kKeywordLine = "{}. (#{}) [{}] \"{}\"\n   →({})→ \"{}\"\n   confidence: {}%\n";
constexpr const char* kBudgetNote = " (token budget: {})";
constexpr const char* kTruncated = "… {} more result(s) truncated (token budget)\n";
constexpr const char* kSeedNote = "   ↳ [seed]\n";

constexpr const char* kNoContradiction = "\n⚠️ contradicting history: none found in top evidence pool.\n";
constexpr const char* kContradictionHeader =
    "\n⚠️ contradicting history ({} episode(s) opposing the top belief):\n\n";
constexpr const char* kContradictionNote = "   ↳ [contradiction: opposes the {}-belief of your top hit{}]\n\n";
constexpr const char* kNoTagScope = " (no task_tag scope)";

// A query of nothing but whitespace counts as absent, here and in the entry point, so both agree
// on when the audit makes sense.
bool query_present(const std::optional<std::string>& q) { return q && !text::trim(*q).empty(); }

// confidence × 100 rounded half away from zero, held to 0..4294967295 (NaN 0).
uint64_t confidence_pct(double confidence) {
    const double v = std::round(confidence * 100.0);
    // Written as a negated comparison because every comparison with NaN is false; `v <= 0.0` would
    // let NaN through to the cast.
    if (!(v > 0.0)) return 0;
    // Must come before the cast: converting a double that does not fit the integer type is
    // undefined behaviour.
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<uint64_t>(v);
}

// Returns a reference, so the fallback is a static string that outlives the call. When the edge
// has a tag, the reference is valid only as long as the edge.
const std::string& tag_or_untagged(const store::CausalEdge& e) {
    static const std::string kUntaggedTag = kUntagged;
    return e.task_tag ? *e.task_tag : kUntaggedTag;
}

std::string render_hit_list(std::string header, const std::vector<store::CausalEdge>& hits, const std::string& detail,
                            uint64_t budget, bool explain) {
    std::string out = std::move(header);
    if (budget != 0) out += fmt::format(kBudgetNote, budget);
    out += ":\n\n";
    // A budget of 0 means no limit; `remaining` is then never read.
    uint64_t remaining = budget;
    for (size_t i = 0; i < hits.size(); ++i) {
        auto [hit, cost] = render_causal_hit(hits[i], i + 1, detail);
        if (budget != 0) {
            // Each hit has a flat cost set by the detail level, not by its length. With a budget
            // of 250 at 100 per hit, two hits are printed and 50 is left, so the third stops the
            // loop; of 5 hits, the note reports 5 - 2 = 3 as truncated.
            if (remaining < cost) {
                out += fmt::format(kTruncated, hits.size() - i);
                break;
            }
            remaining -= cost;
        }
        if (explain) {
            // A rendered hit ends in one or more newlines depending on its level. Trimming them
            // first puts the seed note directly under the hit, followed by exactly one blank line.
            out += trim_end(hit);
            out += "\n";
            out += kSeedNote;
            out += "\n";
        } else {
            out += hit;
        }
    }
    return out;
}

std::string keyword_listing(const store::CausalStore& store, const std::optional<std::string>& task_tag,
                            const std::optional<std::string>& query, uint64_t limit, bool explain) {
    auto rows = store::search_causal_like(store, task_tag, query);
    if (!rows.ok()) return fmt::format(kSearchFailed, rows.error().to_string());
    if (rows->empty()) return kKeywordEmpty;
    // The search takes no limit, so the cut is made here and the header can give both the full
    // number of matches and the number shown.
    const size_t shown = static_cast<size_t>(std::min<uint64_t>(rows->size(), limit));
    std::string out = fmt::format(kKeywordHeader, rows->size(), shown);
    for (size_t i = 0; i < shown; ++i) {
        const auto& e = (*rows)[i];
        out += fmt::format(kKeywordLine, i + 1, e.id, tag_or_untagged(e), e.from_text, e.relation, e.to_text,
                           num::percent(e.confidence));
        if (explain) out += kSeedNote;
        out += "\n";
    }
    return out;
}

// Appends the contradiction audit to `ranked`.
std::string contradiction_audit(const store::CausalStore& store, std::string ranked,
                                const std::optional<std::string>& task_tag, const std::string& query, uint64_t limit,
                                const std::string& detail) {
    // The division tests for overflow before multiplying, so a huge limit saturates instead of
    // wrapping to a small pool. A limit of 3 gives max(12, 20) = 20 candidates and a limit of 10
    // gives 40.
    const uint64_t wanted = limit > std::numeric_limits<uint64_t>::max() / kAuditCandidateFactor
                                ? std::numeric_limits<uint64_t>::max()
                                : std::max(limit * kAuditCandidateFactor, kAuditMinCandidates);
    store::ContentId content;
    auto cands = store::search_causal_bm25(store, task_tag, query, static_cast<size_t>(wanted), &content);
    // The audit is an extra, so its failure leaves the ranked answer as it was and reports no
    // error.
    if (!cands.ok()) return ranked;

    std::optional<store::OutcomeSignal> top;
    // The top belief is the outcome class of the first candidate that has one; candidates with no
    // clear outcome are passed over.
    for (const auto& c : *cands) {
        auto cls = store::edge_outcome_class(c.edge.outcome_polarity, c.edge.to_text);
        if (cls != store::OutcomeSignal::None) {
            top = cls;
            break;
        }
    }
    if (!top) return ranked + kNoContradiction;

    const auto opposite =
        *top == store::OutcomeSignal::Positive ? store::OutcomeSignal::Negative : store::OutcomeSignal::Positive;
    // These pointers refer to edges inside `cands`, which must stay alive and unchanged until the
    // rendering below is done.
    std::vector<const store::CausalEdge*> opposing;
    for (const auto& c : *cands) {
        // Tested before the push, so a limit of 0 collects nothing and ends in the "none found"
        // note.
        if (opposing.size() >= limit) break;
        if (store::edge_outcome_class(c.edge.outcome_polarity, c.edge.to_text) == opposite) opposing.push_back(&c.edge);
    }
    // Access is queued just for the opposing episodes about to be shown, not for the whole
    // candidate pool.
    for (const auto* e : opposing) store.queue_access(content, e->id);
    if (opposing.empty()) return ranked + kNoContradiction;

    const char* belief = *top == store::OutcomeSignal::Positive ? "success" : "failure";
    const char* scope_note = task_tag ? "" : kNoTagScope;
    std::string out = std::move(ranked);
    out += fmt::format(kContradictionHeader, opposing.size());
    for (size_t i = 0; i < opposing.size(); ++i) {
        out += trim_end(render_causal_hit(*opposing[i], i + 1, detail).first);
        out += "\n";
        out += fmt::format(kContradictionNote, belief, scope_note);
    }
    return out;
}

}  // namespace

std::string trim_end(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        // Works backwards one UTF-8 character at a time: from the last byte it steps over
        // continuation bytes to the lead byte, taking at most 4 bytes. For "a" followed by the
        // ideographic space (3 bytes), end is 4 and start moves from 3 to 1; that slice decodes to
        // one whitespace character, so end becomes 1 and the next round stops at "a".
        size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        auto cps = text::to_u32(s.substr(start, end - start));
        // A slice that does not decode to exactly one character ends the trimming, so those bytes
        // stay in the result.
        if (cps.size() != 1 || !text::is_whitespace(cps[0])) break;
        end = start;
    }
    return std::string(s.substr(0, end));
}

std::pair<std::string, uint64_t> render_causal_hit(const store::CausalEdge& e, uint64_t number,
                                                   std::string_view detail_level) {
    const std::string& tag = tag_or_untagged(e);
    const DetailLevel level = detail_level_or_l2(detail_level);
    const uint64_t cost = detail_cost(level);
    if (level == DetailLevel::L0) {
        // The shortest level shows neither the confidence nor the superseded note, and it is the
        // only one that cuts the two texts.
        return {fmt::format(kHitL0, number, e.id, tag, truncate_chars(e.from_text, kL0TextChars), e.relation,
                            truncate_chars(e.to_text, kL0TextChars)),
                cost};
    }
    const char* note = e.superseded_by ? kSupersededNote : "";
    const uint64_t pct = confidence_pct(e.confidence);
    if (level == DetailLevel::L1) {
        return {fmt::format(kHitL1, number, e.id, tag, e.from_text, e.relation, e.to_text, pct, note), cost};
    }
    return {fmt::format(kHitL2, number, e.id, tag, e.from_text, e.relation, e.to_text, pct, note), cost};
}

std::string search_causal_ranked(const MemoryPtr& m, const SearchCausalParams& args) {
    const uint64_t lim = args.limit.value_or(kDefaultLimit);
    const std::string detail = args.detail_level.value_or(kDefaultDetail);
    const uint64_t budget = args.max_tokens.value_or(0);
    const bool expl = args.explain.value_or(false);
    const auto& store = m->store();

    // The listing gets the original query as passed, which may be empty text and not just absent.
    if (!query_present(args.query)) return keyword_listing(store, args.task_tag, args.query, lim, expl);

    // Any text from the graph recall is final; the later searches run only when it returns
    // nothing.
    if (auto text = hippocampus::render_recall(*m, *args.query, args.task_tag, false, lim, detail, budget, expl)) {
        return *text;
    }

    // Embedding and semantic-search failures fall through to the keyword search.
    auto vec = block_on([&] { return embed::embed_query(*args.query); });
    // Two checks are needed: the embedding call can succeed and still carry no vector, and both
    // cases lead to the keyword search.
    if (vec.ok() && vec->has_value()) {
        auto hits = retrieval::search_edges_semantic(store, **vec, *args.query, args.task_tag, lim);
        if (hits.ok()) {
            // A semantic search that worked but matched nothing is taken as the answer. Only a
            // failed one moves on to the keyword search.
            if (hits->empty()) return kSemanticEmpty;
            std::vector<store::CausalEdge> edges;
            edges.reserve(hits->size());
            // The edges are moved out of the hits to give the shared renderer a plain edge list,
            // so `hits` must not be read after this loop.
            for (auto& h : *hits) edges.push_back(std::move(h.edge));
            return render_hit_list(fmt::format(kSemanticHeader, detail, edges.size()), edges, detail, budget, expl);
        }
    }

    auto edges = search_causal_bm25_tracked(store, args.task_tag, *args.query, lim);
    if (!edges.ok()) return fmt::format(kSearchFailed, edges.error().to_string());
    if (edges->empty()) return kBm25Empty;
    return render_hit_list(fmt::format(kBm25Header, detail, edges->size()), *edges, detail, budget, expl);
}

std::string search_causal(const MemoryPtr& m, const SearchCausalParams& args) {
    std::string ranked = search_causal_ranked(m, args);
    // Without a query there is no top belief to oppose, so `explain` then affects only the
    // listing.
    if (!args.explain.value_or(false) || !query_present(args.query)) return ranked;
    return contradiction_audit(m->store(), std::move(ranked), args.task_tag, *args.query,
                               args.limit.value_or(kDefaultLimit), args.detail_level.value_or(kDefaultDetail));
}

}  // namespace qv::memory::ops

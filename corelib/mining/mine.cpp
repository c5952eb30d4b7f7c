/*
 * Finds pairs of live decisions and facts with overlapping wording and links them as meta edges.
 * load_items builds one deduplicated list; a token index proposes pairs, which cheap filters and a
 * Jaccard threshold thin out before classify_pair names the relation. Surviving pairs also feed
 * strata keyed by their shared tokens, so verdicts are drawn only after the last pair. The
 * candidates are then ranked, accepted greedily under a total and a per-item limit, and written to
 * the store only on request.
 */
#include "corelib/mining/mine.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "corelib/mining/classify.h"
#include "corelib/mining/fact_row.h"
#include "corelib/patterns/pattern_tokens.h"
#include "corelib/patterns/token_index.h"
#include "corelib/store/chunks.h"
#include "corelib/store/consolidation.h"
#include "corelib/store/edges.h"
#include "corelib/store/meta_edges.h"

namespace qv::patterns {

namespace {

constexpr std::string_view kDebugText =
    "MineReport {{ similar_to: {}, repeated: {}, contradicts: {}, refines: {}, skipped_self: {}, skipped_short: {}, "
    "capped: {}, confounded: {}, simpson: {} }}";
constexpr std::string_view kFactText = "{}: {}";
constexpr std::string_view kFactIdPrefix = "fact:";
// Items per token posting list that always open candidates; more as the
// store grows (one per thousand items).
constexpr size_t kMinPostingCap = 100;
constexpr size_t kItemsPerExtraPosting = 1000;
constexpr double kConfoundedFactor = 0.5;

struct Candidate {
    classify::Classification pair;
    std::string pattern_key;
    double similarity = 0.0;
};

// The decisions (one per normalized wording, lowest edge id first) and then
// the facts of the store, with their normalized texts.
struct Items {
    std::vector<PatternItem> items;
    std::vector<std::string> normalized;
    std::unordered_map<std::string, uint32_t> by_normalized;

    // Adds the item unless an earlier one reads the same.
    void add(PatternItem item) {
        std::string norm = store::normalize_text(item.text);
        // The index stored is the size before the push, which is the place the item is about to
        // take. The key is a copy of norm, so norm can still be moved from below.
        if (!by_normalized.try_emplace(norm, static_cast<uint32_t>(items.size())).second) return;
        normalized.push_back(std::move(norm));
        items.push_back(std::move(item));
    }
};

Result<Items> load_items(const store::CausalStore& store) {
    Items out;
    QV_TRY(edges, store::live_edges(store));
    for (auto& e : edges) {
        std::string id = e.from_id;
        std::string text = e.from_text;
        out.add({std::move(id), std::move(text), std::move(e)});
    }
    QV_CHECK(store::visit_live_fact_rows(store, [&](const sqlite::Statement& row) -> Status {
        QV_TRY(fact, read_fact_row(row));
        // Decisions were added first, so a fact that reads the same as one is dropped here. Fact 7
        // with key lang and value C++ becomes id fact:7 and text lang: C++.
        out.add(
            {fmt::format("{}{}", kFactIdPrefix, fact.id), fmt::format(kFactText, fact.key, fact.value), std::nullopt});
        return Status::Ok();
    }));
    return out;
}

// Bit (a * 31 + b) % 64 for every pair of adjacent bytes a, b: a text inside
// another has no bit the other lacks, which rules out most pairs before
// any substring search.
uint64_t bigram_signature(std::string_view text) {
    // A text of fewer than two bytes has no pair and keeps signature 0, so the bit test never
    // rules it out as the inner text. For ab the pair gives 97 * 31 + 98 = 3105, which sets bit
    // 33.
    uint64_t sig = 0;
    for (size_t k = 1; k < text.size(); ++k) {
        const unsigned pair = static_cast<unsigned char>(text[k - 1]) * 31u + static_cast<unsigned char>(text[k]);
        sig |= uint64_t{1} << (pair % 64);
    }
    return sig;
}

// True when `inner` occurs in `outer`; `sig_*` are their bigram signatures.
bool contains(const std::string& outer, uint64_t sig_outer, const std::string& inner, uint64_t sig_inner) {
    if (inner.size() > outer.size() || (sig_inner & ~sig_outer) != 0) return false;
    return outer.find(inner) != std::string::npos;
}

// Highest similarity first, then ids ascending: the order decides which pairs the link limits cut,
// and std::sort does not keep equal elements in place.
bool ranks_before(const Candidate& x, const Candidate& y) {
    if (x.similarity != y.similarity) return x.similarity > y.similarity;
    if (x.pair.from_id != y.pair.from_id) return x.pair.from_id < y.pair.from_id;
    return x.pair.to_id < y.pair.to_id;
}

void count_relation(MineReport& report, std::string_view relation) {
    if (relation == classify::kSimilarTo) ++report.similar_to;
    if (relation == classify::kRepeated) ++report.repeated;
    if (relation == classify::kContradicts) ++report.contradicts;
    if (relation == classify::kRefines) ++report.refines;
}

}  // namespace

std::string debug_text(const MineReport& r) {
    return fmt::format(kDebugText, r.similar_to, r.repeated, r.contradicts, r.refines, r.skipped_self, r.skipped_short,
                       r.capped, r.confounded, r.simpson);
}

Result<MineReport> mine_patterns(const store::CausalStore& store, const MineLimits& limits, bool write) {
    QV_TRY(loaded, load_items(store));
    const auto& items = loaded.items;
    const auto& normalized = loaded.normalized;
    const size_t n = items.size();

    const TokenSet side_effects = side_effect_tools();
    std::vector<std::vector<std::string>> token_lists;
    token_lists.reserve(n);
    for (const auto& item : items) token_lists.push_back(pattern_tokens(item.text, side_effects));
    const TokenIndex index(token_lists);
    token_lists.clear();
    std::vector<uint64_t> signatures;
    signatures.reserve(n);
    for (const auto& text : normalized) signatures.push_back(bigram_signature(text));
    // The quotient takes over only from 101000 items on: 50000 items give 50, raised to 100, while
    // 250000 give 250.
    const size_t posting_cap = std::max(n / kItemsPerExtraPosting, kMinPostingCap);

    MineReport report;
    std::vector<Candidate> candidates;
    std::unordered_map<std::string, classify::StratumRecord> strata;
    std::vector<uint32_t> later;
    for (uint32_t i = 0; i < n; ++i) {
        index.later_candidates(i, posting_cap, later);
        const auto& set_i = index.token_set(i);
        for (uint32_t j : later) {
            const auto& set_j = index.token_set(j);
            if (std::ranges::equal(set_i, set_j)) {
                ++report.skipped_self;
                continue;
            }
            if (contains(normalized[i], signatures[i], normalized[j], signatures[j]) ||
                contains(normalized[j], signatures[j], normalized[i], signatures[i])) {
                ++report.skipped_self;
                continue;
            }
            if (set_i.size() < limits.min_tokens || set_j.size() < limits.min_tokens) {
                ++report.skipped_short;
                continue;
            }
            const double similarity = index.jaccard(i, j);
            // A similarity equal to the threshold passes. Pairs dropped here appear in no count of
            // the report.
            if (limits.similarity_threshold > similarity) continue;
            Candidate c{classify::classify_pair(items[i], items[j], similarity),
                        join_sorted_distinct(index.shared_tokens(i, j)), similarity};
            classify::StratumRecord& record = strata[c.pattern_key];
            if (!items[i].is_fact()) classify::record_stratum(record, *items[i].edge);
            if (!items[j].is_fact()) classify::record_stratum(record, *items[j].edge);
            candidates.push_back(std::move(c));
        }
    }

    std::unordered_map<std::string, classify::StrataVerdict> verdicts;
    // Has to wait for the full pass, since a later pair can still add to a key that an earlier
    // candidate uses.
    for (const auto& [key, record] : strata) verdicts.emplace(key, classify::strata_verdict(record));
    std::sort(candidates.begin(), candidates.end(), ranks_before);

    uint64_t written = 0;
    std::unordered_map<std::string, uint64_t> per_item;
    for (const auto& c : candidates) {
        // Once the total is reached nothing more is accepted, but the loop runs on so that capped
        // counts every pair left over.
        if (written >= limits.max_links_per_cycle) {
            ++report.capped;
            continue;
        }
        // A new id starts at 0. The second insertion may rehash the map, which leaves from_count
        // valid because unordered_map keeps references to its elements.
        uint64_t& from_count = per_item[c.pair.from_id];
        uint64_t& to_count = per_item[c.pair.to_id];
        // With a per-item limit of 2 and pairs A-B at 0.9, A-C at 0.8 and A-D at 0.7, the third is
        // capped even though D has no link yet.
        if (from_count >= limits.max_links_per_node || to_count >= limits.max_links_per_node) {
            ++report.capped;
            continue;
        }
        ++from_count;
        ++to_count;
        ++written;
        const classify::StrataVerdict& verdict = verdicts.at(c.pattern_key);
        // The limits and counts do not depend on write, so a run without writing reports the same
        // picks. A failed upsert returns its error at once in place of the report.
        if (write) {
            const double confidence = verdict.confounded ? c.pair.confidence * kConfoundedFactor : c.pair.confidence;
            QV_TRY(id, store::upsert_meta_edge(store, c.pair.from_id, c.pair.to_id, c.pair.relation, c.pair.note,
                                               confidence, verdict.strata, verdict.confounded, verdict.simpson));
            (void)id;
        }
        count_relation(report, c.pair.relation);
        if (verdict.confounded) ++report.confounded;
        if (verdict.simpson) ++report.simpson;
    }
    return report;
}

}  // namespace qv::patterns

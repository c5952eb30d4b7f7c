/*
 * Stamps the protected edges as accessed, and links decisions from different tasks whose meta
 * edges read alike. The transfer turns each meta edge into numbered tags and a token list, finds
 * similar pairs through a token index, and ranks them before accepting any, so the link limits are
 * spent on the best matches first. Items, token lists and index entries all share the position of
 * their row in the list of meta edges, which must therefore stay unchanged until the last link is
 * written.
 */
#include "corelib/consolidate/rem.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/store/consolidation.h"
#include "corelib/store/meta_edges.h"
#include "corelib/tokens/pattern_tokens.h"
#include "corelib/tokens/token_index.h"

namespace qv::consolidate::stages {

namespace {

constexpr int64_t kMetaEdgesRead = 10000;
constexpr std::string_view kSimilarTo = "similar_to";
constexpr std::string_view kTransferNote = "cross-domain transfer: \"{}\" ↔ \"{}\" (相似模式跨任务迁移)";

// One live meta edge as a transfer item; decisions and tags as numbers.
struct Item {
    uint32_t decision = 0;       // number of from_id
    std::vector<uint32_t> tags;  // sorted distinct tag numbers
    bool fresh = true;           // may start a pair
};

struct Candidate {
    uint32_t i = 0;
    uint32_t j = 0;
    double similarity = 0.0;
};

// Numbers for texts, in order of first sight.
class Numbering {
public:
    uint32_t of(const std::string& text) {
        // The size is read before the insertion, so the first text gets 0 and the next new one 1;
        // a known text keeps its number.
        auto [it, fresh] = numbers_.try_emplace(text, static_cast<uint32_t>(numbers_.size()));
        return it->second;
    }

private:
    std::unordered_map<std::string, uint32_t> numbers_;
};

// Walks both lists in step, always advancing the smaller side, which is correct only because the
// tags are sorted.
bool share_any(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    size_t x = 0;
    size_t y = 0;
    while (x < a.size() && y < b.size()) {
        if (a[x] == b[y]) return true;
        if (a[x] < b[y]) {
            ++x;
        } else {
            ++y;
        }
    }
    return false;
}

}  // namespace

Result<uint64_t> mark_reactivated(const store::CausalStore& store, const ProtectedSet& protected_ids, bool dry_run,
                                  int64_t now) {
    if (dry_run || protected_ids.empty()) return uint64_t{0};
    std::vector<int64_t> ids(protected_ids.begin(), protected_ids.end());
    // A set has no dependable order; sorting makes the ids go to the store in the same order each
    // time.
    std::sort(ids.begin(), ids.end());
    QV_TRY(changed, store::mark_edges_accessed(store, ids, now));
    return static_cast<uint64_t>(changed);
}

Result<uint64_t> rem_transfer(const store::CausalStore& store, const ConsolidationConfig& config, bool dry_run,
                              const MetaSnapshot& snapshot) {
    QV_TRY(metas, store::meta_edges(store, std::nullopt, std::nullopt, kMetaEdgesRead));
    if (metas.size() < 2) return uint64_t{0};

    const patterns::TokenSet side_effects = patterns::side_effect_tools();
    Numbering decisions;
    Numbering tags;
    std::vector<Item> items;
    std::vector<std::vector<std::string>> token_lists;
    items.reserve(metas.size());
    token_lists.reserve(metas.size());
    // A dry run, or an empty snapshot, leaves every item fresh.
    const bool check_freshness = !dry_run && !snapshot.empty();
    for (const auto& m : metas) {
        Item item;
        item.decision = decisions.of(m.from_id);
        QV_TRY(tag_texts, store::decision_task_tags(store, m.from_id, m.to_id));
        for (const auto& t : tag_texts) item.tags.push_back(tags.of(t));
        std::sort(item.tags.begin(), item.tags.end());
        // Different tag texts have different numbers, so this removes only tags that were returned
        // more than once.
        item.tags.erase(std::unique(item.tags.begin(), item.tags.end()), item.tags.end());
        if (check_freshness) {
            auto seen = snapshot.find(m.id);
            // Fresh means absent from the snapshot, or present with another discovery time, so a
            // meta edge that was already there and has not changed since starts no pair. It may
            // still be the second member of one.
            item.fresh = seen == snapshot.end() || seen->second != m.discovered_at;
        }
        items.push_back(std::move(item));
        token_lists.push_back(patterns::pattern_tokens(m.from_text + " " + m.to_text, side_effects));
    }
    const patterns::TokenIndex index(token_lists);
    token_lists.clear();

    // Decision pairs already linked by a live similar_to edge, either way.
    std::set<std::pair<std::string_view, std::string_view>> linked;
    for (const auto& m : metas) {
        // The set holds views into the strings of the meta edges, so those must outlive it and not
        // be modified.
        if (m.relation == kSimilarTo) linked.emplace(m.from_id, m.to_id);
    }
    auto is_linked = [&](const std::string& a, const std::string& b) {
        // A link is stored in one direction only, so both are looked up.
        return linked.count({a, b}) != 0 || linked.count({b, a}) != 0;
    };

    // Below a positive threshold only pairs that share rare enough tokens can
    // qualify; otherwise (0 or less, or NaN) every pair is compared.
    std::optional<patterns::PrefixFilter> filter;
    if (config.similarity_threshold > 0.0) filter.emplace(index, config.similarity_threshold);
    std::vector<Candidate> candidates;
    std::vector<uint32_t> later;
    for (uint32_t i = 0; i < items.size(); ++i) {
        // An item without tags is left out on either side, because nothing shows which task it
        // belongs to.
        if (!items[i].fresh || items[i].tags.empty()) continue;
        if (filter) {
            filter->later_candidates(i, later);
        } else {
            later.resize(items.size() - i - 1);
            // Without the filter, the list is simply every position after i, so each pair comes up
            // once.
            std::iota(later.begin(), later.end(), i + 1);
        }
        for (uint32_t j : later) {
            if (items[i].decision == items[j].decision || items[j].tags.empty()) continue;
            // One common tag means the two decisions already meet in a task, so the pair would not
            // be a transfer across tasks.
            if (share_any(items[i].tags, items[j].tags)) continue;
            const double similarity = index.jaccard(i, j);
            // The filter only narrows the choice; the exact similarity decides here. A NaN
            // threshold makes this comparison false, so no pair is dropped by it.
            if (similarity < config.similarity_threshold) continue;
            if (is_linked(metas[i].from_id, metas[j].from_id)) continue;
            candidates.push_back({i, j, similarity});
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        // Equal similarities fall back to reading order, which makes the choice under the limits
        // repeatable.
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        if (a.i != b.i) return a.i < b.i;
        return a.j < b.j;
    });

    uint64_t accepted = 0;
    std::unordered_map<uint32_t, uint64_t> per_decision;
    // Several meta edges can join the same two decisions: one transfer each.
    std::set<std::pair<uint32_t, uint32_t>> transferred;
    // Greedy, best pair first. With one link per decision and pairs A-B at 0.9, A-C at 0.8 and C-D
    // at 0.7, A-B is accepted, A-C is refused because A is full, and C-D is still accepted.
    for (const auto& c : candidates) {
        if (accepted >= config.max_links_per_cycle) break;
        const uint32_t a = items[c.i].decision;
        const uint32_t b = items[c.j].decision;
        // The smaller number goes first, so A-B and B-A are the same entry.
        if (transferred.count({std::min(a, b), std::max(a, b)})) continue;
        uint64_t& count_a = per_decision[a];
        // This insertion may rehash the map, but references to unordered_map elements stay valid,
        // so count_a can still be used.
        uint64_t& count_b = per_decision[b];
        if (count_a >= config.max_links_per_node || count_b >= config.max_links_per_node) continue;
        ++count_a;
        ++count_b;
        ++accepted;
        transferred.emplace(std::min(a, b), std::max(a, b));
        // Skips only the write: the limits above were already charged, so a dry run applies them
        // in the same way.
        if (dry_run) continue;
        const auto& first = metas[c.i];
        const auto& second = metas[c.j];
        QV_TRY(id, store::upsert_meta_edge(store, first.from_id, second.from_id, kSimilarTo,
                                           fmt::format(kTransferNote, first.from_text, second.from_text), c.similarity,
                                           std::nullopt, std::nullopt, std::nullopt));
        (void)id;
    }
    return accepted;
}

}  // namespace qv::consolidate::stages

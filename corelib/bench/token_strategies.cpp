/*
 * Renders one query's results in three ways, so that the size of the texts can be compared. A
 * keyword search feeds the first text directly; its hits are then fused with those of a substring
 * search, and the fused list feeds both the second text and the lower parts of the third. The
 * third opens with recent decisions, which do not depend on the query. Entry counts are kept
 * beside each text and count rendered items, not distinct edges.
 */
#include "corelib/bench/token_strategies.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "corelib/memory/ops/search_causal.h"
#include "corelib/memory/unified_recall.h"
#include "corelib/store/edge_search.h"
#include "corelib/store/edges.h"

namespace qv::cli::bench {
namespace {

constexpr std::string_view kDirectoryLine = "{}. [{}] {} →({})→ {}\n";
constexpr int64_t kDirectoryRows = 3;
constexpr size_t kOverviewEdges = 5;
constexpr size_t kDetailEdges = 3;

// The first `count` edges at the detail level, numbered from 1, concatenated.
std::string render_at(const std::vector<store::CausalEdge>& edges, size_t count, std::string_view level = "l2") {
    std::string out;
    for (size_t i = 0; i < count && i < edges.size(); ++i) {
        out += memory::ops::render_causal_hit(edges[i], i + 1, level).first;
    }
    return out;
}

// The keyword hits and the substring hits fused by rank, at most `topk`
// edges; an edge both searches found appears once.
std::vector<store::CausalEdge> fuse(std::vector<store::CausalEdge> keyword, std::vector<store::CausalEdge> substring,
                                    uint64_t topk) {
    // The fusion ranks lists of text ids, so the edges wait in a map by number and are fetched
    // again afterwards.
    std::vector<std::string> keyword_ids, substring_ids;
    for (const auto& e : keyword) keyword_ids.push_back(std::to_string(e.id));
    for (const auto& e : substring) substring_ids.push_back(std::to_string(e.id));
    std::unordered_map<int64_t, store::CausalEdge> by_id;
    for (auto& e : keyword) by_id.insert_or_assign(e.id, std::move(e));
    // For an edge found by both searches, the substring search's copy replaces the keyword one.
    for (auto& e : substring) by_id.insert_or_assign(e.id, std::move(e));

    std::vector<store::CausalEdge> fused;
    for (const auto& [id_text, score] : memory::ops::rrf_fuse({keyword_ids, substring_ids})) {
        if (fused.size() >= topk) break;
        int64_t id = 0;
        const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
        // The whole text must be a number; an id that is not is skipped and takes no place among
        // the topk.
        if (ec != std::errc() || end != id_text.data() + id_text.size()) continue;
        auto it = by_id.find(id);
        if (it != by_id.end()) fused.push_back(it->second);
    }
    return fused;
}

std::string directory_block(const store::CausalStore& store, uint64_t& lines) {
    std::string out;
    auto rows = store::recent_decisions(store, kDirectoryRows);
    // A failed query yields an empty block and leaves the count unchanged, so the entry total
    // stays in step with the text.
    if (!rows) return out;
    for (const auto& row : *rows) {
        ++lines;
        out += fmt::format(kDirectoryLine, lines, row.task_tag.value_or("untagged"), row.decision, row.relation,
                           row.outcome);
    }
    return out;
}

}  // namespace

StrategyTexts strategy_texts(const store::CausalStore& store, std::string_view query, uint64_t topk) {
    StrategyTexts t;
    auto keyword = memory::search_causal_bm25_tracked(store, std::nullopt, query, topk);
    auto keyword_hits = keyword ? std::move(keyword).value() : std::vector<store::CausalEdge>{};
    t.raw_entries = static_cast<size_t>(std::min<uint64_t>(topk, keyword_hits.size()));
    // Must come before the fusion below, which moves the keyword hits away.
    t.raw = render_at(keyword_hits, t.raw_entries);

    auto substring = store::search_causal_like(store, std::nullopt, std::string(query));
    // The substring search is given no limit, so the cut to topk happens in the fusion, after both
    // rankings have counted.
    auto fused = fuse(std::move(keyword_hits),
                      substring ? std::move(substring).value() : std::vector<store::CausalEdge>{}, topk);
    t.rrf_entries = fused.size();
    t.rrf = render_at(fused, fused.size());

    uint64_t directory_lines = 0;
    t.layered = directory_block(store, directory_lines);
    t.layered += render_at(fused, kOverviewEdges, "l1");
    t.layered += render_at(fused, kDetailEdges);
    // The leading fused edges appear at both levels and count twice: 3 directory lines and 4 fused
    // edges give 3 + 4 + 3 = 10.
    t.layered_entries = directory_lines + std::min(fused.size(), kOverviewEdges) + std::min(fused.size(), kDetailEdges);
    return t;
}

}  // namespace qv::cli::bench

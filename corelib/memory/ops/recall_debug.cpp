/*
 * Runs one unified recall, flattens its fact and causal hits into a single list of key, text and
 * rank, orders that list and writes it into a JSON object beside the recall's own statistics. The
 * key built for each hit is also what finds its note in the recall's explanations, so both must
 * come from the same key functions. The clock starts before the recall and stops before the JSON
 * is built.
 */
#include "corelib/memory/ops/recall_debug.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corelib/memory/memory.h"
#include "corelib/memory/unified_recall.h"

namespace qv::memory::ops {

namespace {

struct RecallDebugHit {
    std::string key;
    std::string content;
    uint64_t rank = 0;
};

}  // namespace

nlohmann::json recall_debug_answer(Memory& memory, std::string_view query, uint64_t topk) {
    using nlohmann::json;
    const auto started = std::chrono::steady_clock::now();
    UnifiedRecall recall = unified_recall(memory, query, std::nullopt, std::nullopt, topk);

    std::vector<RecallDebugHit> hits;
    hits.reserve(recall.facts.size() + recall.causal.size());
    for (const auto& f : recall.facts)
        hits.push_back(
            {fact_key(f.fact.id), fmt::format("[{}] {} = \"{}\"", f.fact.scope, f.fact.key, f.fact.value), f.rank});
    for (const auto& c : recall.causal)
        hits.push_back({causal_key(c.edge.id),
                        fmt::format("\"{}\" →({})→ \"{}\"", c.edge.from_text, c.edge.relation, c.edge.to_text),
                        c.rank});
    // Ranks 2, 1 from facts and 1 from causal come out as fact 1, causal 1, fact 2: on a tie the
    // stable sort keeps the insertion order above.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.rank < b.rank; });
    const double latency_ms =
        std::max(0.0, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());

    // nlohmann::json keeps members in a std::map: byte order of their names.
    json answer = json::object();
    answer["query"] = std::string(query);
    answer["mode"] = std::string(recall.mode);
    answer["latency_ms"] = std::isfinite(latency_ms) ? json(latency_ms) : json(nullptr);
    json seeds = json::array();
    for (const auto& s : recall.seeds) seeds.push_back({{"id", s.id}, {"source", std::string(s.source)}});
    answer["seeds"] = std::move(seeds);
    answer["activated_nodes"] = recall.activated_nodes;
    answer["max_hop"] = recall.max_hop;
    answer["hop_counts_surfaced"] = recall.hop_counts_surfaced;
    json results = json::array();
    for (auto& h : hits) {
        // Looked up before the initializer below moves h.key away; after the move the key could no
        // longer be searched for.
        auto note = recall.explanations.find(h.key);
        results.push_back({{"content", std::move(h.content)},
                           {"explain", note == recall.explanations.end() ? json(nullptr) : json(note->second)},
                           {"key", std::move(h.key)},
                           {"rank", h.rank}});
    }
    answer["results"] = std::move(results);
    return answer;
}

}  // namespace qv::memory::ops

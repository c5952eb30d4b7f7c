#include "corelib/retrieval/seeds.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "corelib/embed/embed.h"
#include "corelib/memory/memory.h"
#include "corelib/observability/metrics.h"
#include "corelib/patterns/tokenizer.h"
#include "corelib/retrieval/semantic_edges.h"
#include "corelib/store/fact_search.h"
#include "corelib/store/vectors.h"

namespace qv::retrieval {

namespace {

// Chunks and facts sharing the most distinct tokens with the query. A fact
// posting needs a live fact row behind it: a posting left by a fact that no
// longer exists could never be placed in the graph. {} = one "?" per token.
constexpr std::string_view kKeywordSeedsHead =
    "SELECT b.chunk_id, COUNT(DISTINCT b.token) AS overlap\n"
    "FROM bm25_index b\n"
    "LEFT JOIN agent_facts af\n"
    "  ON b.chunk_id LIKE 'fact:%'\n"
    " AND af.id = CAST(substr(b.chunk_id, 6) AS INTEGER)\n"
    "WHERE b.token IN (";
constexpr std::string_view kKeywordSeedsLive =
    ")\n  AND (b.chunk_id NOT LIKE 'fact:%' OR (af.id IS NOT NULL AND af.valid_to IS NULL))";
constexpr std::string_view kKeywordSeedsScope = " AND (af.id IS NULL OR af.scope = ?)";
constexpr std::string_view kKeywordSeedsTail = " GROUP BY b.chunk_id ORDER BY overlap DESC, b.chunk_id LIMIT ?";

// Keyword stage; absent when it failed (then no counter is raised).
std::optional<std::vector<std::string>> keyword_seeds(const store::CausalStore& store, std::string_view query,
                                                      const std::optional<std::string>& scope) {
    const auto tokens = patterns::tokenizer::tokenize(query, true);
    if (tokens.empty()) return std::vector<std::string>{};

    std::string sql(kKeywordSeedsHead);
    for (size_t i = 0; i < tokens.size(); ++i) sql += i ? ",?" : "?";
    sql += kKeywordSeedsLive;
    if (scope) sql += kKeywordSeedsScope;
    sql += kKeywordSeedsTail;

    auto pc = store.conn();
    if (!pc.ok()) return std::nullopt;
    auto stmt = (*pc)->prepare(sql);
    if (!stmt.ok()) return std::nullopt;
    int idx = 0;
    for (const auto& t : tokens) {
        if (!stmt->bind(++idx, t).ok()) return std::nullopt;
    }
    if (scope && !stmt->bind(++idx, *scope).ok()) return std::nullopt;
    if (!stmt->bind(++idx, static_cast<int64_t>(kSeedStageLimit)).ok()) return std::nullopt;

    std::vector<std::string> ids;
    while (true) {
        auto row = stmt->step();
        if (!row.ok()) return std::nullopt;
        if (!*row) break;
        ids.push_back(stmt->column_text(0));
    }
    return ids;
}

// The 16 chunks whose stored vectors lie closest to the query vector.
std::vector<std::string> chunk_vector_seeds(const store::CausalStore& store, const std::vector<float>& query) {
    auto rows = store::chunk_vectors(store);
    if (!rows.ok()) return {};
    std::vector<std::pair<double, std::string>> scored;
    scored.reserve(rows->size());
    for (auto& r : *rows) {
        auto v = store::decode_vector(r.blob);
        if (!v.ok()) continue;
        scored.emplace_back(store::cosine_similarity(query, *v), std::move(r.chunk_id));
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        // Total order: NaN (impossible from finite vectors, but tolerated) last.
        if (std::isnan(a.first)) return false;
        if (std::isnan(b.first)) return true;
        return a.first > b.first;
    });
    if (scored.size() > kSeedStageLimit) scored.resize(kSeedStageLimit);
    std::vector<std::string> ids;
    ids.reserve(scored.size());
    for (auto& s : scored) ids.push_back(std::move(s.second));
    return ids;
}

}  // namespace

void bump_recall_counter(std::string_view label, uint64_t count) {
    observability::registry().add_recall_seeds(label, count);
}

std::vector<RecallSeed> gather_recall_seeds(memory::Memory& memory, std::string_view query,
                                            const std::optional<std::string>& task_tag,
                                            const std::optional<std::string>& scope) {
    const store::CausalStore& store = memory.store();
    std::vector<RecallSeed> seeds;

    if (auto ids = keyword_seeds(store, query, scope)) {
        bump_recall_counter(kSourceBm25, ids->size());
        for (auto& id : *ids) seeds.push_back({std::move(id), kSourceBm25});
    }

    auto embedded = memory::block_on([&] { return embed::embed_query(query); });
    if (embedded.ok() && embedded->has_value()) {
        const std::vector<float>& vec = **embedded;
        uint64_t semantic = 0;
        if (auto facts = store::search_facts_semantic(store, vec, scope, kSeedStageLimit); facts.ok()) {
            for (const auto& f : *facts) {
                seeds.push_back({"fact:" + std::to_string(f.fact.id), kSourceSemantic});
                ++semantic;
            }
        }
        if (auto edges = search_edges_semantic(store, vec, query, task_tag, kSeedStageLimit); edges.ok()) {
            for (const auto& e : *edges) {
                seeds.push_back({e.edge.from_id, kSourceSemantic});
                ++semantic;
            }
        }
        for (auto& id : chunk_vector_seeds(store, vec)) {
            seeds.push_back({std::move(id), kSourceSemanticChunk});
            ++semantic;
        }
        bump_recall_counter(kSourceSemantic, semantic);
    }

    std::unordered_set<std::string> seen;
    std::vector<RecallSeed> unique;
    unique.reserve(seeds.size());
    for (auto& s : seeds) {
        if (seen.insert(s.id).second) unique.push_back(std::move(s));
    }
    return unique;
}

}  // namespace qv::retrieval

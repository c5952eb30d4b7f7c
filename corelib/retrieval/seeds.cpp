#include "corelib/retrieval/seeds.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "corelib/embed/embed.h"
#include "corelib/observability/metrics.h"
#include "corelib/patterns/tokenizer.h"
#include "corelib/retrieval/semantic_edges.h"
#include "corelib/store/fact_search.h"
#include "corelib/store/vectors.h"

namespace qv::retrieval {

namespace {

// Postings of one token (the primary key makes each (token, id) unique, so
// counting rows over distinct tokens counts distinct shared tokens).
constexpr std::string_view kPostingsOfToken = "SELECT chunk_id FROM bm25_index WHERE token = ?1 ORDER BY chunk_id";
// Whether a fact posting may seed: its fact row must exist and be live (a
// posting left by a fact that no longer exists could never be placed in the
// graph), and be of the scope when one is given.
constexpr std::string_view kFactOfPosting =
    "SELECT scope FROM agent_facts WHERE id = CAST(?1 AS INTEGER) AND valid_to IS NULL";

// SQLite's LIKE 'fact:%': the prefix compared ignoring ASCII case.
bool is_fact_posting(std::string_view id) {
    constexpr std::string_view kPrefix = "fact:";
    if (id.size() < kPrefix.size()) return false;
    for (size_t i = 0; i < kPrefix.size(); ++i) {
        char c = id[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kPrefix[i]) return false;
    }
    return true;
}

// Keyword stage: the ids sharing the most distinct tokens with the query,
// ties by id (byte order), at most kSeedStageLimit. Absent when it failed
// (then no counter is raised). Postings are merged here rather than counted
// by a GROUP BY, which sorts every posting of a common token through a
// temporary tree.
std::optional<std::vector<std::string>> keyword_seeds(const store::CausalStore& store, std::string_view query,
                                                      const std::optional<std::string>& scope) {
    auto tokens = patterns::tokenizer::tokenize(query, true);
    if (tokens.empty()) return std::vector<std::string>{};
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());

    auto pc = store.conn();
    if (!pc.ok()) return std::nullopt;

    // One posting stream per token, each in id order; merging them yields
    // every id once, in ascending order, with the number of streams naming
    // it, so each overlap bucket fills already sorted and nothing is hashed.
    struct Stream {
        sqlite::Statement stmt;
        std::string current;
        bool live = false;
    };
    auto advance = [](Stream& s) -> bool {
        auto row = s.stmt.step();
        if (!row.ok()) return false;
        s.live = *row;
        if (s.live) s.current = s.stmt.column_text(0);
        return true;
    };
    std::vector<Stream> streams;
    streams.reserve(tokens.size());
    for (const auto& t : tokens) {
        auto stmt = (*pc)->prepare_cached(kPostingsOfToken);
        if (!stmt.ok() || !stmt->bind(1, t).ok()) return std::nullopt;
        streams.push_back({std::move(stmt).value(), {}, false});
        if (!advance(streams.back())) return std::nullopt;
    }
    const uint32_t top = static_cast<uint32_t>(tokens.size());
    std::vector<std::vector<std::string>> buckets(top + 1);
    while (true) {
        const std::string* least = nullptr;
        for (const auto& s : streams) {
            if (s.live && (!least || s.current < *least)) least = &s.current;
        }
        if (!least) break;
        std::string id = *least;
        uint32_t n = 0;
        for (auto& s : streams) {
            if (s.live && s.current == id) {
                ++n;
                if (!advance(s)) return std::nullopt;
            }
        }
        buckets[n].push_back(std::move(id));
    }
    streams.clear();  // statements back to the cache before the next one

    std::vector<std::string> ids;
    auto fact_stmt = (*pc)->prepare_cached(kFactOfPosting);
    if (!fact_stmt.ok()) return std::nullopt;
    for (uint32_t n = top; n >= 1 && ids.size() < kSeedStageLimit; --n) {
        for (const std::string& id : buckets[n]) {
            if (ids.size() >= kSeedStageLimit) break;
            if (is_fact_posting(id)) {
                fact_stmt->reset();
                if (!fact_stmt->bind(1, std::string_view(id).substr(5)).ok()) return std::nullopt;
                auto row = fact_stmt->step();
                if (!row.ok()) return std::nullopt;
                if (!*row) continue;
                if (scope && fact_stmt->column_text(0) != *scope) continue;
            }
            ids.push_back(id);
        }
    }
    return ids;
}

// The 16 chunks whose stored vectors lie closest to the query vector, ties
// in scan order; none when the scan fails. Vectors are scored straight from
// the rows, without a copy of each blob.
std::vector<std::string> chunk_vector_seeds(const store::CausalStore& store, const std::vector<float>& query) {
    auto pc = store.conn();
    if (!pc.ok()) return {};
    auto stmt = (*pc)->prepare_cached(store::CHUNK_VECTOR_SCAN_SQL);
    if (!stmt.ok()) return {};
    store::CosineScorer scorer(query);
    std::vector<std::string> chunk_ids;  // one per scored blob
    for (;;) {
        auto more = stmt->step();
        if (!more.ok()) return {};
        if (!*more) break;
        if (stmt->column_type(0) != sqlite::ColumnType::Text || stmt->column_type(1) != sqlite::ColumnType::Blob) {
            return {};
        }
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt->raw(), 1));
        const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt->raw(), 1));
        if (size % 4 != 0) continue;
        scorer.add(std::span<const uint8_t>(data, size));
        chunk_ids.push_back(stmt->column_text(0));
    }
    scorer.flush();
    const std::vector<double>& scores = scorer.scores();

    // Total order: NaN (impossible from finite vectors, but tolerated) last;
    // equal scores keep scan order, as a stable sort would.
    std::vector<uint32_t> order(scores.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    const size_t take = std::min<size_t>(kSeedStageLimit, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(),
                      [&](uint32_t a, uint32_t b) {
                          const double x = scores[a], y = scores[b];
                          if (std::isnan(x) != std::isnan(y)) return std::isnan(y);
                          if (!std::isnan(x) && x != y) return x > y;
                          return a < b;
                      });
    order.resize(take);

    std::vector<std::string> ids;
    ids.reserve(take);
    for (uint32_t i : order) ids.push_back(std::move(chunk_ids[i]));
    return ids;
}

}  // namespace

void bump_recall_counter(std::string_view label, uint64_t count) {
    observability::registry().add_recall_seeds(label, count);
}

std::vector<RecallSeed> gather_recall_seeds(const store::CausalStore& store, std::string_view query,
                                            const std::optional<std::string>& task_tag,
                                            const std::optional<std::string>& scope) {
    SemanticScans unused;
    return gather_recall_seeds(store, query, task_tag, scope, unused);
}

std::vector<RecallSeed> gather_recall_seeds(const store::CausalStore& store, std::string_view query,
                                            const std::optional<std::string>& task_tag,
                                            const std::optional<std::string>& scope, SemanticScans& scans) {
    std::vector<RecallSeed> seeds;

    if (auto ids = keyword_seeds(store, query, scope)) {
        bump_recall_counter(kSourceBm25, ids->size());
        for (auto& id : *ids) seeds.push_back({std::move(id), kSourceBm25});
    }

    auto embedded = embed::embed_query(query);  // blocks while the endpoint answers
    if (embedded.ok() && embedded->has_value()) {
        const std::vector<float>& vec = **embedded;
        scans.vector = vec;
        uint64_t semantic = 0;
        store::FactScan fact_scan;
        if (auto facts = store::search_facts_semantic(store, vec, scope, kSeedStageLimit, fact_scan); facts.ok()) {
            scans.facts = std::move(fact_scan);
            for (const auto& f : *facts) {
                seeds.push_back({"fact:" + std::to_string(f.fact.id), kSourceSemantic});
                ++semantic;
            }
        }
        EdgeScan edge_scan;
        if (auto edges = search_edges_semantic(store, vec, query, task_tag, kSeedStageLimit, edge_scan); edges.ok()) {
            scans.edges = std::move(edge_scan);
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

// Seed gathering of the hybrid causal recall: the ids from which spreading
// activation starts, found by four cheap searches in a fixed order (keyword
// overlap, then, with a query embedding, semantic facts, semantic edges and
// chunk vectors), de-duplicated, each tagged with the stage that found it.
//
// Every stage is best effort: a failing stage contributes nothing, silently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/retrieval/prepared_query.h"
#include "corelib/retrieval/semantic_edges.h"
#include "corelib/store/fact_search.h"
#include "corelib/store/store.h"

namespace qv::retrieval {

// Seed sources.
inline constexpr std::string_view kSourceBm25 = "bm25";
inline constexpr std::string_view kSourceSemantic = "semantic";
inline constexpr std::string_view kSourceSemanticChunk = "semantic-chunk";

// Each search stage returns at most this many ids.
inline constexpr uint64_t kSeedStageLimit = 16;

// Test step (util/test_steps.h): the keyword stage of a query with many
// posted tokens (a pasted log) begins counting their postings, in its read
// of the store, on the caller's thread once its other parts are under way.
inline constexpr std::string_view kStepCountingPostings = "keyword seeds counting postings";

// A chunk id, or "fact:" and a fact id; `source` is one of the constants above.
// `strength` is how well the id matched, in [0, 1]: the share of the query's
// distinct tokens it holds (keywords) or its similarity to the query vector
// (cosine, an edge's with its entity lift, clamped). Spreading activation
// starts the seed in proportion to it, so a close match outranks a loose one.
struct RecallSeed {
    std::string id;
    std::string_view source;
    float strength = 1.0f;
};

// Keyword postings held in memory: per token asked, the ranks of the ids
// posted under it, ascending, where ranks order ids as a PostingCursor
// streams them; `id` names a rank. Empty for a token without postings.
struct PostingLists {
    std::vector<std::span<const uint32_t>> ranks;
    std::function<std::string_view(uint32_t rank)> id;
    std::shared_ptr<const void> keep;  // owns what `ranks` and `id` view
};
// Answers the postings of `tokens` as the database holds them for `conn`
// now, or nullopt, when the keyword stage then reads them in SQL.
using PostingSource =
    std::function<std::optional<PostingLists>(sqlite::Connection& conn, const std::vector<std::string_view>& tokens)>;

// The seeds of `query`, first occurrence of each id kept (with its source);
// an id found by several stages keeps the best strength among them.
// Raises the "bm25" seed counter after the keyword stage ran (by 0 for a
// query without tokens) and the "semantic" counter whenever a query vector
// was obtained (by the ids the three vector stages found, before
// de-duplication). A posting whose id begins with "fact:" in any letter
// case is left out when the fact row it names is retired or, with `scope`,
// of another scope; one naming no fact row counts like a chunk's. May block
// while the query is embedded. Takes no lock but the store's. Never fails.
std::vector<RecallSeed> gather_recall_seeds(const store::CausalStore& store, std::string_view query,
                                            const std::optional<std::string>& task_tag,
                                            const std::optional<std::string>& scope);

// The vector stages' scans, kept so that a later search with the same query
// vector, scope and tag can rank them instead of scanning again.
struct SemanticScans {
    std::optional<std::vector<float>> vector;  // absent: no query vector
    std::optional<store::FactScan> facts;      // absent: that stage failed
    std::optional<EdgeScan> edges;
};

// The same for a prepared query (its vector asked here when not yet kept),
// keeping the vector stages' scans in `scans`; the keyword stage asks
// `postings` (when given) before reading them in SQL.
std::vector<RecallSeed> gather_recall_seeds(const store::CausalStore& store, PreparedQuery& query,
                                            const std::optional<std::string>& task_tag,
                                            const std::optional<std::string>& scope, SemanticScans& scans,
                                            const PostingSource& postings = {});

// Adds `count` to the recall-seed counter of `label` (created at 0).
void bump_recall_counter(std::string_view label, uint64_t count);

}  // namespace qv::retrieval

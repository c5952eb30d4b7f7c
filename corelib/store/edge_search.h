// Finding causal edges by the words of a query: the ranked keyword search
// (postings narrow the candidates, BM25 ranks them), the substring search,
// the access queue, and the query-overlap ranking.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/bm25/bm25.h"
#include "corelib/store/edges.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

// One hit of a ranked edge search: an owned copy of the edge and its score
// (higher is better).
struct ScoredEdge {
    CausalEdge edge;
    double score = 0.0;
};

// Candidate chunk counts for which the postings narrow the edge query; outside
// this range every live edge (of the tag) is loaded.
inline constexpr size_t kNarrowMinCandidates = 3;
inline constexpr size_t kNarrowMaxCandidates = 900;
// Live edges (of `task_tag` when given) ranked by BM25 over "decision
// outcome", at most `limit`, best first, equal scores by id text. A file
// store scores from what it keeps in memory while the database is in the
// state that was read (edge_keyword_index.h), else in SQL: the same hits
// and scores either way. A query
// without tokens returns the `limit` most confident live edges with score
// 0.0 and queues exactly those for access counting; the ranked path queues
// nothing (callers queue what they return, as read from the content given
// in `read_under` when that is not null). Error: the database's, or
// "index query failed: {}" / "Query failed: {}" for row errors.
Result<std::vector<ScoredEdge>> search_causal_bm25(const CausalStore& store, const std::optional<std::string>& task_tag,
                                                   std::string_view query, size_t limit,
                                                   ContentId* read_under = nullptr);
// The same for the query's tokens (patterns::tokenizer::tokenize(query, true)).
Result<std::vector<ScoredEdge>> search_causal_bm25_tokens(const CausalStore& store,
                                                          const std::optional<std::string>& task_tag,
                                                          const std::vector<std::string>& tokens, size_t limit,
                                                          ContentId* read_under = nullptr);

// Live edges (of `task_tag` when given) whose decision or outcome text is
// LIKE "%query%" ("%" and "_" in the query act as wildcards; ASCII case
// ignored; a query of any length), every match, highest confidence first; all of them are queued
// for access counting. Error: the database's, or "Query failed: {}".
Result<std::vector<CausalEdge>> search_causal_like(const CausalStore& store, const std::optional<std::string>& task_tag,
                                                   const std::optional<std::string>& query);

// Queues the ids of edges read from the content `read_under`
// (CausalStore::queue_access); the next checkout counts one access for each.
void queue_access_bumps(const CausalStore& store, const ContentId& read_under, const std::vector<CausalEdge>& edges);
void queue_access_bumps(const CausalStore& store, const ContentId& read_under, const std::vector<ScoredEdge>& hits);

// BM25 corpus of the edges: id in decimal, text "from_text to_text".
bm25::Bm25Corpus edge_bm25_corpus(const std::vector<CausalEdge>& edges);

// How many entries of the query tokens (repeats each counted) occur among
// the edge's tokens.
size_t query_overlap(const CausalEdge& edge, const std::vector<std::string>& query_tokens);

// The edges with an overlap of at least 1, order kept.
std::vector<CausalEdge> retain_overlapping(std::vector<CausalEdge> edges, const std::vector<std::string>& query_tokens);

// Appends the edges to `out` by overlap, largest first, then confidence,
// highest first; stable otherwise.
void rank_by_overlap(std::vector<CausalEdge> edges, const std::vector<std::string>& query_tokens,
                     std::vector<CausalEdge>& out);

}  // namespace qv::store

// Searches over live facts: keyword (postings + BM25 over key and value) and
// semantic (cosine of stored fact vectors against a query vector).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corelib/bm25/bm25.h"
#include "corelib/store/facts.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

// A fact with its similarity to the query vector.
struct ScoredFact {
    AgentFact fact;
    double score = 0.0;
};

// Most relevant live facts (optionally of one scope) for the query's tokens,
// best first, at most `limit`, without scores. The postings pick candidates
// (1..900 by id; none matched or more than 900: every live fact of the
// scope); BM25 ranks them, equal scores by id text bytes. A query without
// tokens gives facts_by_scope(scope, limit). Error: the database's.
Result<std::vector<AgentFact>> search_facts_bm25(const CausalStore& store, std::string_view query,
                                                 std::optional<std::string_view> scope, uint64_t limit);
// The same for the query's tokens (patterns::tokenizer::tokenize(query, true)).
Result<std::vector<AgentFact>> search_facts_bm25_tokens(const CausalStore& store,
                                                        const std::vector<std::string>& tokens,
                                                        std::optional<std::string_view> scope, uint64_t limit);

// Every live fact with a vector (optionally of one scope) scored by cosine
// against `query_vector` (0 for an empty query or another dimension), highest
// first, ties in database order, at most `limit`; no threshold. Rows whose
// blob is not a whole number of floats are dropped. Error: the database's.
Result<std::vector<ScoredFact>> search_facts_semantic(const CausalStore& store, std::span<const float> query_vector,
                                                      std::optional<std::string_view> scope, uint64_t limit);

// What the vector scan of one search read: each scanned fact id with its
// score, in scan order.
struct FactScan {
    std::vector<int64_t> ids;
    std::vector<double> scores;
};

// The search above, also handing back its scan in `scan` (set only when the
// search succeeded).
Result<std::vector<ScoredFact>> search_facts_semantic(const CausalStore& store, std::span<const float> query_vector,
                                                      std::optional<std::string_view> scope, uint64_t limit,
                                                      FactScan& scan);

// Ranks a kept scan as the search would and reads the kept rows in one new
// snapshot. Equals a new search while the scanned rows are unchanged.
// Error: the database's.
Result<std::vector<ScoredFact>> rank_fact_scan(const CausalStore& store, const FactScan& scan, uint64_t limit);

// BM25 corpus of facts in the given order: document id the decimal fact id,
// text key + " " + value.
bm25::Bm25Corpus fact_bm25_corpus(const std::vector<AgentFact>& facts);

}  // namespace qv::store

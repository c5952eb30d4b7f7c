// Semantic edge search: every live causal edge with a stored vector, ranked
// by cosine to a query vector and lifted by the entity words (capitalised
// words inside a sentence) that the edge shares with the query.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/store/edge_search.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::retrieval {

using ScoredEdge = store::ScoredEdge;

// Weight of one entity match when QUORVEL_ENTITY_BOOST is unset or unusable.
inline constexpr double kDefaultEntityBoost = 0.5;
// Environment variable read (process environment only) at every search.
inline constexpr const char* kEntityBoostVar = "QUORVEL_ENTITY_BOOST";

// The boost factor: QUORVEL_ENTITY_BOOST parsed whole as a float (no
// trimming), else 0.5. Negative values are used as given. Never fails.
double entity_boost();

// Entity words of `text`, lowercased, in order, duplicates kept: ASCII words
// (letters, digits, apostrophes; a trailing "'s" cut) that start with A-Z,
// are not the first word of the text, do not follow '.', '!', '?' or an
// opening/closing quote, have at least 2 bytes and are not stop words.
// Never fails.
std::vector<std::string> extract_entities(std::string_view text);

// Live edges (of `task_tag` exactly, when given) that have a stored vector,
// scored cosine(query, edge) * (1 + boost * matches), where matches counts
// the query's entity words (each occurrence) found among the edge's. Highest
// score first, ties in read order, at most `limit`; the returned ids are
// queued for access counting. Vectors of another length score 0; blobs whose
// length is not a multiple of 4 are skipped. Edge entity words come from the
// store's entity cache (filled on a miss; emptied whole when full), looked up
// only for edges that the matches could still bring into the result. Takes
// one pooled connection and one read snapshot. Error: the checkout's, the
// statement's or a kept row's (unchanged).
Result<std::vector<ScoredEdge>> search_edges_semantic(const store::CausalStore& store, std::span<const float> query,
                                                      std::string_view query_text,
                                                      const std::optional<std::string>& task_tag, uint64_t limit);

// What the vector scan of one search read: each scanned edge id with its
// cosine to the query vector, in read order.
struct EdgeScan {
    std::vector<int64_t> ids;
    std::vector<double> cosines;
    store::ContentId read_under;  // the content the scan read
};

// The search above, also handing back its scan in `scan` (set only when the
// search succeeded).
Result<std::vector<ScoredEdge>> search_edges_semantic(const store::CausalStore& store, std::span<const float> query,
                                                      std::string_view query_text,
                                                      const std::optional<std::string>& task_tag, uint64_t limit,
                                                      EdgeScan& scan);

// Ranks a kept scan as the search would rank it now: entity words and
// records read in one new snapshot, the returned ids queued for access
// counting. Equals a new search while the scanned rows (ids, vectors,
// validity, tags) are unchanged. Error: the checkout's or a kept row's.
Result<std::vector<ScoredEdge>> rank_edge_scan(const store::CausalStore& store, const EdgeScan& scan,
                                               std::string_view query_text, uint64_t limit);

}  // namespace qv::retrieval

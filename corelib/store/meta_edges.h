// Meta edges: cross-task patterns between two decisions (similar_to,
// repeated, contradicts, refines) in meta_causal_edges, with the
// stratification result of the pattern miner; retired, never deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/graph_change.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

// One live meta edge with the texts of its two chunks; fields in select order.
struct MetaEdge {
    int64_t id = 0;
    std::string from_id;
    std::string to_id;
    std::string relation;
    std::optional<std::string> pattern;
    double confidence = 0.0;
    int64_t discovered_at = 0;        // time of the latest upsert
    std::optional<int64_t> valid_to;  // always absent in listings
    std::string from_text;
    std::string to_text;
    std::optional<int64_t> strata_count;  // all four absent: never stratified
    std::optional<std::string> strata;    // JSON array of task tags
    std::optional<bool> confounded;       // seen within one task tag only
    std::optional<bool> simpson;          // direction reversed between strata

    // Maps the fourteen columns. Error: the first column whose type does not
    // fit (TEXT or REAL in an optional integer/flag column included).
    static Result<MetaEdge> from_row(const sqlite::Statement& row);
};

// The strata as one compact JSON array of strings, in the given order ("[]"
// for none): quotation mark and backslash escaped, \b \t \n \f \r, other
// controls as \u00XX (lowercase hex), everything else as its UTF-8 bytes
// (invalid UTF-8 becomes U+FFFD).
std::string strata_json(const std::vector<std::string>& strata);

// Writes a pattern: updates the live row with the same (from_id, to_id,
// relation) key (confidence, pattern, discovered_at and all four
// stratification columns, cleared when not given) or inserts a new live row.
// Returns the row id. `strata` absent stores NULL count and text; an empty
// list stores "[]" and 0. Atomic, and a guarded write (content_guard.h).
// Error: the database's (a CHECK error for a relation other than the four),
// or kContentReplaced.
Result<int64_t> upsert_meta_edge(const CausalStore& store, std::string_view from_id, std::string_view to_id,
                                 std::string_view relation, std::string_view pattern, double confidence,
                                 const std::optional<std::vector<std::string>>& strata, std::optional<bool> confounded,
                                 std::optional<bool> simpson);

// Live meta edges whose both chunks exist, strongest first, at most `limit`
// (negative: no limit). `query` keeps rows whose pattern or either chunk text
// is LIKE %query% (unescaped: "%" and "_" are wildcards; ASCII case ignored;
// a query of any length);
// `task_tag` keeps rows either of whose decisions has a causal edge with that
// tag. Error: "Query failed: {}" for row errors; no partial list.
Result<std::vector<MetaEdge>> meta_edges(const CausalStore& store, std::optional<std::string_view> query,
                                         std::optional<std::string_view> task_tag, int64_t limit);

// Retires a live meta edge. True when this call retired it.
Result<bool> invalidate_meta_edge(const CausalStore& store, int64_t id);
// The same, committed through the store's witness when it is in use, which
// tells the store's followers and `follow` (when set) of the link retired.
Result<bool> invalidate_meta_edge(const CausalStore& store, int64_t id, const GraphChangeFollower& follow);

// What retiring a pattern edge shows and patches with: its chunk ids,
// relation, chunk texts and valid_to.
struct MetaEdgeEnds {
    std::string from_id;
    std::string to_id;
    std::string relation;
    std::string from_text;
    std::string to_text;
    std::optional<int64_t> valid_to;
};

// The pattern edge with this id, live or not; nullopt when none (or a chunk
// row is missing). Error: the column's or the database's.
Result<std::optional<MetaEdgeEnds>> meta_edge_ends(const CausalStore& store, int64_t id);

}  // namespace qv::store

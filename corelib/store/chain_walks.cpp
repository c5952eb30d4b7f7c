#include "corelib/store/chain_walks.h"

#include <fmt/format.h>

#include "corelib/util/sql_text.h"

namespace qv::store {
namespace {

// One hop of a path as a JSON object: the edge under alias `e` at position
// `hop` (both SQL text).
#define QV_HOP_OBJECT(e, hop)                                                                                    \
    "json_object('hop', " hop ", 'edge_id', " e ".id, 'from_id', " e ".from_id, 'to_id', " e ".to_id, 'rel', " e \
    ".relation, 'conf', " e ".confidence, 'pol', " e ".outcome_polarity)"

// Walks back from matching outcomes. `visited` holds the chunks of the path
// between unit separators (char(31)), so a step never re-enters one.
constexpr std::string_view kCauseChainPaths =
    "WITH RECURSIVE chain(node_id, path_json, depth, chain_confidence, visited) AS ("
    "\n    SELECT ce.from_id,"
    "\n           json_array(" QV_HOP_OBJECT("ce", "1") "),"
    "\n           1,"
    "\n           ce.confidence,"
    "\n           char(31) || ce.to_id || char(31) || ce.from_id || char(31)"
    "\n    FROM causal_edges ce"
    "\n    JOIN chunks c ON c.id = ce.to_id"
    "\n    WHERE like_any_length(?1, c.text)"
    "\n      AND ce.confidence >= ?2"
    "\n      AND ce.valid_to IS NULL"
    "\n    UNION ALL"
    "\n    SELECT ce2.from_id,"
    "\n           json_insert(ch.path_json, '$[#]', " QV_HOP_OBJECT("ce2", "ch.depth + 1") "),"
    "\n           ch.depth + 1,"
    "\n           ch.chain_confidence * ce2.confidence,"
    "\n           ch.visited || ce2.from_id || char(31)"
    "\n    FROM causal_edges ce2"
    "\n    JOIN chain ch ON ce2.to_id = ch.node_id"
    "\n    WHERE ch.depth < ?3"
    "\n      AND ce2.confidence >= ?2"
    "\n      AND ch.chain_confidence * ce2.confidence >= ?2"
    "\n      AND ce2.valid_to IS NULL"
    "\n      AND instr(ch.visited, char(31) || ce2.from_id || char(31)) = 0"
    "\n)"
    "\nSELECT path_json FROM chain"
    "\nWHERE depth >= 2"
    "\nORDER BY depth DESC, chain_confidence DESC"
    "\nLIMIT 50";

// The forward walk. {0} is the seed clause, {1} and {2} the placeholders of
// the confidence floor and of the depth bound, {3} empty or the unary "+"
// that keeps idx_causal_valid out of the seed's plan. `visited` holds the edge ids
// of the path between commas, so a path never takes an edge twice.
// Associations whose confounding is not ruled out (co_occurrence,
// co-occurrence, no_effect) never surface as a predicted effect of an
// intervention.
constexpr std::string_view kEffectChainPaths =
    "WITH RECURSIVE chain(node_id, path_json, depth, chain_confidence, visited) AS ("
    "\n    SELECT ce.to_id,"
    "\n           json_array(" QV_HOP_OBJECT("ce", "1") "),"
    "\n           1,"
    "\n           ce.confidence,"
    "\n           ',' || ce.id || ','"
    "\n    FROM causal_edges ce"
    "\n    {0}"
    "\n      AND ce.confidence >= {1}"
    "\n      AND {3}ce.valid_to IS NULL"
    "\n      AND ce.relation NOT IN ('co_occurrence', 'co-occurrence', 'no_effect')"
    "\n    UNION ALL"
    "\n    SELECT ce2.to_id,"
    "\n           json_insert(ch.path_json, '$[#]', " QV_HOP_OBJECT("ce2", "ch.depth + 1") "),"
    "\n           ch.depth + 1,"
    "\n           ch.chain_confidence * ce2.confidence,"
    "\n           ch.visited || ce2.id || ','"
    "\n    FROM causal_edges ce2"
    "\n    JOIN chain ch ON ce2.from_id = ch.node_id"
    "\n    WHERE ch.depth < {2}"
    "\n      AND ce2.confidence >= {1}"
    "\n      AND ch.chain_confidence * ce2.confidence >= {1}"
    "\n      AND ce2.valid_to IS NULL"
    "\n      AND ce2.relation NOT IN ('co_occurrence', 'co-occurrence', 'no_effect')"
    "\n      AND instr(ch.visited, ',' || ce2.id || ',') = 0"
    "\n)"
    "\nSELECT path_json FROM chain"
    "\nWHERE depth >= 1"
    "\nORDER BY depth DESC, chain_confidence DESC"
    "\nLIMIT 50";

#undef QV_HOP_OBJECT

// Seed clauses of the forward walk: by decision chunk ids ({} = ?1..?n), or
// by a LIKE pattern on the decision text.
//
// The seeds by id are found through idx_causal_from (a handful of rows), not
// by filtering every live edge through idx_causal_valid, which the planner
// otherwise prefers and which grows with the store. They still enter the walk
// in edge id order, as that scan gave them: the final ORDER BY keeps ties in
// the order rows reach it, so the order of the seeds is part of the answer.
// The rowid IN list is read in ascending order once the validity test is
// kept out of the index choice (kValidityUnindexed).
constexpr std::string_view kEffectSeedByDecisionIds =
    "WHERE ce.id IN (SELECT s.id FROM causal_edges s WHERE s.from_id IN ({}))";
constexpr std::string_view kValidityIndexed = "";
constexpr std::string_view kValidityUnindexed = "+";
constexpr std::string_view kEffectSeedByDecisionText =
    "JOIN chunks c ON c.id = ce.from_id WHERE like_any_length(?1, c.text)";

// Seed lists up to this long keep their walk statement prepared.
constexpr size_t kCachedSeedCount = 16;

// Steps a chain statement to its end, one path text per row.
Result<std::vector<std::string>> read_paths(sqlite::Statement& stmt) {
    std::vector<std::string> paths;
    while (true) {
        auto row = stmt.step();
        if (!row.ok()) return Error(fmt::format("CTE query failed: {}", row.error().to_string()));
        if (!*row) break;
        paths.push_back(stmt.column_text(0));
    }
    return paths;
}

// The forward walk from `seed_clause`, whose placeholders ?1..?n take
// `seed_values`; `validity` is kValidityIndexed or kValidityUnindexed.
Result<std::vector<std::string>> effect_chain_paths(sqlite::Connection& conn, std::string_view seed_clause,
                                                    std::string_view validity, std::span<const std::string> seed_values,
                                                    double min_confidence, uint64_t max_depth) {
    const size_t n = seed_values.size();
    const std::string sql = fmt::format(fmt::runtime(kEffectChainPaths), seed_clause, fmt::format("?{}", n + 1),
                                        fmt::format("?{}", n + 2), validity);
    // Parsing this statement costs as much as running it on a handful of
    // seeds, so the usual few seed counts keep theirs in the connection's
    // cache; a long list of ids is prepared once and not kept, where it would
    // push out statements used more often.
    QV_TRY(stmt, n <= kCachedSeedCount ? conn.prepare_cached(sql) : conn.prepare(sql));
    for (size_t i = 0; i < n; ++i) QV_CHECK(stmt.bind(static_cast<int>(i + 1), seed_values[i]));
    QV_CHECK(stmt.bind(static_cast<int>(n + 1), min_confidence));
    QV_CHECK(stmt.bind(static_cast<int>(n + 2), max_depth));
    return read_paths(stmt);
}

}  // namespace

Result<std::vector<std::string>> cause_chain_paths(sqlite::Connection& conn, std::string_view outcome_pattern,
                                                   double min_confidence, uint64_t max_depth) {
    QV_TRY(stmt, conn.prepare(kCauseChainPaths));
    QV_CHECK(stmt.bind_all(outcome_pattern, min_confidence, max_depth));
    return read_paths(stmt);
}

Result<std::vector<std::string>> effect_chain_paths_from_decisions(sqlite::Connection& conn,
                                                                   std::span<const std::string> decision_ids,
                                                                   double min_confidence, uint64_t max_depth) {
    const std::string seed_clause =
        fmt::format(fmt::runtime(kEffectSeedByDecisionIds), sql::numbered_placeholders(1, decision_ids.size()));
    return effect_chain_paths(conn, seed_clause, kValidityUnindexed, decision_ids, min_confidence, max_depth);
}

Result<std::vector<std::string>> effect_chain_paths_from_text(sqlite::Connection& conn,
                                                              std::string_view decision_pattern, double min_confidence,
                                                              uint64_t max_depth) {
    const std::string pattern(decision_pattern);
    return effect_chain_paths(conn, kEffectSeedByDecisionText, kValidityIndexed,
                              std::span<const std::string>(&pattern, 1), min_confidence, max_depth);
}

}  // namespace qv::store

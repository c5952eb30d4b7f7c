/*
 * Runs fixed read queries and returns bare numbers, leaving the wording to the caller. Single
 * figures go through query_i64 and labelled lists through query_label_counts, both with cached
 * statements. No transaction is opened here, so figures from several queries are sure to describe
 * one state only if the caller holds a read transaction. count_fork_pairs and fork_density fail
 * when decision_forks is missing, so has_fork_table should be asked first.
 */
#include "corelib/maintenance/stats.h"

#include "corelib/store/row_util.h"

namespace qv::cli::commands {

namespace {

namespace rows = store::rows;

constexpr std::string_view kUserVersion = "PRAGMA user_version";
// What the database holds, its log included: the size its file has once the
// log is folded in.
constexpr std::string_view kDatabaseBytes =
    "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()";
constexpr std::string_view kCountChunks = "SELECT COUNT(*) FROM chunks";
// Over an empty table MIN, MAX and AVG give NULL; COALESCE turns each into 0.5, matching the
// defaults in StoreFigures.
constexpr std::string_view kQValueSpread =
    "SELECT COALESCE(MIN(q_value), 0.5), COALESCE(MAX(q_value), 0.5), COALESCE(AVG(q_value), 0.5) FROM chunks";
// The margin leaves out values that differ from 0.5 by next to nothing: 0.5005 is not counted,
// 0.502 is.
constexpr std::string_view kCountTunedChunks = "SELECT COUNT(*) FROM chunks WHERE ABS(q_value - 0.5) > 0.001";
constexpr std::string_view kCountLiveEdges = "SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NULL";
constexpr std::string_view kCountInvalidatedEdges = "SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NOT NULL";
constexpr std::string_view kCountLiveFacts = "SELECT COUNT(*) FROM agent_facts WHERE valid_to IS NULL";
constexpr std::string_view kCountRetiredFacts = "SELECT COUNT(*) FROM agent_facts WHERE valid_to IS NOT NULL";
constexpr std::string_view kCountMetaEdges = "SELECT COUNT(*) FROM meta_causal_edges";
constexpr std::string_view kCountCooccurrence = "SELECT COUNT(*) FROM cooccurrence_edges";
constexpr std::string_view kCountEdgeEmbeddings = "SELECT COUNT(*) FROM edge_embeddings";
// On an empty table this still gives one row, holding NULL, so query_i64 fails on the column's
// type and not for want of a row.
constexpr std::string_view kNewestChunkTime = "SELECT MAX(created_at) FROM chunks";
constexpr std::string_view kLiveEdgesPerRelation =
    "SELECT relation, COUNT(*) FROM causal_edges WHERE valid_to IS NULL GROUP BY relation ORDER BY 2 DESC";
constexpr std::string_view kLiveFactsPerScope =
    "SELECT scope, COUNT(*) FROM agent_facts WHERE valid_to IS NULL GROUP BY scope ORDER BY 2 DESC";
// GROUP BY puts all NULL tags into one group, labelled 'untagged'; edges whose tag is literally
// that text form a second group with the same label. Tags with equal counts come in no fixed
// order, so a tie at fifth place may fall either way.
constexpr std::string_view kTopTaskTags =
    "SELECT COALESCE(task_tag,'untagged'), COUNT(*) FROM causal_edges WHERE valid_to IS NULL GROUP BY task_tag "
    "ORDER BY 2 DESC LIMIT 5";
constexpr std::string_view kHasForkTable =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='decision_forks'";
constexpr std::string_view kCountForkPairs = "SELECT COUNT(*) FROM decision_forks";
constexpr std::string_view kCountContextEdges =
    "SELECT COUNT(*) FROM causal_edges WHERE context_fingerprint IS NOT NULL AND valid_to IS NULL";
// The inner join drops forks whose first edge has no causal_edges row. Since valid_to is not
// tested, forks of retired edges count too, unlike in kTopTaskTags.
constexpr std::string_view kForkDensity =
    "SELECT COALESCE(e.task_tag,'untagged'), COUNT(*)\n"
    "FROM decision_forks f\n"
    "JOIN causal_edges e ON e.id = f.edge_id_a\n"
    "GROUP BY e.task_tag HAVING COUNT(*) >= 1 ORDER BY 2 DESC LIMIT 5";
constexpr std::string_view kHasPredictionTable =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='pending_predictions'";

}  // namespace

// The product of page count and page size: 100 pages of 4096 bytes give 409600.
Result<int64_t> database_bytes(sqlite::Connection& conn) { return query_i64(conn, kDatabaseBytes); }

Result<int64_t> query_i64(sqlite::Connection& conn, std::string_view sql) {
    QV_TRY(stmt, conn.prepare_cached(sql));
    QV_TRY(found, stmt.step());
    // A COUNT or MAX without GROUP BY gives a row even for an empty table, so this error is for
    // other kinds of query.
    if (!found) return Error("Query returned no rows");
    return stmt.get_int64(0);
}

Result<LabelCounts> query_label_counts(sqlite::Connection& conn, std::string_view sql) {
    QV_TRY(stmt, conn.prepare_cached(sql));
    return rows::read_rows<std::pair<std::string, int64_t>>(
        stmt, [](const sqlite::Statement& row, std::pair<std::string, int64_t>& r) {
            return rows::read_columns(row, r.first, r.second);
        });
}

// The figures are gathered in a local and returned only at the end, so a failing query yields its
// error and no half-filled result.
Result<StoreFigures> read_store_figures(sqlite::Connection& conn) {
    StoreFigures f;
    QV_TRY(version, query_i64(conn, kUserVersion));
    QV_TRY(chunks, query_i64(conn, kCountChunks));
    f.schema_version = version;
    f.chunks = chunks;
    {
        QV_TRY(stmt, conn.prepare_cached(kQValueSpread));
        QV_TRY(found, stmt.step());
        if (!found) return Error("Query returned no rows");
        QV_CHECK(rows::read_columns(stmt, f.q_min, f.q_max, f.q_avg));
    }
    // Each pair ties a query to the field it fills, so a new count needs its constant, its field
    // and a pair here. The loop copies the pairs, but the pointers still lead into f.
    for (auto [sql, out] :
         {std::pair{kCountTunedChunks, &f.tuned_chunks}, std::pair{kCountLiveEdges, &f.live_edges},
          std::pair{kCountInvalidatedEdges, &f.invalidated_edges}, std::pair{kCountLiveFacts, &f.live_facts},
          std::pair{kCountRetiredFacts, &f.retired_facts}, std::pair{kCountMetaEdges, &f.meta_edges},
          std::pair{kCountCooccurrence, &f.cooccurrence_edges}, std::pair{kCountEdgeEmbeddings, &f.edge_embeddings}}) {
        QV_TRY(count, query_i64(conn, sql));
        *out = count;
    }
    // Not wrapped in QV_TRY, because an empty chunks table makes this read fail and the other
    // figures must survive that. Any other error of this query is dropped in the same way.
    auto newest = query_i64(conn, kNewestChunkTime);
    if (newest.ok()) f.newest_chunk_time = *newest;
    return f;
}

Result<LabelCounts> live_edges_per_relation(sqlite::Connection& conn) {
    return query_label_counts(conn, kLiveEdgesPerRelation);
}

Result<LabelCounts> live_facts_per_scope(sqlite::Connection& conn) {
    return query_label_counts(conn, kLiveFactsPerScope);
}

Result<LabelCounts> top_task_tags(sqlite::Connection& conn) { return query_label_counts(conn, kTopTaskTags); }

// Counting in sqlite_master gives 0 for a missing table, where querying the table itself would be
// an error.
Result<bool> has_fork_table(sqlite::Connection& conn) {
    QV_TRY(count, query_i64(conn, kHasForkTable));
    return count == 1;
}

Result<bool> has_prediction_table(sqlite::Connection& conn) {
    QV_TRY(count, query_i64(conn, kHasPredictionTable));
    return count == 1;
}

Result<int64_t> count_fork_pairs(sqlite::Connection& conn) { return query_i64(conn, kCountForkPairs); }

// Reads causal_edges alone, so unlike the two fork queries around it, it does not depend on
// decision_forks.
Result<int64_t> count_context_edges(sqlite::Connection& conn) { return query_i64(conn, kCountContextEdges); }

Result<LabelCounts> fork_density(sqlite::Connection& conn) { return query_label_counts(conn, kForkDensity); }

Result<std::optional<store::PredictionStats>> prediction_figures(const store::CausalStore& store,
                                                                 sqlite::Connection& conn) {
    // The check runs on conn but the figures come through store, so a table created on conn and
    // not yet committed passes here while the figures cannot see it; the result is then nullopt.
    QV_TRY(present, has_prediction_table(conn));
    if (!present) return std::optional<store::PredictionStats>();
    auto stats = store::prediction_stats(store);
    if (!stats.ok()) return std::optional<store::PredictionStats>();
    return std::optional<store::PredictionStats>(std::move(stats).value());
}

}  // namespace qv::cli::commands

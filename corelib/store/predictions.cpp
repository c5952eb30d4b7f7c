/*
 * Keeps the record of predictions and reads the decision forks whose two edges are both still
 * valid. A row enters through record_prediction() unresolved, is found again by
 * open_predictions_naming() and is closed by resolve_prediction(); prediction_stats() then tallies
 * the outcomes. The resolved_at column carries that state: NULL means pending, and every query on
 * predictions filters on it. Reads that start from a store take a connection from it, while the
 * finding and closing steps run on the caller's connection, so both can share one transaction.
 */
#include "corelib/store/predictions.h"

#include <fmt/format.h>

#include "corelib/store/content_guard.h"
#include "corelib/store/row_util.h"
#include "corelib/util/sql_text.h"

namespace qv::store {
namespace {

constexpr std::string_view kCountPending = "SELECT COUNT(*) FROM pending_predictions WHERE resolved_at IS NULL";
// A resolved row whose correct is NULL counts as ambiguous but also as resolved: values 1, 1, 0
// and NULL give 4 resolved, 2 correct and 1 ambiguous. COALESCE puts NULL and empty tags into the
// same group.
constexpr std::string_view kSelectResolvedGroups =
    "SELECT method, COALESCE(task_tag, ''), COUNT(*),"
    " SUM(CASE WHEN correct = 1 THEN 1 ELSE 0 END),"
    " SUM(CASE WHEN correct IS NULL AND resolved_at IS NOT NULL THEN 1 ELSE 0 END)"
    " FROM pending_predictions WHERE resolved_at IS NOT NULL"
    " GROUP BY method, COALESCE(task_tag, '')";
// The id breaks ties between rows created at the same time, so a limited list is stable.
constexpr std::string_view kSelectPending =
    "SELECT id, created_at, option_a, option_b, COALESCE(task_tag, ''), method"
    " FROM pending_predictions WHERE resolved_at IS NULL"
    " ORDER BY created_at DESC, id DESC LIMIT ?1";
// The columns are read by position in DecisionForkPair::from_row, as are those of
// kSelectLiveForksOfEdges, so all three must change together. The inner joins drop a fork when an
// edge or one of its chunks is gone. The fingerprint is taken from edge a alone.
constexpr std::string_view kSelectLiveForks =
    "SELECT f.id, f.edge_id_a, f.edge_id_b, ea.context_fingerprint,"
    " da.text, oa.text, ea.relation, ea.outcome_polarity,"
    " db.text, ob.text, eb.relation, eb.outcome_polarity"
    " FROM decision_forks f"
    " JOIN causal_edges ea ON ea.id = f.edge_id_a"
    " JOIN causal_edges eb ON eb.id = f.edge_id_b"
    " JOIN chunks da ON da.id = ea.from_id"
    " JOIN chunks oa ON oa.id = ea.to_id"
    " JOIN chunks db ON db.id = eb.from_id"
    " JOIN chunks ob ON ob.id = eb.to_id"
    " WHERE ea.valid_to IS NULL AND eb.valid_to IS NULL"
    " ORDER BY f.discovered_at DESC, f.id DESC LIMIT ?1";

// Forks touching given edges; {0} takes one "?" per edge id (bound twice).
constexpr std::string_view kSelectLiveForksOfEdges =
    "SELECT f.id, f.edge_id_a, f.edge_id_b, ea.context_fingerprint,"
    "\n       cfa.text, cta.text, ea.relation, ea.outcome_polarity,"
    "\n       cfb.text, ctb.text, eb.relation, eb.outcome_polarity"
    "\nFROM decision_forks f"
    "\nJOIN causal_edges ea ON ea.id = f.edge_id_a AND ea.valid_to IS NULL"
    "\nJOIN causal_edges eb ON eb.id = f.edge_id_b AND eb.valid_to IS NULL"
    "\nJOIN chunks cfa ON cfa.id = ea.from_id"
    "\nJOIN chunks cta ON cta.id = ea.to_id"
    "\nJOIN chunks cfb ON cfb.id = eb.from_id"
    "\nJOIN chunks ctb ON ctb.id = eb.to_id"
    "\nWHERE f.edge_id_a IN ({0}) OR f.edge_id_b IN ({0})";
constexpr std::string_view kInsertPrediction =
    "INSERT INTO pending_predictions (created_at, option_a, option_b, task_tag, verdict, method, confidence, "
    "evidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL)";
constexpr std::string_view kSelectOpenPredictionsNaming =
    "SELECT id, verdict, option_a, option_b FROM pending_predictions"
    " WHERE resolved_at IS NULL AND (option_a = ?1 OR option_b = ?2)";
// The resolved_at condition lets the first resolution stand: a later one for the same id matches
// no row.
constexpr std::string_view kResolvePrediction =
    "UPDATE pending_predictions SET resolved_at = ?2, resolved_option = ?3, actual_polarity = ?4, correct = ?5"
    " WHERE id = ?1 AND resolved_at IS NULL";

struct GroupRow {
    std::string method;
    std::string task;
    PredictionTally tally;
};

void add(PredictionTally& into, const PredictionTally& t) {
    into.resolved += t.resolved;
    into.correct += t.correct;
    into.ambiguous += t.ambiguous;
}

}  // namespace

// The first use of a key inserts an empty tally, so callers can add to the result without checking
// for it.
PredictionTally& PredictionStats::tally_for(std::map<std::string, PredictionTally>& map, const std::string& key) {
    return map[key];
}

Result<PendingPrediction> PendingPrediction::from_row(const sqlite::Statement& r) {
    PendingPrediction p;
    QV_CHECK(rows::read_columns(r, p.id, p.created_at, p.option_a, p.option_b, p.task_tag, p.method));
    return p;
}

Result<DecisionForkPair> DecisionForkPair::from_row(const sqlite::Statement& r) {
    DecisionForkPair p;
    QV_CHECK(rows::read_columns(r, p.id, p.edge_id_a, p.edge_id_b, p.context_fingerprint, p.decision_a, p.outcome_a,
                                p.relation_a, p.outcome_polarity_a, p.decision_b, p.outcome_b, p.relation_b,
                                p.outcome_polarity_b));
    return p;
}

// Counts the pending rows, collects the resolved groups, and adds them up only after the
// transaction has ended, so the snapshot is held no longer than the reads need.
Result<PredictionStats> prediction_stats(const CausalStore& store) {
    QV_TRY(pc, store.conn());
    // One snapshot for both statements, so a prediction resolved meanwhile
    // is not counted as pending and resolved at once.
    QV_TRY(tx, sqlite::Transaction::begin(*pc, sqlite::Transaction::Kind::Deferred));
    PredictionStats stats;
    std::vector<GroupRow> groups;
    {
        // The braces end each statement before the commit; this one is stepped only once, so it
        // would otherwise still be an open read.
        QV_TRY(count, pc->prepare_cached(kCountPending));
        QV_TRY(row, count.step());
        if (!row) return Error("query returned no rows");
        QV_CHECK(rows::read_columns(count, stats.pending));
    }
    {
        QV_TRY(stmt, pc->prepare_cached(kSelectResolvedGroups));
        while (true) {
            QV_TRY(row, stmt.step());
            if (!row) break;
            GroupRow g;
            QV_CHECK(rows::read_columns(stmt, g.method, g.task, g.tally.resolved, g.tally.correct, g.tally.ambiguous));
            groups.push_back(std::move(g));
        }
    }
    QV_CHECK(tx.commit());
    // Each group goes once into the totals, once under its method and once under its task, so
    // either map sums to the totals. Groups (x, no tag) with 3 resolved and (x, t) with 2 give 5
    // under x, and 3 under kNoTaskKey beside 2 under t.
    for (const auto& g : groups) {
        stats.resolved += g.tally.resolved;
        stats.correct += g.tally.correct;
        stats.ambiguous += g.tally.ambiguous;
        add(PredictionStats::tally_for(stats.by_method, g.method), g.tally);
        add(PredictionStats::tally_for(stats.by_task, g.task.empty() ? std::string(kNoTaskKey) : g.task), g.tally);
    }
    return stats;
}

Result<std::vector<PendingPrediction>> pending_predictions(const CausalStore& store, int64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSelectPending));
    QV_CHECK(stmt.bind(1, limit));
    return rows::read_all<PendingPrediction>(stmt);
}

Result<std::vector<DecisionForkPair>> live_decision_forks(const CausalStore& store, int64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSelectLiveForks));
    QV_CHECK(stmt.bind(1, limit));
    return rows::read_all<DecisionForkPair>(stmt);
}

Result<int64_t> record_prediction(const CausalStore& store, const PredictionWrite& p) {
    // Described to the commit feed as changing nothing a kept copy holds:
    // a commit nobody described would send every process's copies to read
    // the whole store again.
    int64_t id = 0;
    QV_CHECK(write_guarded_beside_graph(store, [&](sqlite::Connection& conn) -> Status {
        QV_TRY(stmt, conn.prepare_cached(kInsertPrediction));
        QV_CHECK(stmt.bind_all(p.created_at, p.option_a, p.option_b, p.task_tag, p.verdict, p.method, p.confidence));
        QV_TRY(changed, stmt.execute());
        (void)changed;
        // Read inside the callback because the last rowid belongs to the connection that ran the
        // insert.
        id = conn.last_insert_rowid();
        return Status::Ok();
    }));
    return id;
}

Result<std::vector<OpenPrediction>> open_predictions_naming(sqlite::Connection& conn, std::string_view option) {
    QV_TRY(stmt, conn.prepare_cached(kSelectOpenPredictionsNaming));
    // The same option is bound twice, so a prediction matches whichever side names it.
    QV_CHECK(stmt.bind_all(option, option));
    return rows::read_rows<OpenPrediction>(stmt, [](const sqlite::Statement& r, OpenPrediction& p) {
        return rows::read_columns(r, p.id, p.verdict, p.option_a);
    });
}

// Returns Ok even when no row changed, so an unknown or already resolved id is not reported to the
// caller. A resolution stored without a correct value is one prediction_stats() counts as
// ambiguous.
Status resolve_prediction(sqlite::Connection& conn, int64_t id, int64_t resolved_at, std::string_view option,
                          std::string_view polarity, std::optional<int64_t> correct) {
    QV_TRY(stmt, conn.prepare_cached(kResolvePrediction));
    QV_CHECK(stmt.bind_all(id, resolved_at, option, polarity, correct));
    QV_TRY(changed, stmt.execute());
    (void)changed;
    return Status::Ok();
}

// The statement is prepared afresh because its text varies with the number of ids. A fork with
// both edges in the list still comes back once, since the OR filters rows rather than joining two
// results. No order is set.
Result<std::vector<DecisionForkPair>> live_forks_of_edges(const CausalStore& store, std::span<const int64_t> edge_ids) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare(fmt::format(fmt::runtime(kSelectLiveForksOfEdges), sql::placeholders(edge_ids.size()))));
    int index = 0;
    // Both IN lists have their own placeholders, so the ids are bound twice in a row: ids 7 and 9
    // fill parameters 1 and 2, then 3 and 4. Twice the number of ids must therefore fit SQLite's
    // limit on bound parameters.
    for (int pass = 0; pass < 2; ++pass) {
        for (int64_t id : edge_ids) QV_CHECK(stmt.bind(++index, id));
    }
    return rows::read_all<DecisionForkPair>(stmt);
}

}  // namespace qv::store

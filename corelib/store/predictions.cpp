#include "corelib/store/predictions.h"

#include "corelib/store/row_util.h"

namespace qv::store {
namespace {

constexpr std::string_view COUNT_PENDING = "SELECT COUNT(*) FROM pending_predictions WHERE resolved_at IS NULL";
constexpr std::string_view SELECT_RESOLVED_GROUPS =
    "SELECT method, COALESCE(task_tag, ''), COUNT(*),"
    " SUM(CASE WHEN correct = 1 THEN 1 ELSE 0 END),"
    " SUM(CASE WHEN correct IS NULL AND resolved_at IS NOT NULL THEN 1 ELSE 0 END)"
    " FROM pending_predictions WHERE resolved_at IS NOT NULL"
    " GROUP BY method, COALESCE(task_tag, '')";
constexpr std::string_view SELECT_PENDING =
    "SELECT id, created_at, option_a, option_b, COALESCE(task_tag, ''), method"
    " FROM pending_predictions WHERE resolved_at IS NULL"
    " ORDER BY created_at DESC, id DESC LIMIT ?1";
constexpr std::string_view SELECT_LIVE_FORKS =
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

Result<PredictionStats> prediction_stats(const CausalStore& store) {
    QV_TRY(pc, store.conn());
    // One snapshot for both statements, so a prediction resolved meanwhile
    // is not counted as pending and resolved at once.
    QV_TRY(tx, sqlite::Transaction::begin(*pc, sqlite::Transaction::Kind::Deferred));
    PredictionStats stats;
    std::vector<GroupRow> groups;
    {
        QV_TRY(count, pc->prepare_cached(COUNT_PENDING));
        QV_TRY(row, count.step());
        if (!row) return Error("query returned no rows");
        QV_CHECK(rows::read_columns(count, stats.pending));
    }
    {
        QV_TRY(stmt, pc->prepare_cached(SELECT_RESOLVED_GROUPS));
        while (true) {
            QV_TRY(row, stmt.step());
            if (!row) break;
            GroupRow g;
            QV_CHECK(rows::read_columns(stmt, g.method, g.task, g.tally.resolved, g.tally.correct, g.tally.ambiguous));
            groups.push_back(std::move(g));
        }
    }
    QV_CHECK(tx.commit());
    for (const auto& g : groups) {
        stats.resolved += g.tally.resolved;
        stats.correct += g.tally.correct;
        stats.ambiguous += g.tally.ambiguous;
        add(PredictionStats::tally_for(stats.by_method, g.method), g.tally);
        add(PredictionStats::tally_for(stats.by_task, g.task.empty() ? std::string(NO_TASK_KEY) : g.task), g.tally);
    }
    return stats;
}

Result<std::vector<PendingPrediction>> pending_predictions(const CausalStore& store, int64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(SELECT_PENDING));
    QV_CHECK(stmt.bind(1, limit));
    return rows::read_all<PendingPrediction>(stmt);
}

Result<std::vector<DecisionForkPair>> live_decision_forks(const CausalStore& store, int64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(SELECT_LIVE_FORKS));
    QV_CHECK(stmt.bind(1, limit));
    return rows::read_all<DecisionForkPair>(stmt);
}

}  // namespace qv::store

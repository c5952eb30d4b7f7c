#include "corelib/store/predictions.h"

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

template <class T>
Result<std::vector<T>> read_all(sqlite::Statement& stmt) {
    std::vector<T> out;
    while (true) {
        QV_TRY(row, stmt.step());
        if (!row) break;
        QV_TRY(item, T::from_row(stmt));
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

PredictionTally& PredictionStats::tally_for(std::map<std::string, PredictionTally>& map, const std::string& key) {
    return map[key];
}

Result<PendingPrediction> PendingPrediction::from_row(const sqlite::Statement& r) {
    QV_TRY(id, r.get_int64(0));
    QV_TRY(created_at, r.get_int64(1));
    QV_TRY(option_a, r.get_text(2));
    QV_TRY(option_b, r.get_text(3));
    QV_TRY(task_tag, r.get_text(4));
    QV_TRY(method, r.get_text(5));
    return PendingPrediction{
        id, created_at, std::move(option_a), std::move(option_b), std::move(task_tag), std::move(method)};
}

Result<DecisionForkPair> DecisionForkPair::from_row(const sqlite::Statement& r) {
    DecisionForkPair p;
    QV_TRY(id, r.get_int64(0));
    QV_TRY(a, r.get_int64(1));
    QV_TRY(b, r.get_int64(2));
    QV_TRY(fingerprint, r.get_text(3));
    QV_TRY(decision_a, r.get_text(4));
    QV_TRY(outcome_a, r.get_text(5));
    QV_TRY(relation_a, r.get_text(6));
    QV_TRY(polarity_a, r.get_opt_text(7));
    QV_TRY(decision_b, r.get_text(8));
    QV_TRY(outcome_b, r.get_text(9));
    QV_TRY(relation_b, r.get_text(10));
    QV_TRY(polarity_b, r.get_opt_text(11));
    p.id = id;
    p.edge_id_a = a;
    p.edge_id_b = b;
    p.context_fingerprint = std::move(fingerprint);
    p.decision_a = std::move(decision_a);
    p.outcome_a = std::move(outcome_a);
    p.relation_a = std::move(relation_a);
    p.outcome_polarity_a = std::move(polarity_a);
    p.decision_b = std::move(decision_b);
    p.outcome_b = std::move(outcome_b);
    p.relation_b = std::move(relation_b);
    p.outcome_polarity_b = std::move(polarity_b);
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
        QV_TRY(pending, count.get_int64(0));
        stats.pending = pending;
    }
    {
        QV_TRY(stmt, pc->prepare_cached(SELECT_RESOLVED_GROUPS));
        while (true) {
            QV_TRY(row, stmt.step());
            if (!row) break;
            QV_TRY(method, stmt.get_text(0));
            QV_TRY(task, stmt.get_text(1));
            QV_TRY(n, stmt.get_int64(2));
            QV_TRY(correct, stmt.get_int64(3));
            QV_TRY(ambiguous, stmt.get_int64(4));
            groups.push_back({std::move(method), std::move(task), {n, correct, ambiguous}});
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
    return read_all<PendingPrediction>(stmt);
}

Result<std::vector<DecisionForkPair>> live_decision_forks(const CausalStore& store, int64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(SELECT_LIVE_FORKS));
    QV_CHECK(stmt.bind(1, limit));
    return read_all<DecisionForkPair>(stmt);
}

}  // namespace qv::store

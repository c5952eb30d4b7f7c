/*
 * Finds signs of bias in the live causal edges (valid_to IS NULL) and stamps bias_flag on the
 * edges a caller names. Each outcome detector first reduces its edges to OutcomeRow lists, then
 * groups them in skews_of (by task tag) or low_variance_of (by decision text), so the thresholds
 * are applied in one place whether the rows come from a single join, the combined pass or edges
 * already in memory. Confidence drift works apart from these, on averages computed in SQL. The
 * detectors only read; the two flag writers change rows.
 */
#include "corelib/store/analysis_queries.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "corelib/store/content_guard.h"
#include "corelib/store/decisions.h"
#include "corelib/store/row_util.h"

namespace qv::store {
namespace {

constexpr std::string_view kSetBiasFlag = "UPDATE causal_edges SET bias_flag = ?1 WHERE id = ?2";
// Columns come as key, polarity, outcome text, id, the order read_outcomes reads by position. The
// task_tag filter also keeps NULL out of the key, which is a plain string.
constexpr std::string_view kSelectTaggedOutcomes =
    "SELECT ce.task_tag, ce.outcome_polarity, ct.text, ce.id"
    " FROM causal_edges ce JOIN chunks ct ON ct.id = ce.to_id"
    " WHERE ce.valid_to IS NULL AND ce.task_tag IS NOT NULL";
// Same column order as above, with the decision text as key. Both joins are inner, so an edge
// missing either chunk gives no row.
constexpr std::string_view kSelectDecisionOutcomes =
    "SELECT cf.text, ce.outcome_polarity, ct.text, ce.id"
    " FROM causal_edges ce"
    " JOIN chunks cf ON cf.id = ce.from_id"
    " JOIN chunks ct ON ct.id = ce.to_id"
    " WHERE ce.valid_to IS NULL";
// Both detector joins in one pass, in their row order (ascending id): the
// outcome joined as in both, the decision as in the second only.
constexpr std::string_view kSelectLiveOutcomes =
    "SELECT ce.id, ce.task_tag, ce.outcome_polarity, cf.text, ct.text"
    " FROM causal_edges ce"
    " CROSS JOIN chunks ct ON ct.id = ce.to_id"
    " LEFT JOIN chunks cf ON cf.id = ce.from_id"
    " WHERE ce.valid_to IS NULL"
    " ORDER BY ce.id";
// The tagged join never looks at the decision chunk, so it still returns an edge whose from_id has
// no chunk. This looks for such an edge and gives 1 if there is one, else 0.
constexpr std::string_view kLiveTaggedEdgeWithoutDecision =
    "SELECT EXISTS (SELECT 1 FROM causal_edges ce WHERE ce.valid_to IS NULL AND ce.task_tag IS NOT NULL"
    " AND NOT EXISTS (SELECT 1 FROM chunks cf WHERE cf.id = ce.from_id))";
constexpr std::string_view kRecentMean =
    "SELECT AVG(confidence) FROM (SELECT confidence FROM causal_edges WHERE valid_to IS NULL"
    " ORDER BY id DESC LIMIT ?1)";
// Complement of kRecentMean: the same order, skipping the rows that one averages. In SQLite LIMIT
// -1 means no limit and is there because OFFSET needs a LIMIT. With 120 live edges and ?1 = 50,
// the newest 50 go to the recent mean and the other 70 here.
constexpr std::string_view kHistoricalMean =
    "SELECT AVG(confidence) FROM (SELECT confidence FROM causal_edges WHERE valid_to IS NULL"
    " ORDER BY id DESC LIMIT -1 OFFSET ?1)";

// One row of the two detectors: grouping key, stored polarity, outcome, id.
struct OutcomeRow {
    std::string key;
    OutcomeSignal signal = OutcomeSignal::None;
    int64_t id = 0;
};

Result<std::vector<OutcomeRow>> read_outcomes(const CausalStore& store, std::string_view sql) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(sql));
    return rows::read_rows<OutcomeRow>(stmt, [](const sqlite::Statement& row, OutcomeRow& r) -> Status {
        std::optional<std::string> stored;
        std::string outcome;
        QV_CHECK(rows::read_columns(row, r.key, stored, outcome, r.id));
        r.signal = edge_outcome_class(stored, outcome);
        return Status::Ok();
    });
}

// An AVG without GROUP BY gives one row even over no input, but its value is then NULL. Callers
// must make sure that rows exist first, as confidence_drift_stats does with its count.
Result<double> single_double(sqlite::Connection& conn, std::string_view sql, uint64_t bound) {
    QV_TRY(stmt, conn.prepare_cached(sql));
    QV_CHECK(stmt.bind(1, bound));
    QV_TRY(row, stmt.step());
    if (!row) return Error("query returned no rows");
    return stmt.get_double(0);
}

// Rows in join order (ascending edge id): the groups meet their keys in that
// order, which decides the order of equal ratios or repetitions.
std::vector<PolaritySkew> skews_of(const std::vector<OutcomeRow>& rows, uint64_t min_polarized, double min_ratio) {
    struct Group {
        std::vector<int64_t> ids;
        uint64_t positive = 0;
        uint64_t negative = 0;
    };
    std::unordered_map<std::string, Group> groups;
    for (auto& r : rows) {
        Group& g = groups[r.key];
        // Added before the class is looked at, so edges of class None are listed too although they
        // count towards neither side.
        g.ids.push_back(r.id);
        if (r.signal == OutcomeSignal::Positive) ++g.positive;
        if (r.signal == OutcomeSignal::Negative) ++g.negative;
    }
    std::vector<PolaritySkew> out;
    for (auto& [tag, g] : groups) {
        const uint64_t polarized = g.positive + g.negative;
        // The zero test stands apart from the threshold because min_polarized may be 0, and the
        // ratio below would then divide by zero.
        if (polarized == 0 || polarized < min_polarized) continue;
        // Example: 8 positive, 2 negative and 3 of class None give polarized 10 and ratio 0.8,
        // with 13 edge ids. The ratio never falls below 0.5, so a lower min_ratio filters nothing.
        const double ratio = static_cast<double>(std::max(g.positive, g.negative)) / static_cast<double>(polarized);
        // Negated rather than written as ratio < min_ratio, so a NaN threshold rejects every group
        // instead of letting all through.
        if (!(ratio >= min_ratio)) continue;
        out.push_back({tag, std::move(g.ids), polarized, ratio, g.positive >= g.negative});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const PolaritySkew& a, const PolaritySkew& b) { return a.dominant_ratio > b.dominant_ratio; });
    return out;
}

std::vector<LowVariancePattern> low_variance_of(const std::vector<OutcomeRow>& rows, uint64_t min_repetitions) {
    struct Group {
        OutcomeSignal signal;
        std::vector<int64_t> ids;
        bool varied = false;
    };
    std::unordered_map<std::string, Group> groups;
    for (auto& r : rows) {
        // Skipped before a group is made, so each group starts from a polarized row and has at
        // least one id; a min_repetitions of 0 therefore acts like 1.
        if (r.signal == OutcomeSignal::None) continue;
        auto [it, fresh] = groups.try_emplace(r.key, Group{r.signal, {}, false});
        // Comparing with the first row's class is enough: one differing row marks the text as
        // varied for good, however many agree afterwards.
        if (!fresh && it->second.signal != r.signal) it->second.varied = true;
        it->second.ids.push_back(r.id);
    }
    std::vector<LowVariancePattern> out;
    for (auto& [text, g] : groups) {
        if (g.varied || g.ids.size() < min_repetitions) continue;
        // Taken before the ids are moved into the pattern, since the moved-from vector no longer
        // has a reliable size.
        const uint64_t reps = g.ids.size();
        out.push_back({text, std::move(g.ids), reps, g.signal == OutcomeSignal::Positive});
    }
    std::stable_sort(out.begin(), out.end(), [](const LowVariancePattern& a, const LowVariancePattern& b) {
        return a.repetitions > b.repetitions;
    });
    return out;
}

}  // namespace

Status set_bias_flag(const CausalStore& store, int64_t edge_id, std::string_view flag) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSetBiasFlag));
    QV_CHECK(stmt.bind_all(flag, edge_id));
    QV_TRY(changed, stmt.execute());
    (void)changed;
    return Status::Ok();
}

Result<uint64_t> set_bias_flags(const CausalStore& store, std::span<const int64_t> ids_given, std::string_view flag) {
    constexpr size_t kBatch = 512;
    // In id order, so one transaction touches few pages.
    std::vector<int64_t> ids(ids_given.begin(), ids_given.end());
    std::sort(ids.begin(), ids.end());
    uint64_t total = 0;
    for (size_t start = 0; start < ids.size(); start += kBatch) {
        // Handled by hand instead of with QV_TRY, which would leave the function: a failed
        // connection or begin costs only this batch.
        auto pc = store.conn();
        if (!pc.ok()) continue;
        auto txn = begin_guarded_write(store, pc->conn());
        // Tested before the general failure below, which would go on to the next batch. Batches
        // committed earlier stay written, but their count is not returned.
        if (!txn.ok() && txn.error().kind == ErrorKind::Replaced) return txn.error();
        if (!txn.ok()) continue;
        uint64_t batch = 0;
        for (size_t k = start; k < std::min(ids.size(), start + kBatch); ++k) {
            auto stmt = pc->conn().prepare_cached(kSetBiasFlag);
            // Counts statements that ran, not rows changed: an unknown id counts, and an id given
            // twice counts twice.
            if (stmt.ok() && stmt->bind_all(flag, ids[k]).ok() && stmt->execute().ok()) ++batch;
        }
        // The batch joins the total only once committed. For 1300 ids the batches are 512, 512 and
        // 276; if the second fails to commit, the result is at most 788.
        if (txn->commit().ok()) total += batch;
    }
    return total;
}

Result<std::vector<PolaritySkew>> live_tagged_outcomes(const CausalStore& store, uint64_t min_polarized,
                                                       double min_ratio) {
    QV_TRY(rows, read_outcomes(store, kSelectTaggedOutcomes));
    return skews_of(rows, min_polarized, min_ratio);
}

Result<std::vector<LowVariancePattern>> live_edge_polarities(const CausalStore& store, uint64_t min_repetitions) {
    QV_TRY(rows, read_outcomes(store, kSelectDecisionOutcomes));
    return low_variance_of(rows, min_repetitions);
}

Result<bool> live_tagged_edges_have_decisions(const CausalStore& store) {
    QV_TRY(pc, store.conn());
    QV_TRY(missing, pc->query_int64(kLiveTaggedEdgeWithoutDecision));
    return missing == 0;
}

Result<BiasDetections> live_bias_detections(const CausalStore& store, uint64_t min_polarized, double min_ratio,
                                            uint64_t min_repetitions) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSelectLiveOutcomes));
    std::vector<OutcomeRow> tagged, decisions;
    while (true) {
        QV_TRY(more, stmt.step());
        if (!more) break;
        int64_t id = 0;
        // Declared inside the loop so each row starts with empty optionals. The outcome text is
        // column 4 and is left for the second read below.
        std::optional<std::string> tag, stored, decision;
        QV_CHECK(rows::read_columns(stmt, id, tag, stored, decision));
        // A row neither detector reads (untagged, no decision chunk) is not
        // read further.
        if (!tag && !decision) continue;
        std::string outcome;
        QV_CHECK(rows::read_columns_from(stmt, 4, outcome));
        const OutcomeSignal signal = edge_outcome_class(stored, outcome);
        // One row may feed both lists. An edge with a tag but no decision chunk goes only to the
        // tagged list, which matches what the two separate joins return.
        if (tag) tagged.push_back({std::move(*tag), signal, id});
        if (decision) decisions.push_back({std::move(*decision), signal, id});
    }
    return BiasDetections{skews_of(tagged, min_polarized, min_ratio), low_variance_of(decisions, min_repetitions)};
}

BiasDetections detect_bias(std::span<const CausalEdge> live, uint64_t min_polarized, double min_ratio,
                           uint64_t min_repetitions) {
    std::vector<OutcomeRow> tagged, decisions;
    tagged.reserve(live.size());
    decisions.reserve(live.size());
    for (const auto& e : live) {
        const OutcomeSignal signal = edge_outcome_class(e.outcome_polarity, e.to_text);
        if (e.task_tag) tagged.push_back({*e.task_tag, signal, e.id});
        // Copied, since the caller keeps the edges. No check for a missing decision is possible
        // here, as from_text is taken as present on every edge.
        decisions.push_back({e.from_text, signal, e.id});
    }
    return {skews_of(tagged, min_polarized, min_ratio), low_variance_of(decisions, min_repetitions)};
}

Result<std::optional<ConfidenceDrift>> confidence_drift_stats(const CausalStore& store, uint64_t window,
                                                              double min_delta) {
    using Out = std::optional<ConfidenceDrift>;
    if (window == 0) return Out();
    QV_TRY(pc, store.conn());
    QV_TRY(live, live_edge_count(pc.conn()));
    // Needs more than `window` edges so the historical side has at least one row to average. The
    // sign test comes first because a negative count cast to unsigned would look huge.
    if (live <= 0 || static_cast<uint64_t>(live) <= window) return Out();
    QV_TRY(recent, single_double(*pc, kRecentMean, window));
    QV_TRY(historical, single_double(*pc, kHistoricalMean, window));
    const double delta = recent - historical;
    // The size of the change counts, not its direction: means of 0.6 recent and 0.8 historical
    // give a delta near -0.2, reported for a min_delta of 0.1. A delta equal to min_delta is
    // reported too.
    if (min_delta > std::fabs(delta)) return Out();
    return Out(ConfidenceDrift{window, recent, historical, delta});
}

}  // namespace qv::store

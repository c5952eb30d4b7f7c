/*
 * Answers the drift report's questions about causal_edges with cached SQL statements whose rows
 * are read straight into the result structs. Two of these reads have a twin that works on live
 * edges already in memory: trend_rows_of mirrors live_tagged_edges_since, and feedback_counts_of
 * mirrors live_feedback_counts. The filters, the polarity rule and the order must change on both
 * sides together, or the report would depend on which one ran. trend_rows_in_id_order tells
 * whether the trend pair also agrees on row order.
 */
#include "corelib/store/drift_queries.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "corelib/store/edges.h"
#include "corelib/store/row_util.h"

namespace qv::store {

namespace {

// Must equal the literal inside kSelectFeedbackCounts, otherwise the SQL and in-memory counts
// differ.
constexpr std::string_view kUserFeedback = "user_feedback";

constexpr std::string_view kCountEdges = "SELECT COUNT(*) FROM causal_edges";
// MAX over no rows still yields one row, holding NULL.
constexpr std::string_view kNewestLiveEventTime = "SELECT MAX(event_time) FROM causal_edges WHERE valid_to IS NULL";
// A macro, so that the literal can be joined to the EXPLAIN prefix below and the plan checked is
// that of the very text executed. It has no ORDER BY: row order follows from the plan alone.
#define QV_TREND_ROWS                                                                  \
    "SELECT ce.task_tag, ce.event_time, ce.confidence, ce.outcome_polarity, ct.text\n" \
    "             FROM causal_edges ce\n"                                              \
    "             JOIN chunks ct ON ct.id = ce.to_id\n"                                \
    "             WHERE ce.valid_to IS NULL AND ce.task_tag IS NOT NULL\n"             \
    "               AND ce.event_time >= ?1"
constexpr std::string_view kSelectTrendRows = QV_TREND_ROWS;
// The trend query's plan in id order: the live edges through the validity
// index (equal keys in rowid order), each outcome looked up by key.
constexpr std::string_view kTrendRowsPlan = "EXPLAIN QUERY PLAN " QV_TREND_ROWS;
// Compared word for word, so a changed query, alias or index name turns the check false until this
// is updated.
constexpr std::string_view kTrendPlanInIdOrder[] = {"SEARCH ce USING INDEX idx_causal_valid (valid_to=?)",
                                                    "SEARCH ct USING INDEX sqlite_autoindex_chunks_1 (id=?)"};
// Without statistics tables the plan depends on the schema alone.
constexpr std::string_view kHasPlannerStats =
    "SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name LIKE 'sqlite\\_stat%' ESCAPE '\\')";
// The live edges drive the scan (CROSS JOIN keeps that order): each array
// element is looked up by primary key, so the cost is one pass over the
// live edges plus one lookup per cited id, whatever the number of retired
// edges. An element matches an edge id as in `influenced_decisions`.
constexpr std::string_view kSelectRetiredCitations =
    "SELECT r.id, rf.text, rt.text, r.valid_to, ce.id, cf.text, ct.text\n"
    "             FROM causal_edges ce\n"
    "             CROSS JOIN json_each(CASE WHEN json_valid(ce.influenced_by) THEN"
    " CASE WHEN json_type(ce.influenced_by) = 'array' THEN ce.influenced_by END END) je\n"
    "             CROSS JOIN causal_edges r ON r.id = je.value AND je.type IN ('integer', 'real')\n"
    "             JOIN chunks rf ON rf.id = r.from_id\n"
    "             JOIN chunks rt ON rt.id = r.to_id\n"
    "             JOIN chunks cf ON cf.id = ce.from_id\n"
    "             JOIN chunks ct ON ct.id = ce.to_id\n"
    "             WHERE ce.valid_to IS NULL AND ce.influenced_by IS NOT NULL AND r.valid_to IS NOT NULL\n"
    "             ORDER BY ce.id";
// The comparison yields 1 or 0, so SUM counts matches: a tag with three live edges, one from user
// feedback, gives 3 and 1.
constexpr std::string_view kSelectFeedbackCounts =
    "SELECT task_tag, COUNT(*),\n"
    "                    SUM(discovered_by = 'user_feedback')\n"
    "             FROM causal_edges\n"
    "             WHERE valid_to IS NULL AND task_tag IS NOT NULL\n"
    "             GROUP BY task_tag";

}  // namespace

// Two separate statements: they describe one state of the database only if the caller holds a
// transaction around the call.
Result<EdgeCounts> edge_counts(sqlite::Connection& conn) {
    EdgeCounts counts;
    QV_TRY(total, rows::first_value<int64_t>(conn, kCountEdges));
    QV_TRY(live, live_edge_count(conn));
    counts.total = total.value_or(0);
    counts.live = live;
    return counts;
}

Result<std::optional<int64_t>> newest_live_event_time(sqlite::Connection& conn) {
    QV_TRY(newest, rows::first_value<std::optional<int64_t>>(conn, kNewestLiveEventTime));
    // The outer optional stands for a missing row, the inner one for a NULL maximum; both become
    // nullopt.
    return newest ? *newest : std::nullopt;
}

Result<std::vector<TrendRow>> live_tagged_edges_since(sqlite::Connection& conn, int64_t since) {
    QV_TRY(stmt, conn.prepare_cached(kSelectTrendRows));
    QV_CHECK(stmt.bind(1, since));
    return rows::read_rows<TrendRow>(stmt, [](const sqlite::Statement& row, TrendRow& r) -> Status {
        std::optional<std::string> stored;
        std::string outcome;
        // Follows the SELECT's column order; the stored polarity is optional because the column
        // may be NULL.
        QV_CHECK(rows::read_columns(row, r.task_tag, r.event_time, r.confidence, stored, outcome));
        r.polarity = edge_outcome_class(stored, outcome);
        return Status::Ok();
    });
}

Result<bool> trend_rows_in_id_order(sqlite::Connection& conn) {
    QV_TRY(stats, conn.query_int64_cached(kHasPlannerStats));
    // With statistics the planner may choose differently, so the answer is no without looking at
    // the plan.
    if (stats != 0) return false;
    QV_TRY(stmt, conn.prepare_cached(kTrendRowsPlan));
    // Column 3 of EXPLAIN QUERY PLAN holds the step's description.
    QV_TRY(details, rows::collect<std::string>(stmt, [](const sqlite::Statement& row) { return row.get_text(3); }));
    // Also compares lengths, so an additional step, such as a sort, gives false.
    return std::equal(details.begin(), details.end(), std::begin(kTrendPlanInIdOrder), std::end(kTrendPlanInIdOrder));
}

std::vector<TrendRow> trend_rows_of(std::span<const CausalEdge> live, int64_t since) {
    std::vector<TrendRow> out;
    for (const auto& e : live) {
        // The exact complement of the query's conditions: with `since` 100, an edge at 100 stays
        // and one at 99 goes.
        if (!e.task_tag || e.event_time < since) continue;
        out.push_back({*e.task_tag, e.event_time, e.confidence, edge_outcome_class(e.outcome_polarity, e.to_text)});
    }
    return out;
}

Result<std::vector<Citation>> live_citations_of_retired(sqlite::Connection& conn) {
    QV_TRY(stmt, conn.prepare_cached(kSelectRetiredCitations));
    return rows::read_rows<Citation>(stmt, [](const sqlite::Statement& row, Citation& c) {
        // Four columns of the retired edge, then three of the live follower; several share a type,
        // so a swap would raise no error.
        return rows::read_columns(row, c.retired_id, c.retired_decision, c.retired_outcome, c.retired_at, c.follower_id,
                                  c.follower_decision, c.follower_outcome);
    });
}

Result<std::vector<FeedbackCount>> live_feedback_counts(sqlite::Connection& conn) {
    QV_TRY(stmt, conn.prepare_cached(kSelectFeedbackCounts));
    return rows::read_rows<FeedbackCount>(stmt, [](const sqlite::Statement& row, FeedbackCount& f) {
        return rows::read_columns(row, f.task_tag, f.live, f.user_feedback);
    });
}

std::vector<FeedbackCount> feedback_counts_of(std::span<const CausalEdge> live) {
    // Keys are views into the tags of `live`, which outlives the map. Their ordering compares
    // unsigned bytes, so "B" precedes "a".
    std::map<std::string_view, FeedbackCount> groups;
    for (const auto& e : live) {
        if (!e.task_tag) continue;
        // The first edge of a tag creates its group with both counts at zero.
        FeedbackCount& g = groups[*e.task_tag];
        ++g.live;
        if (e.discovered_by == kUserFeedback) ++g.user_feedback;
    }
    std::vector<FeedbackCount> out;
    out.reserve(groups.size());
    for (auto& [tag, g] : groups) {
        // The tag is copied once per group, here, rather than for each edge.
        g.task_tag = std::string(tag);
        out.push_back(std::move(g));
    }
    return out;
}

}  // namespace qv::store

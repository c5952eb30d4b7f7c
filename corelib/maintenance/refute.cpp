#include "corelib/maintenance/refute.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <span>
#include <thread>
#include <tuple>
#include <vector>

#include "corelib/maintenance/common.h"
#include "corelib/store/content_guard.h"
#include "corelib/store/row_util.h"
#include "corelib/util/json.h"

namespace qv::cli::commands {

namespace {

namespace rows = store::rows;
using retrieval::RefutationVerdict;

constexpr size_t kMaxGradingThreads = 4;
constexpr size_t kEdgesPerTake = 64;

constexpr std::string_view kSelectLiveEdgeEnds =
    "SELECT id, from_id, to_id, relation FROM causal_edges WHERE valid_to IS NULL ORDER BY event_time ASC, id ASC";
constexpr std::string_view kHasEdgeColumn = "SELECT COUNT(*) FROM pragma_table_info('causal_edges') WHERE name = ?1";
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kRefutationColumns = {{
    {"refutation_grade", "ALTER TABLE causal_edges ADD COLUMN refutation_grade TEXT"},
    {"refutation_detail", "ALTER TABLE causal_edges ADD COLUMN refutation_detail TEXT"},
}};
constexpr std::string_view kStoreRefutation =
    "UPDATE causal_edges SET refutation_grade = ?1, refutation_detail = ?2 WHERE id = ?3 AND valid_to IS NULL";

// The two ends and the relation of one live causal edge.
struct LiveEdgeEnds {
    int64_t id = 0;
    std::string from_id;
    std::string to_id;
    std::string relation;
};

// The grade and the check details of one edge.
struct RefutationRow {
    int64_t id = 0;
    std::string grade;
    std::string detail;
};

std::string_view verdict_word(RefutationVerdict v) {
    switch (v) {
        case RefutationVerdict::Pass: return "robust";
        case RefutationVerdict::Fail: return "refuted";
        case RefutationVerdict::Inconclusive: break;
    }
    return "inconclusive";
}

// Every live causal edge's ends, oldest event first (ties by id).
Result<std::vector<LiveEdgeEnds>> live_edge_ends_by_time(const store::CausalStore& store) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare(kSelectLiveEdgeEnds));
    return rows::read_rows<LiveEdgeEnds>(stmt, [](const sqlite::Statement& r, LiveEdgeEnds& e) {
        return rows::read_columns(r, e.id, e.from_id, e.to_id, e.relation);
    });
}

// Adds the refutation_grade and refutation_detail columns when missing, as
// a schema change of this work's own (its pin follows it).
Status ensure_refutation_columns(const store::CausalStore& store) {
    return store::change_schema_guarded(store, [](sqlite::Connection& conn) -> Status {
        for (const auto& [column, ddl] : kRefutationColumns) {
            QV_TRY(present, rows::first_value<int64_t>(conn, kHasEdgeColumn, column));
            if (present.value_or(0) == 0) QV_CHECK(conn.exec(ddl));
        }
        return Status::Ok();
    });
}

// Sets the grade and detail of each live edge, kMaintenanceWriteBatch rows per
// committed transaction; returns the rows changed. Error: the first failed
// update's; the rows written before it stay.
Result<uint64_t> store_refutations(const store::CausalStore& store, std::span<const RefutationRow> rows) {
    uint64_t changed = 0;
    QV_CHECK(write_in_batches(store, rows.size(), [&](sqlite::Connection& conn, size_t k) -> Status {
        QV_TRY(update, conn.prepare_cached(kStoreRefutation));
        QV_CHECK(update.bind_all(rows[k].grade, rows[k].detail, rows[k].id));
        QV_TRY(done, update.execute());
        changed += done > 0 ? 1 : 0;
        return Status::Ok();
    }));
    return changed;
}

}  // namespace

uint32_t source_node(const hippocampus::HippocampusGraph& graph, uint32_t edge) {
    auto it = std::upper_bound(graph.row_ptr.begin(), graph.row_ptr.end(), edge);
    return static_cast<uint32_t>(std::distance(graph.row_ptr.begin(), it) - 1);
}

std::vector<GradedEdge> grade_active_edges(const hippocampus::HippocampusGraph& graph) {
    std::vector<GradedEdge> graded;
    for (uint32_t e = 0; e < graph.edge_count(); ++e) {
        if (graph.active[e] != 0) graded.push_back({e, {}});
    }
    // The checks only read the graph. Workers take small runs of edges in
    // turn (the cost of an edge varies with the degrees around it) and fill
    // their own entries, so the order stays the edge order.
    const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxGradingThreads);
    std::atomic<size_t> next{0};
    auto grade = [&] {
        for (;;) {
            const size_t from = next.fetch_add(kEdgesPerTake);
            if (from >= graded.size()) return;
            for (size_t k = from; k < std::min(graded.size(), from + kEdgesPerTake); ++k) {
                graded[k].result = retrieval::refute_edge(graph, graded[k].edge);
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers && w * kEdgesPerTake < graded.size(); ++w) threads.emplace_back(grade);
    grade();
    for (auto& t : threads) t.join();
    return graded;
}

std::string refutation_detail_json(const retrieval::EdgeRefutation& result) {
    json::Json checks = json::Json::array();
    for (const auto& check : result.checks) {
        json::Json score = std::isfinite(check.score) ? json::Json(static_cast<double>(check.score)) : json::Json();
        checks.push_back(json::Json{{"detail", check.detail},
                                    {"name", check.name},
                                    {"result", verdict_word(check.verdict)},
                                    {"score", std::move(score)}});
    }
    return json::dump(checks);
}

Result<uint64_t> store_grades(const store::CausalStore& store, const hippocampus::HippocampusGraph& graph,
                              const std::vector<GradedEdge>& graded) {
    QV_CHECK(ensure_refutation_columns(store));
    QV_TRY(live, live_edge_ends_by_time(store));
    using Key = std::tuple<std::string_view, std::string_view, hippocampus::EdgeKind>;
    std::map<Key, std::deque<int64_t>> rows;
    for (const auto& e : live) {
        rows[{e.from_id, e.to_id, hippocampus::edge_kind_from_relation(e.relation)}].push_back(e.id);
    }
    std::vector<RefutationRow> writes;
    for (const auto& g : graded) {
        auto it =
            rows.find({graph.ids[source_node(graph, g.edge)], graph.ids[graph.targets[g.edge]], graph.kinds[g.edge]});
        if (it == rows.end() || it->second.empty()) continue;
        writes.push_back({it->second.front(), std::string(1, g.result.grade), refutation_detail_json(g.result)});
        it->second.pop_front();
    }
    return store_refutations(store, writes);
}

}  // namespace qv::cli::commands

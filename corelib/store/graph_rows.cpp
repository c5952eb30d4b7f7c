#include "corelib/store/graph_rows.h"

#include <algorithm>
#include <string_view>

#include "corelib/store/row_util.h"

namespace qv::store {
namespace {

// Any read of a table begins the transaction's snapshot; this one reads a row at most.
constexpr std::string_view kSnapshotRead = "SELECT COUNT(*) FROM (SELECT 1 FROM chunks LIMIT 1)";
constexpr std::string_view kCountChunks = "SELECT COUNT(*) FROM chunks";
// "{key}: {value}" per fact and "[{scope} scope]" per scope node, in bytes.
constexpr std::string_view kCountLiveFacts =
    "SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(key AS BLOB)) + LENGTH(CAST(value AS BLOB)) + "
    "LENGTH(CAST(scope AS BLOB)) + 10), 0) FROM agent_facts WHERE valid_to IS NULL";
// Every order is written out, each the one the plan reads anyway (a table
// scan, or idx_causal_event_time, idx_facts_valid and idx_meta_valid with
// rowid order inside equal keys), so that no plan the statistics choose can
// lay the graph otherwise, and a copy that follows writes knows where a new
// row goes.
constexpr std::string_view kSelectChunks = "SELECT id, text, created_at, q_value FROM chunks ORDER BY rowid";
constexpr std::string_view kSelectEdges =
    "SELECT from_id, to_id, relation, confidence, valid_to, task_tag FROM causal_edges ORDER BY event_time ASC, id ASC";
constexpr std::string_view kSelectLiveFacts =
    "SELECT id, key, value, scope, confidence FROM agent_facts WHERE valid_to IS NULL ORDER BY id";
constexpr std::string_view kSelectLiveFact =
    "SELECT id, key, value, scope, confidence FROM agent_facts WHERE valid_to IS NULL AND id = ?1";
constexpr std::string_view kHasMetaTable =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='meta_causal_edges'";
constexpr std::string_view kSelectLiveMetaLinks =
    "SELECT from_id, to_id, confidence FROM meta_causal_edges WHERE valid_to IS NULL ORDER BY id";
constexpr std::string_view kHasCooccurrenceTable =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='cooccurrence_edges'";
constexpr std::string_view kSelectCooccurrenceLinks =
    "SELECT from_id, to_id, weight FROM cooccurrence_edges ORDER BY rowid";

// Steps `sql` to its end, reading each row into a Row with `read` and
// handing it to `visit`.
template <class Row, class Read>
Status visit_rows(sqlite::Connection& conn, std::string_view sql, Read read, const std::function<void(Row&&)>& visit) {
    QV_TRY(stmt, conn.prepare(sql));
    while (true) {
        QV_TRY(more, stmt.step());
        if (!more) break;
        Row row;
        QV_CHECK(read(stmt, row));
        visit(std::move(row));
    }
    return Status::Ok();
}

Status read_link(const sqlite::Statement& r, GraphLink& l) {
    return rows::read_columns(r, l.from_id, l.to_id, l.weight);
}

// Links of a table that older stores may lack.
Status read_optional_links(sqlite::Connection& conn, std::string_view has_table, std::string_view select,
                           const std::function<void(GraphLink&&)>& visit) {
    QV_TRY(count, conn.query_int64(has_table));
    if (count <= 0) return Status::Ok();
    return visit_rows<GraphLink>(conn, select, read_link, visit);
}

}  // namespace

Status take_graph_snapshot(sqlite::Connection& conn) {
    // Every search pins its snapshot with it: prepared once per connection.
    QV_TRY(one, conn.query_int64_cached(kSnapshotRead));
    (void)one;
    return Status::Ok();
}

Result<GraphNodeCounts> count_graph_nodes(sqlite::Connection& conn) {
    QV_TRY(chunks, conn.query_int64(kCountChunks));
    QV_TRY(stmt, conn.prepare(kCountLiveFacts));
    QV_TRY(row, stmt.step());
    int64_t facts = 0, fact_bytes = 0;
    if (row) QV_CHECK(rows::read_columns(stmt, facts, fact_bytes));
    auto size = [](int64_t v) { return static_cast<size_t>(std::max<int64_t>(v, 0)); };
    return GraphNodeCounts{size(chunks) + 2 * size(facts), size(fact_bytes)};
}

Status read_graph_chunks(sqlite::Connection& conn, const std::function<void(GraphChunk&&)>& visit) {
    return visit_rows<GraphChunk>(
        conn, kSelectChunks,
        [](const sqlite::Statement& r, GraphChunk& c) {
            return rows::read_columns(r, c.id, c.text, c.created_at, c.q_value);
        },
        visit);
}

Status read_graph_edges(sqlite::Connection& conn, const std::function<void(GraphEdge&&)>& visit) {
    return visit_rows<GraphEdge>(
        conn, kSelectEdges,
        [](const sqlite::Statement& r, GraphEdge& e) {
            return rows::read_columns(r, e.from_id, e.to_id, e.relation, e.confidence, e.valid_to, e.task_tag);
        },
        visit);
}

static Status read_fact(const sqlite::Statement& r, GraphFact& f) {
    return rows::read_columns(r, f.id, f.key, f.value, f.scope, f.confidence);
}

Status read_graph_facts(sqlite::Connection& conn, const std::function<void(GraphFact&&)>& visit) {
    return visit_rows<GraphFact>(conn, kSelectLiveFacts, read_fact, visit);
}

Result<std::optional<GraphFact>> read_graph_fact(sqlite::Connection& conn, int64_t id) {
    QV_TRY(stmt, conn.prepare_cached(kSelectLiveFact));
    QV_CHECK(stmt.bind_all(id));
    QV_TRY(found, stmt.step());
    if (!found) return std::optional<GraphFact>();
    GraphFact f;
    Status read = read_fact(stmt, f);
    stmt.reset();
    QV_CHECK(read);
    return std::optional<GraphFact>(std::move(f));
}

Status read_graph_meta_links(sqlite::Connection& conn, const std::function<void(GraphLink&&)>& visit) {
    return read_optional_links(conn, kHasMetaTable, kSelectLiveMetaLinks, visit);
}

Status read_graph_cooccurrence_links(sqlite::Connection& conn, const std::function<void(GraphLink&&)>& visit) {
    return read_optional_links(conn, kHasCooccurrenceTable, kSelectCooccurrenceLinks, visit);
}

}  // namespace qv::store

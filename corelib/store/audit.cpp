/*
 * Keeps a log of recalls in the recall_audit table: rows are inserted, pruned by age and count,
 * and read back newest first. Seeds and results are stored as JSON text, which from_row parses so
 * that to_json can nest them as values. Inserting does not prune, so the caller must run
 * prune_recall_audit for the limits to hold.
 */
#include "corelib/store/audit.h"

#include <cmath>

#include "corelib/store/row_util.h"
#include "corelib/util/json.h"

namespace qv::store {

namespace {

constexpr std::string_view kInsertSql =
    "INSERT INTO recall_audit\n"
    "             (created_at, query, task_tag, server, mode, seeds_json,\n"
    "              activated_nodes, max_hop, results_json, latency_ms, result_count)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

constexpr std::string_view kPruneOldSql = "DELETE FROM recall_audit WHERE created_at < ?1";

// Every row but the newest ?1 by id: the oldest (count - ?1). Counting reads
// the small created_at index, and only the rows deleted are visited, where
// keeping the newest ?1 in a list read them all.
constexpr std::string_view kPruneExcessSql =
    "DELETE FROM recall_audit WHERE id IN\n"
    "             (SELECT id FROM recall_audit ORDER BY id\n"
    "              LIMIT max(0, (SELECT COUNT(*) FROM recall_audit) - ?1))";

constexpr std::string_view kRecentSql =
    "SELECT id, created_at, query, task_tag, server, mode, seeds_json, activated_nodes, max_hop,\n"
    "       results_json, latency_ms, result_count\n"
    "FROM recall_audit ORDER BY id DESC LIMIT ?1";

nlohmann::json parse_or_null(const std::string& text) {
    auto parsed = json::parse(text);
    // Malformed text becomes JSON null, so one bad row does not fail the whole listing.
    if (!parsed.ok()) return nullptr;
    return std::move(parsed).value();
}

}  // namespace

Result<RecallAuditRow> RecallAuditRow::from_row(const sqlite::Statement& row) {
    RecallAuditRow r;
    std::string seeds_json, results_json;
    // Read by position, so this list must keep the column order of kRecentSql.
    QV_CHECK(rows::read_columns(row, r.id, r.created_at, r.query, r.task_tag, r.server, r.mode, seeds_json,
                                r.activated_nodes, r.max_hop, results_json, r.latency_ms, r.result_count));
    r.seeds = parse_or_null(seeds_json);
    r.results = parse_or_null(results_json);
    return r;
}

nlohmann::json RecallAuditRow::to_json() const {
    nlohmann::json j = nlohmann::json::object();
    j["activated_nodes"] = activated_nodes;
    j["created_at"] = created_at;
    j["id"] = id;
    // JSON has no NaN or infinity, so such a latency is given as null.
    j["latency_ms"] = std::isfinite(latency_ms) ? nlohmann::json(latency_ms) : nlohmann::json(nullptr);
    j["max_hop"] = max_hop;
    j["mode"] = mode;
    j["query"] = query;
    j["result_count"] = result_count;
    j["results"] = results;
    j["seeds"] = seeds;
    j["server"] = server;
    // The key is present even without a tag, with null as its value.
    j["task_tag"] = task_tag ? nlohmann::json(*task_tag) : nlohmann::json(nullptr);
    return j;
}

Result<int64_t> insert_recall_audit(sqlite::Connection& conn, const RecallAuditWrite& row) {
    QV_TRY(stmt, conn.prepare_cached(kInsertSql));
    QV_CHECK(stmt.bind_all(row.created_at, row.query, row.task_tag, row.server, row.mode, row.seeds_json,
                           row.activated_nodes, row.max_hop, row.results_json, row.latency_ms, row.result_count));
    QV_TRY(changed, stmt.execute());
    (void)changed;
    // Read straight after the insert, because a later insert on the same connection would replace
    // this value.
    return conn.last_insert_rowid();
}

Status prune_recall_audit(sqlite::Connection& conn, int64_t now) {
    {
        QV_TRY(stmt, conn.prepare_cached(kPruneOldSql));
        // `now` must be on the same clock and unit as created_at. The comparison is strict, so a
        // row exactly kAuditMaxAgeSecs old stays.
        QV_CHECK(stmt.bind(1, now - kAuditMaxAgeSecs));
        QV_TRY(changed, stmt.execute());
        (void)changed;
    }
    // Runs after the age pass, so the count covers only the rows that survived it.
    QV_TRY(stmt, conn.prepare_cached(kPruneExcessSql));
    QV_CHECK(stmt.bind(1, kAuditMaxRows));
    QV_TRY(changed, stmt.execute());
    (void)changed;
    return Status::Ok();
}

Result<std::vector<RecallAuditRow>> recent_recalls(const CausalStore& store, int64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kRecentSql));
    // A limit of 0 gives an empty list, and a negative one returns every row, as SQLite reads it
    // as unlimited.
    QV_CHECK(stmt.bind(1, limit));
    return rows::read_all<RecallAuditRow>(stmt);
}

}  // namespace qv::store

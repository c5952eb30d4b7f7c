/*
 * Writes, lists, retires and looks up rows of meta_causal_edges, where a row counts as live while
 * its valid_to is NULL. An upsert looks for the live row of its key and then updates or inserts,
 * all in one guarded transaction. A listing builds its SQL from fragments and binds values in the
 * order the fragments were appended. Retiring only stamps valid_to, either as a single statement
 * or in an immediate transaction that also records the change for followers.
 */
#include "corelib/store/meta_edges.h"

#include <fmt/format.h>

#include "corelib/store/content_guard.h"
#include "corelib/store/row_util.h"
#include "corelib/util/clock.h"
#include "corelib/util/json.h"

namespace qv::store {

namespace {

// The valid_to test keeps retired rows out of the match: a pattern found again after its
// retirement gets a new row, and the retired one keeps its history.
constexpr std::string_view kFindLiveSql =
    "SELECT id FROM meta_causal_edges\n"
    "WHERE from_id = ?1 AND to_id = ?2 AND relation = ?3 AND valid_to IS NULL";

// Leaves valid_from alone, so it still tells when the row was first inserted while discovered_at
// moves with each upsert.
constexpr std::string_view kUpdateSql =
    "UPDATE meta_causal_edges\n"
    "SET confidence = ?1, pattern = ?2, discovered_at = ?3, strata_count = ?4, strata = ?5,\n"
    "    confounded = ?6, simpson = ?7\n"
    "WHERE id = ?8";

constexpr std::string_view kInsertSql =
    "INSERT INTO meta_causal_edges\n"
    "(from_id, to_id, relation, pattern, confidence, discovered_at, valid_from,\n"
    " strata_count, strata, confounded, simpson)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// MetaEdge::from_row reads these columns by position, so a change of order here needs the same
// change there.
constexpr std::string_view kListSqlBase =
    "SELECT m.id, m.from_id, m.to_id, m.relation, m.pattern, m.confidence, m.discovered_at, m.valid_to,\n"
    "       cf.text, ct.text, m.strata_count, m.strata, m.confounded, m.simpson\n"
    "FROM meta_causal_edges m\n"
    "JOIN chunks cf ON cf.id = m.from_id\n"
    "JOIN chunks ct ON ct.id = m.to_id\n"
    "WHERE m.valid_to IS NULL";

// Unnumbered placeholders take their numbers from their place in the text: these three are 1 to 3
// when present, and they shift those of the fragments after them.
constexpr std::string_view kListQueryFilter =
    " AND (like_any_length(?, m.pattern) OR like_any_length(?, cf.text) OR like_any_length(?, ct.text))";

// EXISTS rather than a join, so that a meta edge with several matching causal edges is listed
// once. Only ce.from_id is compared, and retired causal edges count too.
constexpr std::string_view kListTaskFilter =
    " AND EXISTS (SELECT 1 FROM causal_edges ce WHERE ce.task_tag = ?"
    " AND (ce.from_id = m.from_id OR ce.from_id = m.to_id))";

constexpr std::string_view kListOrder = " ORDER BY m.confidence DESC LIMIT ?";

constexpr std::string_view kSelectMetaEdgeEnds =
    "SELECT m.from_id, m.to_id, m.relation, cf.text, ct.text, m.valid_to"
    "\nFROM meta_causal_edges m"
    "\nJOIN chunks cf ON cf.id = m.from_id"
    "\nJOIN chunks ct ON ct.id = m.to_id"
    "\nWHERE m.id = ?1";

// The valid_to condition keeps the first retirement time: a second call changes no row.
constexpr std::string_view kInvalidateSql =
    "UPDATE meta_causal_edges SET valid_to = ?1 WHERE id = ?2 AND valid_to IS NULL";

// Keeps three states apart in the column: absent becomes NULL, false 0 and true 1.
std::optional<int64_t> flag_value(std::optional<bool> flag) {
    if (!flag) return std::nullopt;
    return *flag ? 1 : 0;
}

}  // namespace

Result<MetaEdge> MetaEdge::from_row(const sqlite::Statement& row) {
    MetaEdge m;
    QV_CHECK(rows::read_columns(row, m.id, m.from_id, m.to_id, m.relation, m.pattern, m.confidence, m.discovered_at,
                                m.valid_to, m.from_text, m.to_text, m.strata_count, m.strata, m.confounded, m.simpson));
    return m;
}

std::string strata_json(const std::vector<std::string>& strata) {
    std::string out = "[";
    for (size_t i = 0; i < strata.size(); ++i) {
        if (i) out += ',';
        json::append_quoted(out, strata[i]);
    }
    out += ']';
    return out;
}

Result<int64_t> upsert_meta_edge(const CausalStore& store, std::string_view from_id, std::string_view to_id,
                                 std::string_view relation, std::string_view pattern, double confidence,
                                 const std::optional<std::vector<std::string>>& strata, std::optional<bool> confounded,
                                 std::optional<bool> simpson) {
    // One clock reading, so a new row has equal discovered_at and valid_from.
    const int64_t now = clock::now_secs();
    std::optional<std::string> strata_text;
    std::optional<int64_t> strata_count;
    if (strata) {
        strata_text = strata_json(*strata);
        strata_count = static_cast<int64_t>(strata->size());
    }

    QV_TRY(pc, store.conn());
    auto& conn = pc.conn();
    QV_TRY(txn, begin_guarded_write(store, conn));
    QV_TRY(existing, rows::first_value<int64_t>(conn, kFindLiveSql, from_id, to_id, relation));
    int64_t id = 0;
    if (existing) {
        QV_TRY(stmt, conn.prepare_cached(kUpdateSql));
        QV_CHECK(stmt.bind_all(confidence, pattern, now, strata_count, strata_text, flag_value(confounded),
                               flag_value(simpson), *existing));
        QV_TRY(changed, stmt.execute());
        (void)changed;
        id = *existing;
    } else {
        QV_TRY(stmt, conn.prepare_cached(kInsertSql));
        QV_CHECK(stmt.bind_all(from_id, to_id, relation, pattern, confidence, now, now, strata_count, strata_text,
                               flag_value(confounded), flag_value(simpson)));
        QV_TRY(changed, stmt.execute());
        (void)changed;
        // The row id belongs to the connection and the next insert replaces it, so it is read
        // here, on the connection that inserted.
        id = conn.last_insert_rowid();
    }
    QV_CHECK(txn.commit());
    return id;
}

Result<std::vector<MetaEdge>> meta_edges(const CausalStore& store, std::optional<std::string_view> query,
                                         std::optional<std::string_view> task_tag, int64_t limit) {
    std::string sql(kListSqlBase);
    if (query) sql += kListQueryFilter;
    if (task_tag) sql += kListTaskFilter;
    sql += kListOrder;

    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(sql));
    int index = 0;
    if (query) {
        // With query "cache", a tag and limit 20, indexes 1 to 3 take "%cache%", 4 the tag and 5
        // the limit; without a query the tag is 1 and the limit 2.
        const std::string like = fmt::format("%{}%", *query);
        for (int k = 0; k < 3; ++k) QV_CHECK(stmt.bind(++index, like));
    }
    if (task_tag) QV_CHECK(stmt.bind(++index, *task_tag));
    QV_CHECK(stmt.bind(++index, limit));
    return rows::collect<MetaEdge>(stmt, MetaEdge::from_row);
}

Result<bool> invalidate_meta_edge(const CausalStore& store, int64_t id) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kInvalidateSql));
    QV_CHECK(stmt.bind_all(clock::now_secs(), id));
    QV_TRY(changed, stmt.execute());
    // Zero rows changed means the id is unknown or was retired before.
    return changed != 0;
}

Result<bool> invalidate_meta_edge(const CausalStore& store, int64_t id, const GraphChangeFollower& follow) {
    QV_TRY(pc, store.conn());
    // SQLite has no nested BEGIN, so inside a caller's transaction the plain update runs and
    // becomes part of it. `follow` is not called on this path.
    if (store.in_memory() || !pc->autocommit()) return invalidate_meta_edge(store, id);
    QV_TRY(tx, sqlite::Transaction::begin(*pc, sqlite::Transaction::Kind::Immediate));
    QV_TRY(stmt, pc->prepare_cached(kInvalidateSql));
    QV_CHECK(stmt.bind_all(clock::now_secs(), id));
    QV_TRY(changed, stmt.execute());
    // Nothing was retired, so the transaction is closed without noting a change.
    if (changed == 0) {
        QV_CHECK(tx.commit());
        return false;
    }
    // The change is noted before the commit, on the same connection, and commit_change is then
    // handed the open transaction.
    GraphChange change;
    QV_CHECK(note_retired_meta_edge(*pc, change, id));
    QV_CHECK(commit_change(store, *pc, tx, change, follow));
    return true;
}

Result<std::optional<MetaEdgeEnds>> meta_edge_ends(const CausalStore& store, int64_t id) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSelectMetaEdgeEnds));
    QV_CHECK(stmt.bind(1, id));
    QV_TRY(row, stmt.step());
    if (!row) return std::optional<MetaEdgeEnds>();
    MetaEdgeEnds m;
    QV_CHECK(rows::read_columns(stmt, m.from_id, m.to_id, m.relation, m.from_text, m.to_text, m.valid_to));
    return std::optional<MetaEdgeEnds>(std::move(m));
}

}  // namespace qv::store

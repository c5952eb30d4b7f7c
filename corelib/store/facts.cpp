/*
 * Reads and writes facts and their embedding vectors in SQLite, where a fact is retired by setting
 * valid_to instead of being deleted. Writing the same key, value and scope again brings the
 * retired row back under its old id. Functions taking a connection run on the caller's connection
 * and can join its transaction; those taking a store fetch a connection or go through a guarded
 * write, often calling the connection form. When a GraphChange is passed along, the write also
 * records which facts it touched, so that a follower can be given the change at commit.
 */
#include "corelib/store/facts.h"

#include <algorithm>

#include "corelib/bm25/bm25.h"
#include "corelib/store/content_guard.h"
#include "corelib/store/row_util.h"
#include "corelib/util/clock.h"
#include "corelib/util/sql_text.h"
#include "corelib/util/text.h"

namespace qv::store {

// The eight columns of AgentFact from the fact table, to be followed by the
// statement's own conditions.
#define QV_FACT_SELECT                                                           \
    "SELECT id, key, value, scope, source, confidence, created_at, updated_at\n" \
    "FROM agent_facts"

// Already holds a WHERE, so callers continue with AND, as search_facts_bm25_tokens does for its id
// list and scope.
const std::string_view kFactSelect = QV_FACT_SELECT " WHERE valid_to IS NULL";

namespace {

// The unary plus keeps the planner off the scope and validity indexes (one
// scope, or every live fact, is most of the table) and on the key's: this
// runs under the write lock of a replacing record_fact.
constexpr std::string_view kRetireOtherValues =
    "UPDATE agent_facts SET valid_to = ?1, superseded_by = ?5"
    " WHERE key = ?2 AND +scope = ?3 AND value != ?4 AND +valid_to IS NULL";
// The live rows kRetireOtherValues retires, in id order.
constexpr std::string_view kSelectOtherLiveValues =
    "SELECT id FROM agent_facts WHERE key = ?1 AND +scope = ?2 AND value != ?3 AND +valid_to IS NULL ORDER BY id";
// A retired fact that is written again gets superseded_by cleared by the upsert, so it drops out
// of this result.
constexpr std::string_view kSelectFactsSupersededBy = "SELECT id FROM agent_facts WHERE superseded_by = ?1";
// Live facts by id; {ids} = one "?" per fact.
constexpr std::string_view kSelectLiveFactsByIds =
    "SELECT f.id, f.key, f.value, f.scope, f.source, f.confidence,\n"
    "       f.created_at, f.updated_at\n"
    "FROM agent_facts f\n"
    "WHERE f.valid_to IS NULL AND f.id IN ({ids})";
// NULL (a comparison with NULL) does not pass, as in a WHERE clause.
constexpr std::string_view kSelectFactPostingPasses =
    "SELECT COALESCE(valid_to IS NULL AND (?2 IS NULL OR scope = ?2), 0) FROM agent_facts "
    "WHERE id = CAST(?1 AS INTEGER)";
// Live facts only (retired ones keep their row with valid_to set).
constexpr std::string_view kCountLiveFacts = "SELECT COUNT(*) FROM agent_facts WHERE valid_to IS NULL";
// Counts retired rows too, and gives 0 for an empty table, so the result can always serve as a
// lower bound for kSelectLiveFactsAfter.
constexpr std::string_view kSelectMaxFactId = "SELECT COALESCE(MAX(id), 0) FROM agent_facts";
constexpr std::string_view kSelectLiveFactsAfter = QV_FACT_SELECT " WHERE id > ?1 AND valid_to IS NULL ORDER BY id";
// Live facts have a NULL valid_to, which fails the comparison, so they need no extra condition.
constexpr std::string_view kSelectFactsRetiredSince = "SELECT id FROM agent_facts WHERE valid_to >= ?1";

// On conflict the row keeps its id and created_at, while the cleared valid_to and superseded_by
// make a retired fact live again. The conflict target needs a unique index over exactly these
// three columns.
constexpr std::string_view kUpsertFactSql =
    "INSERT INTO agent_facts (key, value, scope, source, confidence, created_at, updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)\n"
    "ON CONFLICT(key, value, scope) DO UPDATE SET\n"
    "updated_at = excluded.updated_at,\n"
    "confidence = excluded.confidence,\n"
    "source = excluded.source,\n"
    "valid_to = NULL,\n"
    "superseded_by = NULL";

constexpr std::string_view kFactIdSql = "SELECT id FROM agent_facts WHERE key = ?1 AND value = ?2 AND scope = ?3";

// The valid_to condition keeps the first retirement time: a second call changes no row.
constexpr std::string_view kInvalidateFactSql =
    "UPDATE agent_facts SET valid_to = ?1 WHERE id = ?2 AND valid_to IS NULL";

constexpr std::string_view kFactsAllSql = QV_FACT_SELECT " WHERE valid_to IS NULL ORDER BY updated_at DESC LIMIT ?";

constexpr std::string_view kFactsOfScopeSql =
    QV_FACT_SELECT " WHERE valid_to IS NULL AND scope = ? ORDER BY updated_at DESC LIMIT ?";

// The conflict on fact_id keeps one vector per fact, so a vector from a new model replaces the old
// one.
constexpr std::string_view kUpsertFactEmbeddingSql =
    "INSERT INTO agent_facts_embeddings (fact_id, model, vector, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(fact_id) DO UPDATE SET\n"
    "model = excluded.model,\n"
    "vector = excluded.vector,\n"
    "created_at = excluded.created_at";

constexpr std::string_view kSetEmbeddingModelSql = "UPDATE agent_facts SET embedding_model = ?2 WHERE id = ?1";

// A negative limit reads every row.
constexpr std::string_view kFactsWithoutEmbeddingSql =
    "SELECT f.id, f.key, f.value\n"
    "FROM agent_facts f\n"
    "LEFT JOIN agent_facts_embeddings e ON e.fact_id = f.id\n"
    "WHERE e.fact_id IS NULL AND f.valid_to IS NULL\n"
    "ORDER BY f.id LIMIT ?1";

// Steps a statement of one integer column to its end.
Result<std::vector<int64_t>> read_ids(sqlite::Statement& stmt) {
    return rows::read_rows<int64_t>(stmt,
                                    [](const sqlite::Statement& r, int64_t& id) { return rows::read_columns(r, id); });
}

}  // namespace

// Compares whole strings byte for byte, so a different case or a trailing space does not match.
bool is_fact_scope(std::string_view scope) {
    for (auto s : kFactScopes) {
        if (s == scope) return true;
    }
    return false;
}

// Reads eight adjacent columns starting at `first`; the order here must match the column list of
// QV_FACT_SELECT and of every other query whose rows come through this function.
Result<AgentFact> AgentFact::from_columns(const sqlite::Statement& row, int first) {
    AgentFact f;
    QV_CHECK(rows::read_columns_from(row, first, f.id, f.key, f.value, f.scope, f.source, f.confidence, f.created_at,
                                     f.updated_at));
    return f;
}

Result<std::vector<AgentFact>> AgentFact::collect_rows(sqlite::Statement& stmt) {
    return rows::collect<AgentFact>(stmt, [](const sqlite::Statement& row) { return from_columns(row); });
}

// Writes the row, its keyword postings and, if asked, the change record under one transaction, and
// returns the id whether the row was inserted or updated.
Result<int64_t> upsert_fact(sqlite::Connection& conn, std::string_view key, std::string_view value,
                            std::string_view scope, std::string_view source, double confidence, GraphChange* change) {
    const int64_t now = clock::now_secs();
    // Brings confidence into 0 to 1: 1.7 is stored as 1.0 and -0.2 as 0.0.
    const double clamped = confidence < 0.0 ? 0.0 : (confidence > 1.0 ? 1.0 : confidence);
    QV_TRY(txn, rows::begin_write(conn));
    FactBefore before;
    // Has to run before the upsert, which overwrites the earlier state of the row.
    if (change) {
        QV_TRY(found, read_fact_before(conn, key, value, scope));
        before = std::move(found);
    }
    {
        QV_TRY(stmt, conn.prepare_cached(kUpsertFactSql));
        QV_CHECK(stmt.bind_all(key, value, scope, source, clamped, now));
        QV_TRY(changed, stmt.execute());
        (void)changed;
    }
    // Looked up by its unique triple because an upsert that ends in an update does not set
    // SQLite's last insert rowid.
    QV_TRY(id, rows::first_value<int64_t>(conn, kFactIdSql, key, value, scope));
    if (!id) return Error("fact row missing after upsert");
    // Indexed before the commit, so that the row and its postings become visible together.
    QV_CHECK(bm25::index_fact(conn, *id, key, value));
    if (change) QV_CHECK(note_upserted_fact(conn, *change, before, *id));
    QV_CHECK(txn.commit());
    return *id;
}

// Runs the connection form inside a guarded write and records no change; the id leaves the lambda
// through the captured variable.
Result<int64_t> upsert_fact(const CausalStore& store, std::string_view key, std::string_view value,
                            std::string_view scope, std::string_view source, double confidence) {
    int64_t id = 0;
    QV_CHECK(write_guarded(store, [&](sqlite::Connection& conn) -> Status {
        QV_TRY(written, upsert_fact(conn, key, value, scope, source, confidence));
        id = written;
        return Status::Ok();
    }));
    return id;
}

// Hands the recorded change to `follow` only when this call opens the outermost transaction; an
// in-memory store takes the plain path without following.
Result<int64_t> upsert_fact(const CausalStore& store, std::string_view key, std::string_view value,
                            std::string_view scope, std::string_view source, double confidence,
                            const GraphChangeFollower& follow) {
    if (store.in_memory()) return upsert_fact(store, key, value, scope, source, confidence);
    QV_TRY(pc, store.conn());
    // A savepoint inside a transaction the caller has open is committed with
    // it, unfollowed.
    const bool own = pc->autocommit();
    // Autocommit had to be read before this line, since an open transaction turns it off and `own`
    // would then always be false.
    QV_TRY(tx, begin_guarded_write(store, pc.conn()));
    GraphChange change;
    QV_TRY(id, upsert_fact(pc.conn(), key, value, scope, source, confidence, own ? &change : nullptr));
    // The caller's transaction may still roll back, so nothing was recorded (the change pointer
    // was null) and only the inner level is committed.
    if (!own) {
        QV_CHECK(tx.commit());
        return id;
    }
    // The transaction is handed over still open, together with the change and the follower,
    // instead of being committed here.
    QV_CHECK(commit_change(store, *pc, tx, change, follow));
    return id;
}

// Gives false, not an error, when the id is unknown or the fact is already retired, as the update
// then changes no row.
Result<bool> invalidate_fact(const CausalStore& store, int64_t id) {
    bool retired = false;
    QV_CHECK(write_guarded(store, [&](sqlite::Connection& conn) -> Status {
        QV_TRY(stmt, conn.prepare_cached(kInvalidateFactSql));
        QV_CHECK(stmt.bind_all(clock::now_secs(), id));
        QV_TRY(changed, stmt.execute());
        retired = changed > 0;
        return Status::Ok();
    }));
    return retired;
}

// Most recently updated first; without a scope, live facts of all scopes share the one limit.
// Facts with the same updated_at come in no defined order.
Result<std::vector<AgentFact>> facts_by_scope(const CausalStore& store, std::optional<std::string_view> scope,
                                              uint64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(scope ? kFactsOfScopeSql : kFactsAllSql));
    if (scope) {
        QV_CHECK(stmt.bind_all(*scope, limit));
    } else {
        QV_CHECK(stmt.bind(1, limit));
    }
    return AgentFact::collect_rows(stmt);
}

Status upsert_fact_embedding(sqlite::Connection& conn, int64_t id, std::string_view model,
                             std::span<const float> vector) {
    // Encoded before the transaction begins, so the write lock is not held during the conversion.
    const auto blob = encode_vector(vector);
    const int64_t now = clock::now_secs();
    QV_TRY(txn, rows::begin_write(conn));
    {
        QV_TRY(stmt, conn.prepare_cached(kUpsertFactEmbeddingSql));
        QV_CHECK(stmt.bind_all(id, model, sqlite::Blob(blob), now));
        QV_TRY(changed, stmt.execute());
        (void)changed;
    }
    {
        // Same transaction as the vector, so embedding_model on the fact row cannot disagree with
        // the model stored beside the vector.
        QV_TRY(stmt, conn.prepare_cached(kSetEmbeddingModelSql));
        QV_CHECK(stmt.bind_all(id, model));
        QV_TRY(changed, stmt.execute());
        (void)changed;
    }
    return txn.commit();
}

Status upsert_fact_embedding(const CausalStore& store, int64_t id, std::string_view model,
                             std::span<const float> vector) {
    return write_guarded_beside_graph(
        store, [&](sqlite::Connection& conn) { return upsert_fact_embedding(conn, id, model, vector); });
}

// Lists live facts lacking a vector of any model, in id order, so a limited call returns the
// lowest ids first. A fact leaves the list once upsert_fact_embedding has stored its vector.
Result<std::vector<EmbeddingCandidate>> facts_without_embedding(const CausalStore& store,
                                                                std::optional<uint64_t> limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kFactsWithoutEmbeddingSql));
    QV_CHECK(limit ? stmt.bind(1, *limit) : stmt.bind(1, int64_t{-1}));
    return rows::collect<EmbeddingCandidate>(stmt, EmbeddingCandidate::from_row);
}

Result<int64_t> count_live_facts(const CausalStore& store) {
    QV_TRY(pc, store.conn());
    return pc->query_int64(kCountLiveFacts);
}

Result<int64_t> max_fact_id(sqlite::Connection& conn) { return conn.query_int64_cached(kSelectMaxFactId); }

// Finds rows added after a remembered max_fact_id: with 7 remembered, new facts 8 and 9 are
// returned. A retired fact that is written again keeps its old id, so it is not found this way.
Result<std::vector<AgentFact>> live_facts_after(sqlite::Connection& conn, int64_t after) {
    QV_TRY(stmt, conn.prepare_cached(kSelectLiveFactsAfter));
    QV_CHECK(stmt.bind(1, after));
    return AgentFact::collect_rows(stmt);
}

// The bound is inclusive because times are whole seconds: a fact retired later within second
// `since` is still found, at the price of repeating ones already seen.
Result<std::vector<int64_t>> facts_retired_since(sqlite::Connection& conn, int64_t since) {
    QV_TRY(stmt, conn.prepare_cached(kSelectFactsRetiredSince));
    QV_CHECK(stmt.bind(1, since));
    return read_ids(stmt);
}

// Retires the live facts of this key and scope whose value differs from `value`, marking them
// superseded by `by`. It opens no transaction itself, so the listed ids and the updated rows are
// sure to agree only inside one held by the caller.
Result<int64_t> retire_other_values(sqlite::Connection& conn, std::string_view key, std::string_view scope,
                                    std::string_view value, int64_t by, int64_t now, GraphChange* change) {
    std::vector<int64_t> live;
    // The ids must be read first, since after the update these rows are no longer live and the
    // select would miss them.
    if (change) {
        QV_TRY(others, conn.prepare_cached(kSelectOtherLiveValues));
        QV_CHECK(others.bind_all(key, scope, value));
        QV_TRY(ids, read_ids(others));
        live = std::move(ids);
    }
    QV_TRY(stmt, conn.prepare_cached(kRetireOtherValues));
    QV_CHECK(stmt.bind_all(now, key, scope, value, by));
    QV_TRY(retired, stmt.execute());
    if (change && retired > 0) {
        // A count that differs from the list, say 3 rows updated but 2 listed, means the record is
        // incomplete, so the change is marked as not followable.
        if (static_cast<size_t>(retired) != live.size()) change->followable = false;
        change->retired_facts.insert(change->retired_facts.end(), live.begin(), live.end());
    }
    return retired;
}

Result<std::vector<int64_t>> facts_superseded_by(const CausalStore& store, int64_t id) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSelectFactsSupersededBy));
    QV_CHECK(stmt.bind(1, id));
    return read_ids(stmt);
}

// Rows come in database order, not in the order of `ids`; retired or unknown ids are left out and
// a repeated id yields one row. Callers that need a pairing must match on the fact's id.
Result<std::vector<AgentFact>> live_facts_by_ids(sqlite::Connection& conn, std::span<const int64_t> ids) {
    std::string sql(kSelectLiveFactsByIds);
    text::replace_all(sql, "{ids}", sql::placeholders(ids.size()));
    // Prepared without the cache because the text varies with the number of ids.
    QV_TRY(stmt, conn.prepare(sql));
    for (size_t i = 0; i < ids.size(); ++i) QV_CHECK(stmt.bind(static_cast<int>(i + 1), ids[i]));
    return AgentFact::collect_rows(stmt);
}

// Tells whether a posting's fact is live and, when a scope is given, belongs to it. The id arrives
// as text and is cast in SQL, so "42" checks fact 42.
Result<bool> fact_posting_passes(sqlite::Connection& conn, std::string_view id_text,
                                 const std::optional<std::string>& scope) {
    QV_TRY(stmt, conn.prepare_cached(kSelectFactPostingPasses));
    QV_CHECK(stmt.bind_all(id_text, scope));
    QV_TRY(row, stmt.step());
    // An id without a fact row passes; only an existing row can be turned down.
    if (!row) return true;
    QV_TRY(passes, stmt.get_int64(0));
    return passes != 0;
}

}  // namespace qv::store

#include "corelib/share/share_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corelib/bm25/bm25.h"
#include "corelib/store/chunks.h"
#include "corelib/store/lesson_identities.h"
#include "corelib/store/row_util.h"

namespace qv::store {

namespace {

// The edge reads of an export, one statement per filter combination:
// ?1 minimum confidence, ?2 minimum event time, ?3 task tag.
#define QV_SHARE_EDGE_SELECT                                                                \
    "SELECT cf.text, cf.created_at, ct.text, ct.created_at, ce.relation, ce.confidence,\n"  \
    "       ce.task_tag, ce.event_time, ce.discovered_at, ce.valid_to, ce.discovered_by,\n" \
    "       ce.outcome_polarity\n"                                                          \
    "FROM causal_edges ce\n"                                                                \
    "JOIN chunks cf ON cf.id = ce.from_id\n"                                                \
    "JOIN chunks ct ON ct.id = ce.to_id\n"                                                  \
    "WHERE ce.confidence >= ?1 AND ce.event_time >= ?2"

constexpr std::string_view kShareEdgesLive = QV_SHARE_EDGE_SELECT " AND ce.valid_to IS NULL ORDER BY ce.id";
constexpr std::string_view kShareEdgesAll = QV_SHARE_EDGE_SELECT " ORDER BY ce.id";
constexpr std::string_view kShareEdgesLiveOfTag =
    QV_SHARE_EDGE_SELECT " AND ce.valid_to IS NULL AND ce.task_tag = ?3 ORDER BY ce.id";
constexpr std::string_view kShareEdgesAllOfTag = QV_SHARE_EDGE_SELECT " AND ce.task_tag = ?3 ORDER BY ce.id";

#undef QV_SHARE_EDGE_SELECT

#define QV_SHARE_META_SELECT                                                                        \
    "SELECT cf.text, cf.created_at, ct.text, ct.created_at, m.relation, m.pattern, m.confidence,\n" \
    "       m.discovered_at, m.valid_to, m.strata_count, m.strata, m.confounded, m.simpson,\n"      \
    "       m.valid_from\n"                                                                         \
    "FROM meta_causal_edges m\n"                                                                    \
    "JOIN chunks cf ON cf.id = m.from_id\n"                                                         \
    "JOIN chunks ct ON ct.id = m.to_id\n"

constexpr std::string_view kShareMetaEdgesLive = QV_SHARE_META_SELECT "WHERE m.valid_to IS NULL ORDER BY m.id";
constexpr std::string_view kShareMetaEdgesAll = QV_SHARE_META_SELECT "ORDER BY m.id";

#undef QV_SHARE_META_SELECT

// What count_share_rows reads: plain table scans (the event_time index
// would cost a table lookup per edge), the joins to chunks done in memory.
constexpr std::string_view kEdgeEndsOfAllShared =
    "SELECT from_id, to_id FROM causal_edges WHERE confidence >= 0.0 AND +event_time >= 0";
constexpr std::string_view kMetaEdgeEnds = "SELECT from_id, to_id FROM meta_causal_edges";

constexpr std::string_view kInsertChunkIfAbsent =
    "INSERT OR IGNORE INTO chunks (id, text, created_at) VALUES (?1, ?2, ?3)";

constexpr std::string_view kPageCacheSize = "PRAGMA cache_size";
// 128 MiB: the postings of 100k decisions and their indexes.
constexpr std::string_view kBulkPageCache = "PRAGMA cache_size=-131072";

// Found through the decision chunk's index: the unary "+" keeps the
// event-time index out of the plan, whose keys repeat across many edges (a
// day's decisions share a time) and would make every look-up walk them.
constexpr std::string_view kEdgeIdsByEnds =
    "SELECT id FROM causal_edges\n"
    "WHERE from_id = ?1 AND to_id = ?2 AND relation = ?3 AND +event_time = ?4";

constexpr std::string_view kMetaEdgeIdsByEnds =
    "SELECT id FROM meta_causal_edges\n"
    "WHERE from_id = ?1 AND to_id = ?2 AND relation = ?3";

// A NULL id takes the table's next.
constexpr std::string_view kInsertShareEdge =
    "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, event_time,\n"
    "                          discovered_at, valid_to, task_tag, outcome_polarity, id)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

constexpr std::string_view kInsertShareMetaEdge =
    "INSERT INTO meta_causal_edges (from_id, to_id, relation, pattern, confidence, discovered_at,\n"
    "                               valid_from, valid_to, strata_count, strata, confounded, simpson, id)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

constexpr std::string_view kAlignEdge =
    "UPDATE causal_edges SET confidence = ?1, valid_to = ?2,\n"
    "    superseded_by = CASE WHEN ?2 IS NULL THEN NULL ELSE superseded_by END\n"
    "WHERE id = ?3";

constexpr std::string_view kAlignMetaEdge =
    "UPDATE meta_causal_edges SET confidence = ?1, valid_from = ?2, valid_to = ?3 WHERE id = ?4";

std::string_view edge_query(const ShareEdgeFilter& f) {
    if (f.task_tag) return f.include_invalidated ? kShareEdgesAllOfTag : kShareEdgesLiveOfTag;
    return f.include_invalidated ? kShareEdgesAll : kShareEdgesLive;
}

Result<ShareEdgeRow> edge_row(const sqlite::Statement& r) {
    ShareEdgeRow e;
    QV_CHECK(rows::read_columns(r, e.from_text, e.from_created_at, e.to_text, e.to_created_at, e.relation, e.confidence,
                                e.task_tag, e.event_time, e.discovered_at, e.valid_to, e.discovered_by,
                                e.outcome_polarity));
    return e;
}

Result<ShareMetaEdgeRow> meta_row(const sqlite::Statement& r) {
    ShareMetaEdgeRow m;
    QV_CHECK(rows::read_columns(r, m.from_text, m.from_created_at, m.to_text, m.to_created_at, m.relation, m.pattern,
                                m.confidence, m.discovered_at, m.valid_to, m.strata_count, m.strata, m.confounded,
                                m.simpson, m.valid_from));
    return m;
}

// Steps `stmt`, mapping each row and handing it to `sink`; a step or column
// error reads "Query failed: ...", a sink error is returned as it is.
template <class Row, class Map, class Sink>
Status stream_rows(sqlite::Statement& stmt, Map map, const Sink& sink) {
    for (;;) {
        auto more = stmt.step();
        if (!more.ok()) return rows::query_failed(more.error());
        if (!*more) return Status::Ok();
        Result<Row> row = map(stmt);
        if (!row.ok()) return rows::query_failed(row.error());
        QV_CHECK(sink(std::move(row).value()));
    }
}

// Every id that `sql` (?1 from id, ?2 to id, then `bind_rest`) finds over
// every pair of chunks holding the two texts, ascending.
template <class BindRest>
Result<std::vector<int64_t>> ids_between(sqlite::Connection& conn, std::string_view sql, std::string_view from_text,
                                         std::string_view to_text, BindRest bind_rest) {
    const std::string_view texts[] = {from_text, to_text};
    QV_TRY(ids, chunk_ids_with_texts(conn, texts));
    const auto& from_ids = ids[0];
    const auto& to_ids = ids[1];
    std::vector<int64_t> found;
    if (from_ids.empty() || to_ids.empty()) return found;
    QV_TRY(stmt, conn.prepare_cached(sql));
    for (const auto& f : from_ids) {
        for (const auto& t : to_ids) {
            QV_CHECK(stmt.bind(1, f));
            QV_CHECK(stmt.bind(2, t));
            QV_CHECK(bind_rest(stmt));
            for (;;) {
                QV_TRY(more, stmt.step());
                if (!more) break;
                QV_TRY(id, stmt.get_int64(0));
                found.push_back(id);
            }
            stmt.reset();
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

Status for_each_share_edge(sqlite::Connection& conn, const ShareEdgeFilter& filter, const ShareEdgeSink& sink) {
    QV_TRY(stmt, conn.prepare(edge_query(filter)));
    QV_CHECK(stmt.bind(1, filter.min_confidence));
    QV_CHECK(stmt.bind(2, filter.since));
    if (filter.task_tag) QV_CHECK(stmt.bind(3, *filter.task_tag));
    return stream_rows<ShareEdgeRow>(stmt, edge_row, sink);
}

Status for_each_share_meta_edge(sqlite::Connection& conn, bool include_invalidated, const ShareMetaEdgeSink& sink) {
    QV_TRY(stmt, conn.prepare(include_invalidated ? kShareMetaEdgesAll : kShareMetaEdgesLive));
    return stream_rows<ShareMetaEdgeRow>(stmt, meta_row, sink);
}

Result<ShareCounts> count_share_rows(sqlite::Connection& conn) {
    QV_TRY(text_hash_of, chunk_text_hashes(conn));
    std::unordered_set<uint64_t> texts;
    // Counts the rows of `sql` whose two ends are stored chunks (the export's
    // inner joins), gathering the texts of those ends.
    auto count_joined = [&](std::string_view sql) -> Result<uint64_t> {
        QV_TRY(stmt, conn.prepare(sql));
        uint64_t n = 0;
        for (;;) {
            QV_TRY(row, stmt.step());
            if (!row) break;
            if (stmt.is_null(0) || stmt.is_null(1)) continue;
            auto from = text_hash_of.find(stmt.column_text(0));
            if (from == text_hash_of.end()) continue;
            auto to = text_hash_of.find(stmt.column_text(1));
            if (to == text_hash_of.end()) continue;
            texts.insert(from->second);
            texts.insert(to->second);
            ++n;
        }
        return n;
    };
    ShareCounts c;
    QV_TRY(edges, count_joined(kEdgeEndsOfAllShared));
    QV_TRY(metas, count_joined(kMetaEdgeEnds));
    c.edges = edges;
    c.meta_edges = metas;
    c.chunks = texts.size();
    return c;
}

Status insert_chunk_if_absent(sqlite::Connection& conn, std::string_view id, std::string_view text,
                              int64_t created_at) {
    QV_TRY(stmt, conn.prepare_cached(kInsertChunkIfAbsent));
    QV_CHECK(stmt.bind_all(id, text, created_at));
    QV_TRY(changed, stmt.execute());
    // A chunk written here gets its postings, as every chunk write does.
    if (changed == 0) return Status::Ok();
    return bm25::index_chunk(conn, id, text);
}

Result<std::vector<int64_t>> edge_ids_by_texts(sqlite::Connection& conn, std::string_view from_text,
                                               std::string_view to_text, std::string_view relation,
                                               int64_t event_time) {
    return ids_between(conn, kEdgeIdsByEnds, from_text, to_text, [&](sqlite::Statement& s) -> Status {
        QV_CHECK(s.bind(3, relation));
        return s.bind(4, event_time);
    });
}

Result<std::vector<int64_t>> meta_edge_ids_by_texts(sqlite::Connection& conn, std::string_view from_text,
                                                    std::string_view to_text, std::string_view relation) {
    return ids_between(conn, kMetaEdgeIdsByEnds, from_text, to_text,
                       [&](sqlite::Statement& s) { return s.bind(3, relation); });
}

Result<int64_t> insert_share_edge(sqlite::Connection& conn, const NewShareEdge& e) {
    QV_TRY(stmt, conn.prepare_cached(kInsertShareEdge));
    QV_CHECK(stmt.bind_all(e.from_id, e.to_id, e.relation, e.confidence, e.discovered_by, e.event_time, e.discovered_at,
                           e.valid_to, e.task_tag, e.outcome_polarity, e.id));
    QV_TRY(changed, stmt.execute());
    (void)changed;
    return conn.last_insert_rowid();
}

Result<int64_t> insert_share_meta_edge(sqlite::Connection& conn, const NewShareMetaEdge& m) {
    QV_TRY(stmt, conn.prepare_cached(kInsertShareMetaEdge));
    QV_CHECK(stmt.bind_all(m.from_id, m.to_id, m.relation, m.pattern, m.confidence, m.discovered_at, m.valid_from,
                           m.valid_to, m.strata_count, m.strata, m.confounded, m.simpson, m.id));
    QV_TRY(changed, stmt.execute());
    (void)changed;
    return conn.last_insert_rowid();
}

Status align_edge(sqlite::Connection& conn, int64_t id, double confidence, std::optional<int64_t> valid_to) {
    QV_TRY(stmt, conn.prepare_cached(kAlignEdge));
    QV_CHECK(stmt.bind_all(confidence, valid_to, id));
    QV_TRY(changed, stmt.execute());
    (void)changed;
    return Status::Ok();
}

Status align_meta_edge(sqlite::Connection& conn, int64_t id, double confidence, std::optional<int64_t> valid_from,
                       std::optional<int64_t> valid_to) {
    QV_TRY(stmt, conn.prepare_cached(kAlignMetaEdge));
    QV_CHECK(stmt.bind_all(confidence, valid_from, valid_to, id));
    QV_TRY(changed, stmt.execute());
    (void)changed;
    return Status::Ok();
}

BulkWriteCache::BulkWriteCache(sqlite::Connection& conn) : conn_(conn) {
    auto size = conn.query_int64(kPageCacheSize);
    if (!size.ok() || !conn.exec(kBulkPageCache).ok()) return;  // the write runs with the pool's cache
    previous_ = *size;
}

BulkWriteCache::~BulkWriteCache() {
    if (previous_) (void)conn_.exec(fmt::format("PRAGMA cache_size={}", *previous_));
}

}  // namespace qv::store

/*
 * Turns rows just written on a connection into entries of one GraphChange, each with what a
 * follower needs to place it, such as a count of the edges laid before it. The note functions
 * share that GraphChange and only ever clear `followable`; once it is false the lists may be
 * incomplete. A row that cannot be followed still returns Ok, so the write goes on, while a
 * failing query returns its error. A fact needs two calls, read_fact_before ahead of the upsert
 * and note_upserted_fact after it; note_edge_ends works from the edges already noted, so it comes
 * last.
 */
#include "corelib/store/graph_change.h"

#include <algorithm>

#include "corelib/store/chunk_texts.h"
#include "corelib/store/row_util.h"

namespace qv::store {
namespace {

constexpr std::string_view kSelectChangedEdge =
    "SELECT from_id, to_id, relation, confidence, task_tag, event_time FROM causal_edges WHERE id = ?1";
// A load reads the causal edges by event time through idx_causal_event_time,
// equal times in rowid order; an edge whose other end is no chunk is left out.
constexpr std::string_view kCountEdgesLaidBefore =
    "SELECT COUNT(*) FROM causal_edges ce JOIN chunks c ON c.id = ce.to_id"
    " WHERE ce.from_id = ?1 AND (ce.event_time < ?2 OR (ce.event_time = ?2 AND ce.id < ?3))";
// Ties on event_time are broken by id: for an edge with time 50 and id 7, one with time 50 and id
// 9 counts as later, one with time 50 and id 3 does not.
constexpr std::string_view kHasEdgeAfter =
    "SELECT EXISTS(SELECT 1 FROM causal_edges WHERE event_time > ?1)"
    " OR EXISTS(SELECT 1 FROM causal_edges WHERE event_time = ?1 AND id > ?2)";
constexpr std::string_view kChunkHasEdge =
    "SELECT EXISTS(SELECT 1 FROM causal_edges WHERE from_id = ?1)"
    " OR EXISTS(SELECT 1 FROM causal_edges WHERE to_id = ?1)";
constexpr std::string_view kChunkHasLiveEdge =
    "SELECT EXISTS(SELECT 1 FROM causal_edges WHERE from_id = ?1 AND valid_to IS NULL)"
    " OR EXISTS(SELECT 1 FROM causal_edges WHERE to_id = ?1 AND valid_to IS NULL)";
// Live edges from ?1 to ?2, oldest first.
constexpr std::string_view kSelectLiveBetween =
    "SELECT relation, confidence FROM causal_edges WHERE from_id = ?1 AND to_id = ?2 AND valid_to IS NULL ORDER BY id";
constexpr std::string_view kIsChunk = "SELECT EXISTS(SELECT 1 FROM chunks WHERE id = ?1)";
// For an id with no chunk row the subquery is NULL, the comparison matches nothing and the answer
// is 0, so the chunk must be inserted before this is asked.
constexpr std::string_view kHasChunkAfter =
    "SELECT EXISTS(SELECT 1 FROM chunks WHERE rowid > (SELECT rowid FROM chunks WHERE id = ?1))";
constexpr std::string_view kFactOfTriple =
    "SELECT id, valid_to IS NULL FROM agent_facts WHERE key = ?1 AND value = ?2 AND scope = ?3";
// Retired facts with higher ids don't matter here, because only live ones would be laid after the
// new fact.
constexpr std::string_view kHasLiveFactAfter =
    "SELECT EXISTS(SELECT 1 FROM agent_facts WHERE valid_to IS NULL AND id > ?1)";

constexpr std::string_view kSelectMetaLink = "SELECT from_id, to_id, confidence FROM meta_causal_edges WHERE id = ?1";
// A load lays the live pattern edges in id order.
constexpr std::string_view kCountLiveMetaLinksBefore =
    "SELECT COUNT(*) FROM meta_causal_edges WHERE from_id = ?1 AND to_id = ?2 AND valid_to IS NULL AND id < ?3";

}  // namespace

Status note_added_chunk(sqlite::Connection& conn, GraphChange& change, std::string id, std::string_view text,
                        int64_t created_at) {
    QV_TRY(later, rows::first_value<int64_t>(conn, kHasChunkAfter, id));
    // A missing answer counts as "there is a later one", so doubt drops the held copies rather
    // than misplacing a row.
    if (later.value_or(1) != 0) change.followable = false;
    change.chunks.push_back({std::move(id), std::string(text), created_at, 0.5});
    return Status::Ok();
}

Result<FactBefore> read_fact_before(sqlite::Connection& conn, std::string_view key, std::string_view value,
                                    std::string_view scope) {
    FactBefore before;
    QV_TRY(stmt, conn.prepare_cached(kFactOfTriple));
    QV_CHECK(stmt.bind_all(key, value, scope));
    QV_TRY(found, stmt.step());
    if (!found) return before;
    before.existed = true;
    const int64_t id = stmt.column_int64(0);
    const bool live = stmt.column_int64(1) != 0;
    // The id and live flag are already copied out, so the cached statement can be released before
    // the next read.
    stmt.reset();
    if (live) {
        // A row a load could not read either makes the change unfollowable,
        // never the write fail.
        auto row = read_graph_fact(conn, id);
        if (row.ok() && *row) {
            before.live = std::move(*row);
        } else {
            before.readable = false;
        }
    }
    return before;
}

Status note_upserted_fact(sqlite::Connection& conn, GraphChange& change, const FactBefore& before, int64_t id) {
    auto after = read_graph_fact(conn, id);
    // A row that existed without a live fact, though readable, was a retired one that the upsert
    // revived.
    if (!before.readable || !after.ok() || !*after || (before.existed && !before.live)) {
        change.followable = false;
        return Status::Ok();
    }
    if (!before.existed) {
        QV_TRY(later, rows::first_value<int64_t>(conn, kHasLiveFactAfter, id));
        if (later.value_or(1) != 0) change.followable = false;
        change.facts.push_back(std::move(**after));
        return Status::Ok();
    }
    // An upsert that leaves the confidence as it was adds no entry and keeps the change
    // followable: 0.7 to 0.9 is noted, 0.7 to 0.7 is not.
    if (before.live->confidence != (*after)->confidence) change.fact_confidences.push_back({id, (*after)->confidence});
    return Status::Ok();
}

Status note_changed_edge(sqlite::Connection& conn, GraphChange& change, int64_t edge_id, bool retired) {
    QV_TRY(stmt, conn.prepare_cached(kSelectChangedEdge));
    QV_CHECK(stmt.bind_all(edge_id));
    QV_TRY(found, stmt.step());
    if (!found) {
        change.followable = false;
        return Status::Ok();
    }
    ChangedEdge e;
    e.id = edge_id;
    int64_t event_time = 0;
    QV_CHECK(rows::read_columns(stmt, e.from_id, e.to_id, e.relation, e.confidence, e.task_tag, event_time));
    stmt.reset();
    e.event_time = event_time;
    e.retired = retired;
    // Both ends must be chunks for the load to lay it at all.
    if (retired) {
        // A retired edge needs no end texts, so checking that both chunks exist is enough.
        for (const auto& id : {e.from_id, e.to_id}) {
            QV_TRY(chunk, rows::first_value<int64_t>(conn, kIsChunk, id));
            if (chunk.value_or(0) == 0) change.followable = false;
        }
    } else {
        QV_TRY(texts, conn.prepare_cached(kChunkTextById));
        for (auto [id, text] : {std::pair{&e.from_id, &e.from_text}, std::pair{&e.to_id, &e.to_text}}) {
            QV_CHECK(texts.bind_all(*id));
            QV_TRY(found, texts.step());
            // Only a missing chunk row makes the change unfollowable; a row whose content is not
            // text just leaves the optional empty.
            if (!found) {
                change.followable = false;
            } else if (auto body = rows::text_view(texts, 0)) {
                *text = std::string(*body);
            }
            // One statement serves both ends, and SQLite accepts new bindings only after a reset.
            texts.reset();
        }
    }
    // A retired edge may sit anywhere in event order, since `position` locates it; only an
    // inserted one has to come last.
    if (!retired) {
        QV_TRY(later, rows::first_value<int64_t>(conn, kHasEdgeAfter, event_time, edge_id));
        if (later.value_or(1) != 0) change.followable = false;
    }
    // Retired edges are counted too, as the query has no valid_to condition. If from_id has edges
    // (time 10, id 1), (20, 2) and (20, 5), all leading to chunks, edge 5 gets position 2.
    QV_TRY(before, rows::first_value<int64_t>(conn, kCountEdgesLaidBefore, e.from_id, event_time, edge_id));
    e.position = static_cast<size_t>(before.value_or(0));
    change.edges.push_back(std::move(e));
    return Status::Ok();
}

Status note_retired_meta_edge(sqlite::Connection& conn, GraphChange& change, int64_t id) {
    QV_TRY(stmt, conn.prepare_cached(kSelectMetaLink));
    QV_CHECK(stmt.bind_all(id));
    QV_TRY(found, stmt.step());
    RetiredLink link;
    if (!found || !rows::read_columns(stmt, link.from_id, link.to_id, link.weight).ok()) {
        change.followable = false;
        return Status::Ok();
    }
    stmt.reset();
    // Only smaller ids count, so it makes no difference that this edge is itself no longer live.
    // With live edges 3, 8 and 9 between the same ends, retiring 8 gives nth 1; had 3 been retired
    // earlier in the transaction, it would give 0.
    QV_TRY(before, rows::first_value<int64_t>(conn, kCountLiveMetaLinksBefore, link.from_id, link.to_id, id));
    link.nth = static_cast<size_t>(before.value_or(0));
    change.meta_links.push_back(std::move(link));
    return Status::Ok();
}

Result<std::vector<LiveAround::Edge>> live_between(sqlite::Connection& conn, std::string_view from_id,
                                                   std::string_view to_id) {
    QV_TRY(stmt, conn.prepare_cached(kSelectLiveBetween));
    QV_CHECK(stmt.bind_all(from_id, to_id));
    return rows::read_rows<LiveAround::Edge>(stmt, [](const sqlite::Statement& r, LiveAround::Edge& e) {
        return rows::read_columns(r, e.relation, e.confidence);
    });
}

Status note_edge_ends(sqlite::Connection& conn, GraphChange& change) {
    std::vector<std::string> ids;
    for (const auto& e : change.edges) {
        for (const auto* id : {&e.from_id, &e.to_id}) {
            // Keeps each chunk once, in order of first appearance: edges A to B and B to C give A,
            // B, C.
            if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
        }
    }
    for (auto& e : change.edges) {
        if (!e.retired) continue;
        // Read here rather than when the edge was noted, so that edges retired or inserted later
        // in the same transaction are reflected.
        QV_TRY(between, live_between(conn, e.from_id, e.to_id));
        e.between = std::move(between);
    }
    for (auto& id : ids) {
        QV_TRY(any, rows::first_value<int64_t>(conn, kChunkHasEdge, id));
        QV_TRY(live, rows::first_value<int64_t>(conn, kChunkHasLiveEdge, id));
        // Entries are appended without clearing `ends`, so a second call on the same change would
        // list the chunks twice. The id is moved only after both queries have used it.
        change.ends.push_back({std::move(id), any.value_or(0) != 0, live.value_or(0) != 0});
    }
    return Status::Ok();
}

}  // namespace qv::store

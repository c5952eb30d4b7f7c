/*
 * Scans the chunks into a map from id to text hash, then scans each edge table and looks up both
 * ends of every row in that map, so that lessons are compared by what their chunks say and not by
 * chunk id. The map has to be complete before an edge table is read, since an end it lacks leaves
 * the row without a lesson. Keys built from texts in hand must hash the same fields in the same
 * way as those built from rows, or the two would not compare equal.
 */
#include "corelib/store/lesson_identities.h"

#include "corelib/store/id_counters.h"
#include "corelib/store/migrate.h"
#include "corelib/util/fnv.h"

namespace qv::store {

namespace {

constexpr std::string_view kChunkIdsAndTexts = "SELECT id, text FROM chunks";

// Plain scans, the joins to chunks done in memory as count_share_rows does.
constexpr std::string_view kEdgeLessons =
    "SELECT id, from_id, to_id, relation, event_time FROM causal_edges ORDER BY id";
// The literal 0 stands in the event time column, so read_rows can take column 4 from either query
// and gets the same key as meta_edge_lesson, which passes 0 too.
constexpr std::string_view kMetaEdgeLessons =
    "SELECT id, from_id, to_id, relation, 0 FROM meta_causal_edges ORDER BY id";

// Reads the rows of `sql` (id, from chunk, to chunk, relation, event time)
// with the lessons of those whose two chunks are stored.
Result<std::vector<LessonRow>> read_rows(sqlite::Connection& conn, std::string_view sql,
                                         const ChunkTextHashes& text_hash_of) {
    std::vector<LessonRow> out;
    QV_TRY(stmt, conn.prepare(sql));
    for (;;) {
        QV_TRY(row, stmt.step());
        if (!row) return out;
        LessonRow r{.id = stmt.column_int64(0)};
        // A null end, or one whose chunk is not in the map, leaves the lesson empty, yet the row
        // is still kept: edge 7 with its outcome chunk gone comes out as id 7 with no lesson.
        if (!stmt.is_null(1) && !stmt.is_null(2)) {
            auto from = text_hash_of.find(stmt.column_text(1));
            auto to = text_hash_of.find(stmt.column_text(2));
            if (from != text_hash_of.end() && to != text_hash_of.end()) {
                r.lesson =
                    LessonKey{from->second, to->second, hash::fnv1a64(stmt.column_text(3)), stmt.column_int64(4)};
            }
        }
        out.push_back(std::move(r));
    }
}

Result<LessonTableRows> read_table(sqlite::Connection& conn, LessonTable table, std::string_view sql,
                                   const ChunkTextHashes& text_hash_of) {
    LessonTableRows out;
    // Asked first because preparing a SELECT on a table that does not exist fails; the defaults
    // returned are no rows and 0 handed out.
    QV_TRY(present, migrate::table_exists(conn, lesson_table_name(table)));
    if (!present) return out;
    QV_TRY(rows, read_rows(conn, sql, text_hash_of));
    QV_TRY(handed_out, ids_handed_out(conn, table));
    out.rows = std::move(rows);
    out.handed_out = handed_out;
    return out;
}

}  // namespace

LessonKey edge_lesson(std::string_view from_text, std::string_view to_text, std::string_view relation,
                      int64_t event_time) {
    return LessonKey{hash::fnv1a64(from_text), hash::fnv1a64(to_text), hash::fnv1a64(relation), event_time};
}

LessonKey meta_edge_lesson(std::string_view from_text, std::string_view to_text, std::string_view relation) {
    return edge_lesson(from_text, to_text, relation, 0);
}

Result<ChunkTextHashes> chunk_text_hashes(sqlite::Connection& conn) {
    ChunkTextHashes text_hash_of;
    QV_TRY(stmt, conn.prepare(kChunkIdsAndTexts));
    for (;;) {
        QV_TRY(row, stmt.step());
        if (!row) break;
        // No edge could find such a chunk, as read_rows looks up only ends that are not null.
        if (stmt.is_null(0)) continue;
        text_hash_of.emplace(stmt.column_text(0), hash::fnv1a64(stmt.column_text(1)));
    }
    return text_hash_of;
}

Result<StoreLessons> read_lessons(sqlite::Connection& conn) {
    // Held until the function returns, so the chunks, both edge tables and the ids handed out come
    // from one snapshot; a commit between the scans could otherwise leave edges whose chunks the
    // map lacks.
    QV_TRY(read, sqlite::Transaction::begin(conn));
    StoreLessons out;
    ChunkTextHashes text_hash_of;
    QV_TRY(has_chunks, migrate::table_exists(conn, "chunks"));
    if (has_chunks) {
        QV_TRY(hashes, chunk_text_hashes(conn));
        text_hash_of = std::move(hashes);
    }
    QV_TRY(edges, read_table(conn, LessonTable::kCausalEdges, kEdgeLessons, text_hash_of));
    QV_TRY(metas, read_table(conn, LessonTable::kMetaEdges, kMetaEdgeLessons, text_hash_of));
    out.edges = std::move(edges);
    out.meta_edges = std::move(metas);
    return out;
}

Result<std::optional<StoreLessons>> read_lessons_unless_damaged(sqlite::Connection& conn) {
    auto read = read_lessons(conn);
    if (read.ok()) return std::optional<StoreLessons>(std::move(read).value());
    // An empty result stands for damage alone: a sound file without these tables gives a
    // StoreLessons with no rows, and other failures go to the caller as errors.
    if (sqlite::is_damaged_file(conn.last_error_code())) return std::optional<StoreLessons>();
    return read.error();
}

}  // namespace qv::store

/*
 * Compares the lesson rows of two databases and renumbers those of the scratch copy whose ids the
 * live file has already used for something else. The live rows are read into memory first, and
 * that connection's scope ends before the scratch file is opened. Both move lists are complete
 * before a row moves, and the moves of both tables share one transaction.
 */
#include "corelib/maintenance/restore_ids.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "corelib/store/edge_references.h"
#include "corelib/store/id_counters.h"
#include "corelib/store/lesson_identities.h"
#include "corelib/store/run_files.h"

namespace qv::cli::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoIdLeft = "no id is left above {} in {}";

// Whether `live` holds, under the id of `row`, the same lesson.
bool same_lesson(const store::LessonTableRows& live, const store::LessonRow& row) {
    // Without this test, two rows that both lack a lesson would compare equal below and count as
    // the same.
    if (!row.lesson) return false;
    // The binary search needs live.rows in ascending id order.
    auto at = std::lower_bound(live.rows.begin(), live.rows.end(), row.id,
                               [](const store::LessonRow& r, int64_t id) { return r.id < id; });
    return at != live.rows.end() && at->id == row.id && at->lesson == row.lesson;
}

// Where the rows of `copy` go that may not keep their ids: above every id
// either file handed out, in id order.
Result<std::vector<store::IdMove>> moves_of(const store::LessonTableRows& live, const store::LessonTableRows& copy,
                                            store::LessonTable table) {
    std::vector<store::IdMove> moves;
    // With live.handed_out 10 and copy.handed_out 12, top starts at 12: row 11 of the copy keeps
    // its id, a row 7 holding another lesson moves to 13, and the next one to 14.
    int64_t top = std::max(live.handed_out, copy.handed_out);
    for (const store::LessonRow& row : copy.rows) {
        if (row.id > live.handed_out) continue;
        // An id at or below zero moves even when the lesson matches.
        if (row.id > 0 && same_lesson(live, row)) continue;
        // Tested before the increment, which would overflow a signed integer.
        if (top == std::numeric_limits<int64_t>::max()) {
            return Error(fmt::format(kNoIdLeft, top, store::lesson_table_name(table)));
        }
        moves.push_back(store::IdMove{row.id, ++top});
    }
    return moves;
}

}  // namespace

Result<std::optional<store::NewLessonIds>> keep_handed_out_ids(const fs::path& live, const fs::path& scratch) {
    store::StoreLessons handed;
    {
        QV_TRY(conn, store::open_existing(live));
        QV_TRY(read, store::read_lessons_unless_damaged(conn));
        if (!read) return std::optional<store::NewLessonIds>();
        handed = std::move(*read);
    }
    // The lambda gathers the early returns of its QV_TRY and QV_CHECK steps, so that each error
    // passes through new_content_error below.
    auto renumber = [&]() -> Result<std::optional<store::NewLessonIds>> {
        QV_TRY(conn, store::open_existing(scratch));
        QV_TRY(copy, store::read_lessons(conn));
        QV_TRY(edge_moves, moves_of(handed.edges, copy.edges, store::LessonTable::kCausalEdges));
        QV_TRY(meta_moves, moves_of(handed.meta_edges, copy.meta_edges, store::LessonTable::kMetaEdges));
        if (!edge_moves.empty() || !meta_moves.empty()) {
            QV_TRY(tx, sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate));
            QV_CHECK(store::move_rows(conn, store::LessonTable::kCausalEdges, edge_moves));
            QV_CHECK(store::move_rows(conn, store::LessonTable::kMetaEdges, meta_moves));
            QV_CHECK(tx.commit());
        }
        store::NewLessonIds ids{.edges_above = handed.edges.handed_out,
                                .meta_edges_above = handed.meta_edges.handed_out};
        // Queried after the moves, so it sees the ids the rows have now.
        QV_TRY(naming, store::edges_naming_above(conn, ids.edges_above));
        ids.edges_naming_new = std::move(naming);
        return std::optional<store::NewLessonIds>(std::move(ids));
    };
    auto ids = renumber();
    if (!ids.ok()) return store::new_content_error(ids.error(), scratch, live);
    return ids;
}

}  // namespace qv::cli::commands

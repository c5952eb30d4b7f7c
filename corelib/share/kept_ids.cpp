/*
 * Hands out ids for rows about to be written, reusing those that the same lessons had in a
 * database read beforehand. Reading builds one sorted table for edges and one for meta edges, and
 * each id request then uses up a matching row or advances that table's counter, so the ids given
 * depend on the order of the requests.
 */
#include "corelib/share/kept_ids.h"

#include <algorithm>

namespace qv::cli::commands::io {

KeptIds::Table KeptIds::Table::of(const store::LessonTableRows& read) {
    Table t;
    for (const store::LessonRow& row : read.rows) {
        // Ids at or below zero are no counter's: such a row gets a new one.
        if (row.id > 0 && row.lesson) t.rows.push_back(Row{*row.lesson, row.id});
    }
    // Rows come in id order; a stable sort keeps copies of a lesson so.
    std::stable_sort(t.rows.begin(), t.rows.end(), [](const Row& a, const Row& b) { return a.lesson < b.lesson; });
    // Both start at the same number, but only next_new moves on, so handed_out still marks where
    // new ids begin.
    t.handed_out = t.next_new = read.handed_out;
    return t;
}

// Finds the first copy of the lesson by binary search, then passes over copies already taken. With
// copies under ids 3 and 8 and handed_out 10, four calls for the lesson give 3, 8, 11 and 12.
int64_t KeptIds::Table::take(const store::LessonKey& lesson) {
    auto at = std::lower_bound(rows.begin(), rows.end(), lesson,
                               [](const Row& r, const store::LessonKey& l) { return r.lesson < l; });
    for (; at != rows.end() && at->lesson == lesson; ++at) {
        if (!at->taken) {
            at->taken = true;
            return at->id;
        }
    }
    return ++next_new;
}

Result<std::optional<KeptIds>> KeptIds::read(sqlite::Connection& conn) {
    QV_TRY(lessons, store::read_lessons_unless_damaged(conn));
    if (!lessons) return std::optional<KeptIds>();
    KeptIds kept;
    kept.edges_ = Table::of(lessons->edges);
    kept.meta_edges_ = Table::of(lessons->meta_edges);
    return std::optional<KeptIds>(std::move(kept));
}

int64_t KeptIds::edge_id(std::string_view from_text, std::string_view to_text, std::string_view relation,
                         int64_t event_time) {
    return edges_.take(store::edge_lesson(from_text, to_text, relation, event_time));
}

int64_t KeptIds::meta_edge_id(std::string_view from_text, std::string_view to_text, std::string_view relation) {
    return meta_edges_.take(store::meta_edge_lesson(from_text, to_text, relation));
}

}  // namespace qv::cli::commands::io

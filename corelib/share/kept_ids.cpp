#include "corelib/share/kept_ids.h"

#include <algorithm>

#include "corelib/share/share_rows.h"
#include "corelib/store/id_counters.h"
#include "corelib/util/fnv.h"

namespace qv::cli::commands::io {

int64_t KeptIds::Table::take(const Lesson& lesson) {
    auto at =
        std::lower_bound(rows.begin(), rows.end(), lesson, [](const Row& r, const Lesson& l) { return r.lesson < l; });
    for (; at != rows.end() && at->lesson == lesson; ++at) {
        if (!at->taken) {
            at->taken = true;
            return at->id;
        }
    }
    return ++next_new;
}

Result<KeptIds> KeptIds::read(sqlite::Connection& conn) {
    KeptIds kept;
    QV_TRY(read, sqlite::Transaction::begin(conn));
    auto fill = [](Table& table) {
        return [&table](store::LessonIdentityRow&& row) -> Status {
            // Ids at or below zero are no counter's: such a row gets a new one.
            if (row.id > 0) {
                table.rows.push_back(Row{
                    Lesson{row.from_text_hash, row.to_text_hash, hash::fnv1a64(row.relation), row.event_time}, row.id});
            }
            return Status::Ok();
        };
    };
    QV_CHECK(store::for_each_lesson_identity(conn, fill(kept.edges_), fill(kept.meta_edges_)));
    QV_TRY(edges, store::ids_handed_out(conn, store::LessonTable::kCausalEdges));
    QV_TRY(metas, store::ids_handed_out(conn, store::LessonTable::kMetaEdges));
    for (Table* t : {&kept.edges_, &kept.meta_edges_}) {
        // Rows come in id order; a stable sort keeps copies of a lesson so.
        std::stable_sort(t->rows.begin(), t->rows.end(),
                         [](const Row& a, const Row& b) { return a.lesson < b.lesson; });
    }
    kept.edges_.handed_out = kept.edges_.next_new = edges;
    kept.meta_edges_.handed_out = kept.meta_edges_.next_new = metas;
    return kept;
}

int64_t KeptIds::edge_id(std::string_view from_text, std::string_view to_text, std::string_view relation,
                         int64_t event_time) {
    return edges_.take(Lesson{hash::fnv1a64(from_text), hash::fnv1a64(to_text), hash::fnv1a64(relation), event_time});
}

int64_t KeptIds::meta_edge_id(std::string_view from_text, std::string_view to_text, std::string_view relation) {
    return meta_edges_.take(Lesson{hash::fnv1a64(from_text), hash::fnv1a64(to_text), hash::fnv1a64(relation), 0});
}

}  // namespace qv::cli::commands::io

#include "corelib/share/kept_ids.h"

#include <utility>

#include <fmt/format.h>

#include "corelib/share/share_rows.h"
#include "corelib/store/id_counters.h"

namespace qv::cli::commands::io {

namespace {

// One key per lesson: each text with its length ahead of it, so no two
// lessons share a key whatever their texts hold.
std::string lesson_key(std::string_view from_text, std::string_view to_text, std::string_view relation,
                       int64_t event_time) {
    return fmt::format("{}:{}{}:{}{}:{}", from_text.size(), from_text, to_text.size(), to_text, relation, event_time);
}

}  // namespace

int64_t KeptIds::Table::take(const std::string& lesson) {
    auto found = by_lesson.find(lesson);
    if (found != by_lesson.end() && found->second.used < found->second.ids.size()) {
        return found->second.ids[found->second.used++];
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
                table.by_lesson[lesson_key(row.from_text, row.to_text, row.relation, row.event_time)].ids.push_back(
                    row.id);
            }
            return Status::Ok();
        };
    };
    QV_CHECK(store::for_each_edge_identity(conn, fill(kept.edges_)));
    QV_CHECK(store::for_each_meta_edge_identity(conn, fill(kept.meta_edges_)));
    QV_TRY(edges, store::ids_handed_out(conn, store::LessonTable::kCausalEdges));
    QV_TRY(metas, store::ids_handed_out(conn, store::LessonTable::kMetaEdges));
    kept.edges_.handed_out = kept.edges_.next_new = edges;
    kept.meta_edges_.handed_out = kept.meta_edges_.next_new = metas;
    return kept;
}

int64_t KeptIds::edge_id(std::string_view from_text, std::string_view to_text, std::string_view relation,
                         int64_t event_time) {
    return edges_.take(lesson_key(from_text, to_text, relation, event_time));
}

int64_t KeptIds::meta_edge_id(std::string_view from_text, std::string_view to_text, std::string_view relation) {
    return meta_edges_.take(lesson_key(from_text, to_text, relation, 0));
}

}  // namespace qv::cli::commands::io

#include <algorithm>
#include <unordered_set>

#include "corelib/store/chunk_texts.h"
#include "corelib/store/commit_description.h"
#include "corelib/store/graph_rows.h"
#include "corelib/store/keyword_index.h"
#include "corelib/store/row_util.h"
#include "corelib/store/store.h"

namespace qv::store {

using namespace keyword_index;

std::shared_ptr<const KeywordEdit> keyword_index::edit_from_feed(sqlite::Connection& conn,
                                                                 const std::optional<sqlite::StateId>& from,
                                                                 const std::optional<sqlite::StateId>& to) {
    if (!from || !to) return nullptr;
    auto chain = sqlite::feed_chain(conn, *from, *to);
    if (!chain) return nullptr;
    auto edit = std::make_shared<KeywordEdit>();
    for (const auto& link : *chain) {
        if (link.kind == sqlite::FeedKind::Restart || link.kind == sqlite::FeedKind::Neutral) continue;
        if (link.kind != sqlite::FeedKind::Described || !link.payload) return nullptr;
        auto described = decode_description(*link.payload);
        if (!described) return nullptr;
        if (!described->change || described->change->edges.empty()) continue;
        auto part = EdgeKeywordIndex::edit_of(*described->change);
        edit->chunks.insert(edit->chunks.end(), part->chunks.begin(), part->chunks.end());
        edit->edges.insert(edit->edges.end(), part->edges.begin(), part->edges.end());
    }
    return edit;
}

Result<std::shared_ptr<const KeywordEdit>> EdgeKeywordIndex::changes_on(sqlite::Connection& conn,
                                                                        const KeywordOverlay* overlay,
                                                                        size_t* rows_read) const {
    static const KeywordOverlay kNothing;
    const KeywordOverlay& ov = overlay ? *overlay : kNothing;
    std::shared_ptr<const KeywordEdit> cannot;
    // Another content (a checkout or restore put it in the file) has other
    // edges under the same ids; an index that left a live edge out cannot
    // tell whether a new chunk row made it a document.
    if (!content_ || !complete_) return cannot;
    QV_TRY(content, read_content_id(conn));
    if (content.schema_version != *content_) return cannot;

    // The live edges the index holds, against those of the snapshot, both
    // in id order (the log's follow the index's, but for edges another
    // program changed in place, written again under their ids).
    const std::vector<uint32_t> retired = retired_docs(ov);
    const auto base_edges = static_cast<uint32_t>(edges_.size());
    const int64_t held_top = top(ov);
    auto edit = std::make_shared<KeywordEdit>();
    QV_TRY(ids, conn.prepare_cached(kLiveEdgeIds));
    std::vector<int64_t> logged;
    for (uint32_t j = 0; j < ov.edges; ++j) {
        if (!std::binary_search(retired.begin(), retired.end(), base_edges + j)) logged.push_back(ov.log->edge(j).id);
    }
    std::sort(logged.begin(), logged.end());
    uint32_t d = 0;
    size_t r = 0;
    size_t l = 0;
    auto next_held = [&]() -> std::optional<int64_t> {
        for (; d < base_edges; ++d) {
            if (r < retired.size() && retired[r] == d) {
                ++r;
                continue;
            }
            if (l < logged.size() && logged[l] < edges_[d].id) break;
            return edges_[d].id;
        }
        if (l < logged.size()) return logged[l];
        return std::nullopt;
    };
    // Past the one it returned.
    auto advance = [&] {
        if (d < base_edges && (l == logged.size() || edges_[d].id <= logged[l])) {
            ++d;
        } else {
            ++l;
        }
    };
    std::optional<int64_t> held = next_held();
    bool added = false;
    while (true) {
        QV_TRY(more, step(ids));
        if (!more) break;
        ++*rows_read;
        const int64_t id = ids.column_int64(0);
        while (held && *held < id) {
            edit->edges.push_back({*held, {}, {}, {}, true});  // retired or gone
            advance();
            held = next_held();
        }
        if (held && *held == id) {
            advance();
            held = next_held();
            continue;
        }
        if (id <= held_top) return cannot;  // brought back among the ids held
        added = true;
        break;  // every id from here on is past those held
    }
    while (held) {
        edit->edges.push_back({*held, {}, {}, {}, true});
        advance();
        held = next_held();
    }
    ids.reset();
    if (!added) return std::shared_ptr<const KeywordEdit>(edit);

    // The live edges past every id held, with the texts of the ends the
    // index does not hold.
    QV_TRY(rows, conn.prepare_cached(kLiveEdgeRowsAbove));
    QV_CHECK(rows.bind(1, held_top));
    std::unordered_set<std::string> keys;
    size_t added_edges = 0;
    while (true) {
        QV_TRY(more, step(rows));
        if (!more) break;
        ++*rows_read;
        if (++added_edges > kCatchUpEdges) return cannot;  // a read beside costs less
        KeywordEdit::Edge e;
        e.id = rows.column_int64(0);
        if (!rows::append_typed_key(rows, 1, e.from_key) || !rows::append_typed_key(rows, 2, e.to_key)) return cannot;
        if (auto tag = rows::text_view(rows, 3)) e.tag = std::string(*tag);
        for (const std::string* key : {&e.from_key, &e.to_key}) {
            if (held_chunk(*key, ov) == kNone) keys.insert(*key);
        }
        edit->edges.push_back(std::move(e));
    }
    rows.reset();
    QV_TRY(text, conn.prepare_cached(kChunkTextById));
    for (const auto& key : keys) {
        const std::string_view id = std::string_view(key).substr(1);
        QV_CHECK(key[0] == 't' ? text.bind(1, id) : text.bind(1, sqlite::Blob(id)));
        QV_TRY(found, step(text));
        ++*rows_read;
        const auto body = found ? rows::text_view(text, 0) : std::nullopt;
        if (!body) return cannot;  // no row, or a text that is not text
        edit->chunks.push_back(count_chunk(key, *body));
        text.reset();
    }
    return std::shared_ptr<const KeywordEdit>(edit);
}
}  // namespace qv::store

// What commits nobody described changed of the rows the keyword index is
// read from, told by the pages they wrote, or where the log cannot tell, by
// the table leaves that differ from those the rows held were read from
// (EdgeKeywordIndex::rows_changed_on).
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "corelib/sqlite/rows_written.h"
#include "corelib/sqlite/table_leaves.h"
#include "corelib/store/keyword_index.h"
#include "corelib/store/row_util.h"
#include "corelib/store/store.h"

namespace qv::store {

using namespace keyword_index;

namespace {

constexpr std::string_view kChunkAtRowid = "SELECT id, text FROM chunks WHERE rowid = ?1";
constexpr std::string_view kChunkOfId = "SELECT rowid, text FROM chunks WHERE id = ?1";
constexpr std::string_view kLiveEdgeOfId =
    "SELECT from_id, to_id, task_tag FROM causal_edges WHERE id = ?1 AND valid_to IS NULL";
// The "+" keeps the validity index out of the plan: the end's index finds the few edges.
constexpr std::string_view kLiveEdgesFrom = "SELECT id FROM causal_edges WHERE from_id = ?1 AND +valid_to IS NULL";
constexpr std::string_view kLiveEdgesTo = "SELECT id FROM causal_edges WHERE to_id = ?1 AND +valid_to IS NULL";

// Rows one catch-up reads at most; past them a read of the whole index
// beside the searches costs less than reading them one by one here.
constexpr size_t kMostRowsRead = 4 * kCatchUpEdges;

// Binds a typed key (rows::append_typed_key) as the value it names.
Status bind_key(sqlite::Statement& stmt, int index, std::string_view key) {
    return key[0] == 't' ? stmt.bind(index, key.substr(1)) : stmt.bind(index, sqlite::Blob(key.substr(1)));
}

}  // namespace

Result<std::shared_ptr<const KeywordEdit>> EdgeKeywordIndex::rows_changed_on(
    sqlite::Connection& conn, const KeywordOverlay* overlay, const sqlite::StateId& from, const sqlite::StateId& to,
    const KeywordLeaves* leaves, std::shared_ptr<const KeywordLeaves>* leaves_now, bool* from_leaves,
    size_t* rows_read) const {
    std::shared_ptr<const KeywordEdit> cannot;
    leaves_now->reset();
    *from_leaves = false;
    // Another content (a checkout or restore) is read whole.
    if (!content_) return cannot;
    QV_TRY(content, read_content_id(conn));
    if (content.schema_version != *content_) return cannot;
    const std::string_view tables[] = {kChunkTable, kEdgeTable};
    // The rows of the leaves the commits since `from` wrote, told by the
    // log's frames; the leaves kept follow them.
    std::vector<sqlite::TableLeaves> visited;
    QV_TRY(found, sqlite::rows_written_since(conn, from, to, tables, leaves ? &visited : nullptr));
    if (found) {
        QV_TRY(edit, lay_rows(conn, overlay, (*found)[0], (*found)[1], rows_read));
        if (edit && leaves) {
            auto now = std::make_shared<KeywordLeaves>(*leaves);
            sqlite::lay_leaves(now->chunks, visited[0]);
            sqlite::lay_leaves(now->edges, visited[1]);
            if (leaves->laid_at == from) now->laid_at = to;
            *leaves_now = std::move(now);
        }
        return edit;
    }
    // Where the log cannot tell (it began again since), the rows of the
    // leaves that differ from those the rows held were read from.
    if (!leaves) return cannot;
    *from_leaves = true;
    return rows_changed_since_leaves(conn, overlay, to, *leaves, leaves_now, rows_read);
}

Result<std::shared_ptr<const KeywordEdit>> EdgeKeywordIndex::rows_changed_since_leaves(
    sqlite::Connection& conn, const KeywordOverlay* overlay, const sqlite::StateId& at, const KeywordLeaves& leaves,
    std::shared_ptr<const KeywordLeaves>* leaves_now, size_t* rows_read) const {
    std::shared_ptr<const KeywordEdit> cannot;
    leaves_now->reset();
    if (!content_) return cannot;
    QV_TRY(content, read_content_id(conn));
    if (content.schema_version != *content_) return cannot;
    QV_TRY(now, read_leaves(conn, at, &leaves));
    if (!now) return cannot;
    QV_TRY(edit, lay_rows(conn, overlay, now->second[0], now->second[1], rows_read));
    if (edit) *leaves_now = std::move(now->first);
    return edit;
}

std::shared_ptr<const KeywordLeaves> EdgeKeywordIndex::lay_written(sqlite::Connection& conn,
                                                                   std::shared_ptr<const KeywordLeaves> leaves,
                                                                   const sqlite::StateId& to) {
    if (!leaves || leaves->laid_at == to) return leaves;
    const std::optional<sqlite::StateId>& at = leaves->laid_at;
    if (at && at->same_log(to) && to.frames() >= at->frames() && to.frames() < at->frames() + kLayFrames) {
        return leaves;
    }
    if (at) {
        const std::string_view tables[] = {kChunkTable, kEdgeTable};
        std::vector<sqlite::TableLeaves> visited;
        auto found = sqlite::rows_written_since(conn, *at, to, tables, &visited);
        if (found.ok() && *found) {
            auto now = std::make_shared<KeywordLeaves>(*leaves);
            now->laid_at = to;
            sqlite::lay_leaves(now->chunks, visited[0]);
            sqlite::lay_leaves(now->edges, visited[1]);
            return now;
        }
    }
    // Where the log cannot tell them, as they are: the leaves of those
    // pages hold the rows held all the same, in other bytes.
    auto now = std::make_shared<KeywordLeaves>(*leaves);
    now->laid_at = to;
    return now;
}

Result<std::optional<std::pair<std::shared_ptr<const KeywordLeaves>, std::vector<std::vector<sqlite::RowSpan>>>>>
EdgeKeywordIndex::read_leaves(sqlite::Connection& conn, const sqlite::StateId& at, const KeywordLeaves* kept) {
    using Out =
        std::optional<std::pair<std::shared_ptr<const KeywordLeaves>, std::vector<std::vector<sqlite::RowSpan>>>>;
    QV_TRY(page_size, conn.query_int64_cached(kPageSize));
    sqlite::StatePages pages(conn, at, page_size);
    sqlite::LeafReader reader(pages);
    if (!reader.valid()) return Out();
    auto leaves = std::make_shared<KeywordLeaves>();
    leaves->laid_at = at;
    std::vector<std::vector<sqlite::RowSpan>> changed(2);
    const std::pair<std::string_view, sqlite::TableLeaves KeywordLeaves::*> tables[] = {
        {kChunkTable, &KeywordLeaves::chunks}, {kEdgeTable, &KeywordLeaves::edges}};
    for (size_t t = 0; t < 2; ++t) {
        QV_TRY(root, sqlite::table_root(conn, tables[t].first));
        if (!root) return Out();
        QV_TRY(read, reader.read(*root, INT64_MIN, 0, kept ? &(kept->*tables[t].second) : nullptr));
        if (!read) return Out();
        (*leaves).*tables[t].second = std::move(read->leaves);
        changed[t] = std::move(read->changed);
    }
    return Out(std::make_pair(std::shared_ptr<const KeywordLeaves>(std::move(leaves)), std::move(changed)));
}

Result<std::shared_ptr<const KeywordEdit>> EdgeKeywordIndex::lay_rows(sqlite::Connection& conn,
                                                                      const KeywordOverlay* overlay,
                                                                      const std::vector<sqlite::RowSpan>& chunk_spans,
                                                                      const std::vector<sqlite::RowSpan>& edge_spans,
                                                                      size_t* rows_read) const {
    static const KeywordOverlay kNothing;
    const KeywordOverlay& ov = overlay ? *overlay : kNothing;
    std::shared_ptr<const KeywordEdit> cannot;
    auto edit = std::make_shared<KeywordEdit>();
    edit->in_place = true;
    if (chunk_spans.empty() && edge_spans.empty()) return std::shared_ptr<const KeywordEdit>(edit);

    const auto base_chunks = static_cast<uint32_t>(chunks_.size());
    const auto base_edges = static_cast<uint32_t>(edges_.size());
    const std::vector<uint32_t> retired = retired_docs(ov);
    auto is_retired = [&](uint32_t d) { return std::binary_search(retired.begin(), retired.end(), d); };

    // What the version holds besides the index: its live edges by id, the
    // rows its chunks were found at, and its latest chunk of each key.
    std::unordered_map<int64_t, uint32_t> logged;  // id -> live document
    std::vector<int64_t> logged_ids;
    for (uint32_t j = 0; j < ov.edges; ++j) {
        if (is_retired(base_edges + j)) continue;
        logged[ov.log->edge(j).id] = base_edges + j;
        logged_ids.push_back(ov.log->edge(j).id);
    }
    std::sort(logged_ids.begin(), logged_ids.end());
    std::unordered_map<uint32_t, int64_t> hinted;
    for (uint32_t h = 0; h < ov.hints; ++h) hinted[ov.log->hint(h).chunk] = ov.log->hint(h).rowid;
    auto key_of = [&](uint32_t c) -> std::string_view {
        return c < base_chunks ? chunks_.id(c) : std::string_view(ov.log->chunk(c - base_chunks).key);
    };
    auto hash_of = [&](uint32_t c) { return c < base_chunks ? chunk_hash_[c] : ov.log->chunk(c - base_chunks).hash; };
    auto rowid_of = [&](uint32_t c) {
        if (const auto it = hinted.find(c); it != hinted.end()) return it->second;
        return c < base_chunks ? chunk_rowid_[c] : ov.log->chunk(c - base_chunks).rowid;
    };
    // Whether the index's chunk c is the text its key holds in the version.
    auto index_current = [&](uint32_t c) {
        return stored_[c] && (ov.chunks == 0 || ov.log->find_chunk(chunks_.id(c), ov.chunks) == OverlayLog::kNone);
    };
    // The chunks held whose row the index's order by row id does not give,
    // ascending by row id, and those whose row is not known.
    std::vector<std::pair<int64_t, uint32_t>> placed;
    std::vector<uint32_t> unplaced;
    for (uint32_t o = 0; o < ov.chunks; ++o) {
        const CountedChunk& chunk = ov.log->chunk(o);
        if (chunk.gone || ov.log->find_chunk(chunk.key, ov.chunks) != o) continue;
        const int64_t rowid = rowid_of(base_chunks + o);
        if (rowid == kUnknownRowid) {
            unplaced.push_back(base_chunks + o);
        } else {
            placed.emplace_back(rowid, base_chunks + o);
        }
    }
    for (const auto& [c, rowid] : hinted) {
        if (c < base_chunks && index_current(c)) placed.emplace_back(rowid, c);
    }
    std::sort(placed.begin(), placed.end());
    for (uint32_t c : unknown_rowid_) {
        if (!hinted.count(c) && index_current(c)) unplaced.push_back(c);
    }

    // The chunk rows to read: those the spans' written leaves hold, and the
    // chunks held whose row is in a written span (another row may hold its
    // row id now) or in a span that no longer lists it (deleted, or moved),
    // or whose row is not known, looked up by key unless read by row id.
    std::vector<int64_t> rows_at;
    std::vector<uint32_t> by_key = unplaced;
    for (const auto& span : chunk_spans) {
        if (span.written) rows_at.insert(rows_at.end(), span.rows.begin(), span.rows.end());
        auto listed = [&](int64_t rowid) {
            return !span.written && std::binary_search(span.rows.begin(), span.rows.end(), rowid);
        };
        auto first = std::lower_bound(by_rowid_.begin(), by_rowid_.end(), span.lo,
                                      [&](uint32_t c, int64_t v) { return chunk_rowid_[c] < v; });
        for (auto it = first; it != by_rowid_.end() && chunk_rowid_[*it] <= span.hi; ++it) {
            if (!hinted.count(*it) && index_current(*it) && !listed(chunk_rowid_[*it])) by_key.push_back(*it);
        }
        for (auto it = std::lower_bound(placed.begin(), placed.end(), std::pair<int64_t, uint32_t>{span.lo, 0});
             it != placed.end() && it->first <= span.hi; ++it) {
            if (!listed(it->first)) by_key.push_back(it->second);
        }
    }
    if (rows_at.size() + by_key.size() > kMostRowsRead) return cannot;

    // What each key read holds now, against what is held for it.
    std::unordered_map<std::string, std::shared_ptr<const CountedChunk>> changed;  // new text, or gone
    std::unordered_map<std::string, int64_t> settled;                              // key -> the row read
    std::vector<std::string> unheld;  // keys of rows that no chunk held names: their live edges are read
    bool readable = true;
    auto settle = [&](std::string key, int64_t rowid, bool found, std::optional<std::string_view> text) {
        if (!settled.emplace(key, rowid).second) return;
        const uint32_t v = held_chunk(key, ov);
        if (v == kNone) {
            if (found) unheld.push_back(std::move(key));
            return;
        }
        if (!found) {
            changed.emplace(key, gone_chunk(key));
        } else if (!text) {
            readable = false;  // a held text that is text no more: the scoring in SQL reports it
        } else if (text_hash(*text) != hash_of(v)) {
            changed.emplace(key, count_chunk(key, *text, rowid));
        } else if (rowid != rowid_of(v)) {
            edit->hints.emplace_back(std::move(key), rowid);
        }
    };
    {
        QV_TRY(stmt, conn.prepare_cached(kChunkAtRowid));
        std::string key;
        for (int64_t rowid : rows_at) {
            QV_CHECK(stmt.bind(1, rowid));
            QV_TRY(more, step(stmt));
            ++*rows_read;
            key.clear();
            if (more && rows::append_typed_key(stmt, 0, key)) settle(key, rowid, true, rows::text_view(stmt, 1));
            stmt.reset();
        }
    }
    {
        QV_TRY(stmt, conn.prepare_cached(kChunkOfId));
        for (uint32_t c : by_key) {
            const std::string key(key_of(c));
            if (settled.count(key)) continue;  // its row was read by row id
            QV_CHECK(bind_key(stmt, 1, key));
            QV_TRY(more, step(stmt));
            ++*rows_read;
            if (more) {
                settle(key, stmt.column_int64(0), true, rows::text_view(stmt, 1));
            } else {
                settle(key, kUnknownRowid, false, std::nullopt);
            }
            stmt.reset();
        }
    }
    if (!readable) return cannot;

    // The edges to read again: those the spans' written leaves hold, the
    // live ones held that a span no longer lists, those at a chunk whose
    // text changed, and the live ones at chunks no chunk held names.
    std::vector<int64_t> ids;
    for (const auto& span : edge_spans) {
        if (span.written) ids.insert(ids.end(), span.rows.begin(), span.rows.end());
        auto listed = [&](int64_t id) { return std::binary_search(span.rows.begin(), span.rows.end(), id); };
        auto first =
            std::lower_bound(edges_.begin(), edges_.end(), span.lo, [](const Edge& e, int64_t v) { return e.id < v; });
        for (auto it = first; it != edges_.end() && it->id <= span.hi; ++it) {
            if (!is_retired(static_cast<uint32_t>(it - edges_.begin())) && !listed(it->id)) ids.push_back(it->id);
        }
        for (auto it = std::lower_bound(logged_ids.begin(), logged_ids.end(), span.lo);
             it != logged_ids.end() && *it <= span.hi; ++it) {
            if (!listed(*it)) ids.push_back(*it);
        }
    }
    for (const auto& [key, chunk] : changed) {
        const uint32_t v = held_chunk(key, ov);
        if (v < base_chunks) {
            for (uint32_t i = edge_first_[v]; i < edge_first_[v + 1]; ++i) {
                if (!is_retired(by_chunk_[i])) ids.push_back(edges_[by_chunk_[i]].id);
            }
        }
        for (const auto& [id, d] : logged) {
            const OverlayEdge& e = ov.log->edge(d - base_edges);
            if (e.from == v || e.to == v) ids.push_back(id);
        }
    }
    for (const auto& key : unheld) {
        for (std::string_view sql : {kLiveEdgesFrom, kLiveEdgesTo}) {
            QV_TRY(stmt, conn.prepare_cached(sql));
            QV_CHECK(bind_key(stmt, 1, key));
            while (true) {
                QV_TRY(more, step(stmt));
                if (!more) break;
                ++*rows_read;
                ids.push_back(stmt.column_int64(0));
            }
            stmt.reset();
        }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (*rows_read + ids.size() > kMostRowsRead) return cannot;

    // The text an end names after these commits: a changed key's, a held
    // one's, or that of a row no chunk held names, read now.
    std::unordered_map<std::string, std::shared_ptr<const CountedChunk>> read_now;
    QV_TRY(text_of, conn.prepare_cached(kChunkOfId));
    auto end_holds_text = [&](const std::string& key) -> Result<bool> {
        if (const auto it = changed.find(key); it != changed.end()) return !it->second->gone;
        if (held_chunk(key, ov) != kNone) return true;
        if (const auto it = read_now.find(key); it != read_now.end()) return it->second != nullptr;
        QV_CHECK(bind_key(text_of, 1, key));
        QV_TRY(more, step(text_of));
        ++*rows_read;
        std::shared_ptr<const CountedChunk> chunk;
        if (more) {
            const auto text = rows::text_view(text_of, 1);
            if (!text) readable = false;
            if (text) chunk = count_chunk(key, *text, text_of.column_int64(0));
        }
        text_of.reset();
        read_now.emplace(key, chunk);
        return chunk != nullptr;
    };
    std::vector<KeywordEdit::Edge> added;
    QV_TRY(edge_of, conn.prepare_cached(kLiveEdgeOfId));
    for (int64_t id : ids) {
        // The document held for the id, if any.
        uint32_t held = kNone;
        if (const auto it = logged.find(id); it != logged.end()) {
            held = it->second;
        } else if (auto at = std::lower_bound(edges_.begin(), edges_.end(), id,
                                              [](const Edge& e, int64_t v) { return e.id < v; });
                   at != edges_.end() && at->id == id && !is_retired(static_cast<uint32_t>(at - edges_.begin()))) {
            held = static_cast<uint32_t>(at - edges_.begin());
        }
        QV_CHECK(edge_of.bind(1, id));
        QV_TRY(live, step(edge_of));
        ++*rows_read;
        KeywordEdit::Edge now{id, {}, {}, {}, false};
        bool wanted =
            live && rows::append_typed_key(edge_of, 0, now.from_key) && rows::append_typed_key(edge_of, 1, now.to_key);
        if (live) {
            if (auto tag = rows::text_view(edge_of, 2)) now.tag = std::string(*tag);
        }
        edge_of.reset();
        if (wanted) {
            QV_TRY(from_text, end_holds_text(now.from_key));
            QV_TRY(to_text, end_holds_text(now.to_key));
            wanted = from_text && to_text;
        }
        if (!readable) return cannot;
        if (held != kNone && wanted) {
            uint32_t held_from = 0, held_to = 0;
            std::optional<std::string_view> held_tag;
            if (held < base_edges) {
                const Edge& e = edges_[held];
                held_from = e.from;
                held_to = e.to;
                if (e.tag != kNone) held_tag = tags_.id(e.tag);
            } else {
                const OverlayEdge& e = ov.log->edge(held - base_edges);
                held_from = e.from;
                held_to = e.to;
                if (e.tag) held_tag = *e.tag;
            }
            const bool same = !changed.count(now.from_key) && !changed.count(now.to_key) &&
                              held_chunk(now.from_key, ov) == held_from && held_chunk(now.to_key, ov) == held_to &&
                              held_tag == (now.tag ? std::optional<std::string_view>(*now.tag) : std::nullopt);
            if (same) continue;
        }
        if (held != kNone) edit->edges.push_back({id, {}, {}, {}, true});
        if (wanted) added.push_back(std::move(now));
    }
    for (auto& e : added) edit->edges.push_back(std::move(e));
    for (auto& [key, chunk] : changed) edit->chunks.push_back(std::move(chunk));
    for (auto& [key, chunk] : read_now) {
        if (chunk) edit->chunks.push_back(std::move(chunk));
    }
    return std::shared_ptr<const KeywordEdit>(edit);
}

}  // namespace qv::store

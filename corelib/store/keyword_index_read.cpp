#include <algorithm>
#include <deque>

#include "corelib/store/chunk_text_filer.h"
#include "corelib/store/chunk_texts.h"
#include "corelib/store/graph_rows.h"
#include "corelib/store/keyword_index.h"
#include "corelib/store/refresh_beside.h"
#include "corelib/store/row_util.h"
#include "corelib/store/store.h"

namespace qv::store {

using namespace keyword_index;

namespace {

enum ChunkState : uint8_t { kMissing, kText, kNotText };

}  // namespace

Result<bool> keyword_index::step(sqlite::Statement& stmt) {
    auto row = stmt.step();
    if (!row.ok()) return rows::query_failed(row.error());
    return *row;
}

Status EdgeKeywordIndex::read_edges(sqlite::Connection& conn, bool& ok) {
    QV_TRY(stmt, conn.prepare_cached(kLiveEdgeRows));
    // The ends' ids are gathered first and numbered after, in a loop that
    // asks for each bucket a few ids ahead.
    IdList ends;  // two per edge: from, to
    while (true) {
        QV_TRY(more, step(stmt));
        if (!more) break;
        // An end that names nothing (NULL) leaves the edge out, as the join does.
        max_id_ = std::max(max_id_, stmt.column_int64(0));
        const size_t mark = ends.bytes.size();
        if (!rows::append_typed_key(stmt, 1, ends.bytes)) {
            complete_ = false;
            continue;
        }
        const size_t from_end = ends.bytes.size();
        if (!rows::append_typed_key(stmt, 2, ends.bytes)) {
            ends.bytes.resize(mark);
            complete_ = false;
            continue;
        }
        ends.ends.push_back(from_end);
        ends.ends.push_back(ends.bytes.size());
        uint32_t tag = kNone;
        if (auto text = rows::text_view(stmt, 3)) tag = tags_.intern(*text);
        edges_.push_back({stmt.column_int64(0), kNone, kNone, tag});
    }
    std::vector<size_t> hashes;
    chunks_.reserve(ends.size());
    chunks_.for_each_hashed(ends, hashes, [&](size_t i, size_t hash) {
        const uint32_t c = chunks_.intern(ends[i], hash);
        ok = ok && c != kNone;
        (i % 2 == 0 ? edges_[i / 2].from : edges_[i / 2].to) = c;
    });
    return Status::Ok();
}

void EdgeKeywordIndex::add_text(uint32_t chunk, std::optional<std::string_view> text, std::vector<uint8_t>& state,
                                Shard& shard) {
    if (state[chunk] != kMissing) return;
    if (!text) {
        state[chunk] = kNotText;
        return;
    }
    state[chunk] = kText;
    chunk_hash_[chunk] = text_hash(*text);
    if (!shard.reader.read(*text)) shard.full = true;
    const auto& ids = shard.reader.ids();
    length_[chunk] = static_cast<uint32_t>(ids.size());
    for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        while (j < ids.size() && ids[j] == ids[i]) ++j;
        shard.by_token.push_back({ids[i], Hit{chunk, static_cast<uint32_t>(j - i)}});
        i = j;
    }
}

Status EdgeKeywordIndex::read_texts(sqlite::Connection& conn, std::vector<uint8_t>& state, bool& ok) {
    std::deque<Shard> shards(kReadingWorkers);  // never moved: each reader keeps a reference
    QV_TRY(by_id, chunk_texts_by_id(conn, chunks_.size()));
    if (by_id) {
        QV_CHECK(visit_texts_by_id(conn, chunks_, [&](uint32_t c, std::optional<std::string_view> text) {
            add_text(c, text, state, shards[0]);
        }));
    } else {
        // One pass over the table, the texts tokenized on threads beside
        // the reading; each chunk is one row, so one thread writes its state.
        QV_TRY(stmt, conn.prepare_cached(kEveryChunkText));
        ChunkTextFiler filer(chunks_, kReadingWorkers,
                             [&](uint32_t c, std::optional<std::string_view> text, size_t worker) {
                                 add_text(c, text, state, shards[worker]);
                             });
        while (true) {
            QV_TRY(more, step(stmt));
            if (!more) break;
            filer.add(stmt);
        }
        if (!filer.finish()) ok = false;
    }
    // Each thread's token numbers renumbered into the index's, then the
    // chunks of each token, by token number.
    std::vector<std::vector<uint32_t>> numbers(shards.size());
    for (size_t w = 0; w < shards.size(); ++w) {
        ok = ok && !shards[w].full;
        numbers[w].resize(shards[w].tokens.size());
        for (size_t t = 0; t < numbers[w].size(); ++t) {
            numbers[w][t] = tokens_.intern(shards[w].tokens.id(t));
            ok = ok && numbers[w][t] != kNone;
        }
    }
    if (!ok) return Status::Ok();
    token_first_.assign(tokens_.size() + 1, 0);
    size_t hits = 0;
    for (size_t w = 0; w < shards.size(); ++w) {
        for (auto& [token, hit] : shards[w].by_token) {
            token = numbers[w][token];
            ++token_first_[token + 1];
        }
        hits += shards[w].by_token.size();
    }
    for (size_t t = 0; t < tokens_.size(); ++t) token_first_[t + 1] += token_first_[t];
    hits_.resize(hits);
    std::vector<uint32_t> fill(token_first_.begin(), token_first_.end() - 1);
    for (auto& shard : shards) {
        for (const auto& [token, hit] : shard.by_token) hits_[fill[token]++] = hit;
        shard.by_token = {};
    }
    return Status::Ok();
}

Status EdgeKeywordIndex::read_rowids(sqlite::Connection& conn) {
    chunk_rowid_.assign(chunks_.size(), kUnknownRowid);
    QV_TRY(by_id, chunk_texts_by_id(conn, chunks_.size()));
    if (by_id) {
        QV_TRY(stmt, conn.prepare_cached(kChunkRowidById));
        for (uint32_t c = 0; c < chunks_.size(); ++c) {
            const std::string_view key = chunks_.id(c);
            QV_CHECK(key[0] == 't' ? stmt.bind(1, key.substr(1)) : stmt.bind(1, sqlite::Blob(key.substr(1))));
            QV_TRY(found, step(stmt));
            if (found) chunk_rowid_[c] = stmt.column_int64(0);
            stmt.reset();
        }
    } else {
        QV_TRY(stmt, conn.prepare_cached(kEveryChunkRowid));
        std::string key;
        while (true) {
            QV_TRY(more, step(stmt));
            if (!more) break;
            key.clear();
            if (!rows::append_typed_key(stmt, 0, key)) continue;
            if (const uint32_t c = chunks_.value_or_none(key); c != kNone) chunk_rowid_[c] = stmt.column_int64(1);
        }
    }
    order_rowids();
    return Status::Ok();
}

void EdgeKeywordIndex::order_rowids() {
    by_rowid_.clear();
    unknown_rowid_.clear();
    for (uint32_t c = 0; c < chunk_rowid_.size(); ++c) {
        if (chunk_rowid_[c] != kUnknownRowid) {
            by_rowid_.push_back(c);
        } else if (stored_[c]) {
            unknown_rowid_.push_back(c);
        }
    }
    std::sort(by_rowid_.begin(), by_rowid_.end(),
              [&](uint32_t a, uint32_t b) { return chunk_rowid_[a] < chunk_rowid_[b]; });
}

std::shared_ptr<const EdgeKeywordIndex> EdgeKeywordIndex::read(sqlite::Connection& conn) {
    note_whole_store_read();
    auto index = std::make_shared<EdgeKeywordIndex>();
    if (auto content = read_content_id(conn); content.ok()) index->content_ = content->schema_version;
    bool ok = true;
    if (!index->read_edges(conn, ok).ok() || !ok) return nullptr;
    const size_t chunks = index->chunks_.size();
    index->length_.assign(chunks, 0);
    index->chunk_hash_.assign(chunks, 0);
    std::vector<uint8_t> state(chunks, kMissing);
    if (!index->read_texts(conn, state, ok).ok() || !ok) return nullptr;

    // An edge with an end not stored is no document, as the join has it;
    // one whose end's text is not text makes the scoring in SQL report it.
    index->stored_.resize(chunks);
    for (size_t c = 0; c < chunks; ++c) index->stored_[c] = state[c] == kText;
    auto& edges = index->edges_;
    const size_t read = edges.size();
    std::erase_if(edges, [&](const Edge& e) { return state[e.from] == kMissing || state[e.to] == kMissing; });
    if (edges.size() != read) index->complete_ = false;
    for (const Edge& e : edges) {
        if (state[e.from] != kText || state[e.to] != kText) return nullptr;
    }
    if (!index->read_rowids(conn).ok()) return nullptr;
    index->link_edges();
    return index;
}

void EdgeKeywordIndex::link_edges() {
    const size_t chunks = chunks_.size();
    tag_totals_.assign(tags_.size(), Totals{});
    all_ = Totals{};
    std::vector<uint32_t> count(chunks + 1, 0);
    for (const Edge& e : edges_) {
        const uint64_t length = uint64_t{length_[e.from]} + length_[e.to];
        for (Totals* t : {&all_, e.tag == kNone ? nullptr : &tag_totals_[e.tag]}) {
            if (!t) continue;
            ++t->edges;
            t->length += length;
        }
        ++count[e.from + 1];
        if (e.to != e.from) ++count[e.to + 1];
    }
    for (size_t c = 0; c < chunks; ++c) count[c + 1] += count[c];
    edge_first_ = count;
    by_chunk_.resize(count.back());
    for (uint32_t i = 0; i < edges_.size(); ++i) {
        by_chunk_[count[edges_[i].from]++] = i;
        if (edges_[i].to != edges_[i].from) by_chunk_[count[edges_[i].to]++] = i;
    }
}

}  // namespace qv::store

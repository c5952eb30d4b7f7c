#include "corelib/memory/live_edge_cache.h"

#include <algorithm>
#include <unordered_map>

#include "corelib/store/postings.h"
#include "corelib/store/refresh_beside.h"
#include "corelib/util/id_index.h"

namespace qv::memory {

namespace {

constexpr uint32_t kNone = IdIndex::kNone;
// Look-ups in a row without a change, per edge of the store, before a copy.
// Holding the chunk texts and the postings (about twenty a decision), a copy
// costs about three times what the edges alone did.
constexpr int64_t kEdgesPerQuietLookup = 32;

}  // namespace

struct LiveEdgeCache::State {
    Mutex mu;
    std::shared_ptr<const Copy> copy GUARDED_BY(mu);
    std::optional<Mark> last GUARDED_BY(mu);  // mark of the last look-up
    uint32_t quiet GUARDED_BY(mu) = 0;        // look-ups in a row that found `last`
    bool reading GUARDED_BY(mu) = false;      // a copy is being read
};

struct LiveEdgeCache::Copy {
    // Of the look-up that asked for the copy, read before the copy's
    // snapshot began: while that connection's mark is unchanged, nothing
    // but its own bookkeeping was committed since, so the copy is of its
    // state.
    Mark mark;
    std::vector<store::LiveEdgeKey> edges;
    std::vector<bool> joinable;  // per edge: both chunk rows exist
    // Chunk ids numbered as first met; the edges ending at chunk c are
    // by_chunk[first[c] .. first[c + 1]).
    IdIndex chunks;
    std::vector<uint32_t> first;
    std::vector<uint32_t> by_chunk;
    // Per chunk: its text is texts[text_at[c] .. + text_size[c]) when
    // has_text[c] (a row whose text is TEXT).
    std::string texts;
    std::vector<uint64_t> text_at;
    std::vector<uint32_t> text_size;
    std::vector<bool> has_text;

    // Keyword postings (when has_postings): token t's ids are the ranks
    // posted[token_first[t] .. token_first[t + 1]), ascending; rank r is
    // posting_ids.id(by_rank[r]), ranks in byte order of the ids.
    bool has_postings = false;
    IdIndex tokens;
    std::vector<uint32_t> token_first;
    std::vector<uint32_t> posted;
    IdIndex posting_ids;
    std::vector<uint32_t> by_rank;

    std::optional<std::string_view> text_of(std::string_view chunk_id) const {
        const uint32_t c = chunks.value_or_none(chunk_id);
        if (c == kNone || !has_text[c]) return std::nullopt;
        return std::string_view(texts).substr(text_at[c], text_size[c]);
    }
};

std::optional<LiveEdgeCache::Mark> LiveEdgeCache::read_mark(const store::CausalStore& store, sqlite::Connection& conn) {
    auto mark = store::read_db_mark(store, conn);
    if (!mark.ok()) return std::nullopt;
    return *mark;
}

Status LiveEdgeCache::read_postings(sqlite::Connection& conn, Copy& copy) {
    std::vector<uint32_t> entries;  // per posting: its id's entry in posting_ids
    // Ids are interned in runs: at 100k the id table outgrows the caches,
    // and most ids are met again.
    constexpr size_t kRun = 256;
    IdList run;
    std::vector<size_t> hashes;
    bool full = false;  // the id table took no more ids
    auto flush = [&] {
        copy.posting_ids.for_each_hashed(run, hashes, [&](size_t i, size_t hash) {
            const uint32_t entry = copy.posting_ids.intern(run[i], hash);
            full = full || entry == kNone;
            entries.push_back(entry);
        });
        run.clear();
    };
    std::string_view last_token;
    QV_TRY(all_text, store::visit_postings(conn, [&](std::string_view token, std::string_view id) {
               if (copy.tokens.empty() || token != last_token) {
                   flush();
                   copy.tokens.intern(token);
                   last_token = copy.tokens.id(copy.tokens.size() - 1);
                   copy.token_first.push_back(static_cast<uint32_t>(entries.size()));
               }
               run.push_back(id);
               if (run.size() >= kRun) flush();
           }));
    flush();
    if (!all_text || full || entries.size() >= kNone) {
        copy.tokens = IdIndex();
        copy.token_first.clear();
        copy.posting_ids = IdIndex();
        return Status::Ok();  // the keyword seeds read their postings in SQL
    }
    copy.token_first.push_back(static_cast<uint32_t>(entries.size()));
    copy.by_rank.resize(copy.posting_ids.size());
    for (uint32_t e = 0; e < copy.by_rank.size(); ++e) copy.by_rank[e] = e;
    std::sort(copy.by_rank.begin(), copy.by_rank.end(),
              [&](uint32_t a, uint32_t b) { return copy.posting_ids.id(a) < copy.posting_ids.id(b); });
    std::vector<uint32_t> rank_of(copy.by_rank.size());
    for (uint32_t r = 0; r < copy.by_rank.size(); ++r) rank_of[copy.by_rank[r]] = r;
    // Each token's ids arrive ascending, so their ranks do too.
    copy.posted.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) copy.posted[i] = rank_of[entries[i]];
    copy.has_postings = true;
    return Status::Ok();
}

LiveEdgeCache::LiveEdgeCache() : state_(std::make_shared<State>()) {}

std::shared_ptr<const LiveEdgeCache::Copy> LiveEdgeCache::read_copy(sqlite::Connection& conn, const Mark& mark) {
    store::note_whole_store_read();
    // One read transaction: every row is of one snapshot.
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx.ok()) return nullptr;
    auto rows = store::all_live_edge_keys(conn);
    if (!rows.ok()) return nullptr;
    auto copy = std::make_shared<Copy>();
    copy->mark = mark;
    copy->edges = std::move(rows).value();
    const auto& edges = copy->edges;
    copy->chunks.reserve(edges.size() * 2);
    // Each edge's distinct ends, as chunk positions (kNone: no TEXT end).
    std::vector<std::pair<uint32_t, uint32_t>> ends(edges.size(), {kNone, kNone});
    std::vector<uint32_t> count;
    for (size_t i = 0; i < edges.size(); ++i) {
        const auto& e = edges[i];
        if (e.from_id) ends[i].first = copy->chunks.intern(*e.from_id);
        if (e.to_id && e.to_id != e.from_id) ends[i].second = copy->chunks.intern(*e.to_id);
        count.resize(copy->chunks.size(), 0);
        for (uint32_t c : {ends[i].first, ends[i].second}) {
            if (c != kNone) ++count[c];
        }
    }
    copy->first.assign(copy->chunks.size() + 1, 0);
    for (size_t c = 0; c < count.size(); ++c) copy->first[c + 1] = copy->first[c] + count[c];
    copy->by_chunk.resize(copy->first.back());
    std::vector<uint32_t> fill(copy->first.begin(), copy->first.end() - 1);
    for (size_t i = 0; i < edges.size(); ++i) {
        for (uint32_t c : {ends[i].first, ends[i].second}) {
            if (c != kNone) copy->by_chunk[fill[c]++] = static_cast<uint32_t>(i);
        }
    }
    // Which named chunks have a row, and their texts: an edge is joinable
    // when it has both ends and each has a row.
    std::vector<bool> present(copy->chunks.size(), false);
    copy->text_at.assign(copy->chunks.size(), 0);
    copy->text_size.assign(copy->chunks.size(), 0);
    copy->has_text.assign(copy->chunks.size(), false);
    auto listed = store::visit_chunks(conn, [&](std::string_view id, std::optional<std::string_view> text) {
        const uint32_t c = copy->chunks.value_or_none(id);
        if (c == kNone) return;
        present[c] = true;
        if (!text || text->size() > UINT32_MAX) return;  // its rows are read with their joins
        copy->has_text[c] = true;
        copy->text_at[c] = copy->texts.size();
        copy->text_size[c] = static_cast<uint32_t>(text->size());
        copy->texts.append(*text);
    });
    if (!listed.ok()) return nullptr;
    auto posted = read_postings(conn, *copy);
    if (!posted.ok() || !tx->commit().ok()) return nullptr;
    copy->texts.shrink_to_fit();
    copy->joinable.resize(edges.size());
    for (size_t i = 0; i < edges.size(); ++i) {
        const auto& e = edges[i];
        const auto [from, to] = ends[i];
        copy->joinable[i] = e.from_id && e.to_id && present[from] && (to == kNone || present[to]);
    }
    return copy;
}

CachedEnds LiveEdgeCache::answer(const Copy& copy, std::span<const std::string_view> chunk_ids,
                                 const std::optional<std::string>& task_tag) {
    std::vector<uint32_t> hits;
    for (std::string_view id : chunk_ids) {
        const uint32_t c = copy.chunks.value_or_none(id);
        if (c == kNone) continue;
        hits.insert(hits.end(), copy.by_chunk.begin() + copy.first[c], copy.by_chunk.begin() + copy.first[c + 1]);
    }
    // An edge whose two ends are both listed is found twice.
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    CachedEnds out;
    out.ends.reserve(hits.size());
    out.joinable.reserve(hits.size());
    for (uint32_t i : hits) {
        const auto& e = copy.edges[i];
        if (task_tag && e.task_tag != *task_tag) continue;
        out.ends.push_back({e.id, e.from_id.value_or(""), e.to_id.value_or(""), e.confidence});
        out.joinable.push_back(copy.joinable[i]);
    }
    return out;
}

std::optional<CachedEnds> LiveEdgeCache::ends_touching(const store::CausalStore& store, sqlite::Connection& conn,
                                                       std::span<const std::string_view> chunk_ids,
                                                       const std::optional<std::string>& task_tag) {
    if (store.in_memory() || !conn.autocommit()) return std::nullopt;
    const auto mark = read_mark(store, conn);
    if (!mark) return std::nullopt;
    std::shared_ptr<const Copy> copy;
    bool read = false;
    uint32_t quiet = 0;
    {
        MutexLock lock(state_->mu);
        if (state_->copy && state_->copy->mark == *mark) {
            copy = state_->copy;
        } else {
            state_->copy.reset();
            if (state_->last == mark) {
                ++state_->quiet;
            } else {
                state_->last = mark;
                state_->quiet = 0;
            }
            quiet = state_->quiet;
            if (state_->quiet >= kQuietLookupsBeforeCopy && !state_->reading) read = state_->reading = true;
        }
    }
    if (read) {
        // A copy costs in proportion to the edges: a larger store must stay
        // unchanged for one look-up per kEdgesPerQuietLookup edges as well,
        // so a store written now and then pays for a copy at most that often.
        auto edges = store::max_edge_id(conn);
        if (edges.ok() && static_cast<int64_t>(quiet) >= *edges / kEdgesPerQuietLookup) {
            read_beside(store, *mark);
        } else {
            MutexLock lock(state_->mu);
            state_->reading = false;
        }
    }
    if (!copy) return std::nullopt;
    return answer(*copy, chunk_ids, task_tag);
}

void LiveEdgeCache::read_beside(const store::CausalStore& store, const Mark& launched) {
    {
        MutexLock lock(state_->mu);
        state_->quiet = 0;
    }
    const bool started = store::refresh_beside(store, [state = state_, launched](sqlite::Connection* conn) {
        std::shared_ptr<const Copy> copy;
        if (conn) copy = read_copy(*conn, launched);
        MutexLock lock(state->mu);
        state->reading = false;
        if (copy) state->copy = std::move(copy);
    });
    if (!started) {
        MutexLock lock(state_->mu);
        state_->reading = false;
    }
}

std::optional<std::vector<store::CausalEdge>> LiveEdgeCache::rows_with_texts(const store::CausalStore& store,
                                                                             sqlite::Connection& conn,
                                                                             std::span<const int64_t> ids) {
    auto copy = held(store, conn);
    if (!copy || copy->mark.connection != conn.serial()) return std::nullopt;
    auto rows = store::edge_rows_by_ids(conn, ids);
    if (!rows.ok() || rows->size() != ids.size()) return std::nullopt;
    // Checked after the read: no commit other than recall bookkeeping came
    // before the rows' snapshot, so the copy's texts are theirs.
    const auto mark = read_mark(store, conn);
    if (!mark || !(*mark == copy->mark)) return std::nullopt;
    std::unordered_map<int64_t, store::CausalEdge*> by_id;
    by_id.reserve(rows->size());
    for (auto& e : *rows) by_id.emplace(e.id, &e);
    std::vector<store::CausalEdge> out;
    out.reserve(ids.size());
    for (int64_t id : ids) {
        auto it = by_id.find(id);
        if (it == by_id.end()) return std::nullopt;
        store::CausalEdge& e = *it->second;
        auto from = copy->text_of(e.from_id);
        auto to = copy->text_of(e.to_id);
        if (!from || !to) return std::nullopt;
        e.from_text.assign(*from);
        e.to_text.assign(*to);
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<retrieval::PostingLists> LiveEdgeCache::postings(const store::CausalStore& store,
                                                               sqlite::Connection& conn,
                                                               const std::vector<std::string_view>& tokens) {
    auto copy = held(store, conn);
    if (!copy || !copy->has_postings) return std::nullopt;
    const auto mark = read_mark(store, conn);
    if (!mark || !(*mark == copy->mark)) return std::nullopt;
    retrieval::PostingLists out;
    out.ranks.reserve(tokens.size());
    for (const auto& t : tokens) {
        const uint32_t k = copy->tokens.value_or_none(t);
        if (k == kNone) {
            out.ranks.emplace_back();
        } else {
            out.ranks.emplace_back(copy->posted.data() + copy->token_first[k],
                                   copy->token_first[k + 1] - copy->token_first[k]);
        }
    }
    const Copy* c = copy.get();
    out.id = [c](uint32_t rank) { return c->posting_ids.id(c->by_rank[rank]); };
    out.keep = std::move(copy);
    return out;
}

std::shared_ptr<const LiveEdgeCache::Copy> LiveEdgeCache::held(const store::CausalStore& store,
                                                               const sqlite::Connection& conn) {
    if (store.in_memory() || !conn.autocommit()) return nullptr;
    MutexLock lock(state_->mu);
    return state_->copy;
}

bool LiveEdgeCache::holds_copy() {
    MutexLock lock(state_->mu);
    return state_->copy != nullptr;
}

}  // namespace qv::memory

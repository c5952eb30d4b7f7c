#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "corelib/store/keyword_index.h"

namespace qv::store {

using namespace keyword_index;

std::shared_ptr<const KeywordEdit> EdgeKeywordIndex::edit_of(const GraphChange& change) {
    auto edit = std::make_shared<KeywordEdit>();
    std::unordered_set<std::string> counted;
    for (const auto& c : change.chunks) {
        edit->chunks.push_back(count_chunk(typed_key(c.id), c.text));
        counted.insert(edit->chunks.back()->key);
    }
    for (const auto& e : change.edges) {
        edit->edges.push_back({e.id, typed_key(e.from_id), typed_key(e.to_id), e.task_tag, e.retired});
        if (e.retired) continue;
        // A reused end the index may hold no more (its edges were retired).
        for (const auto& [key, text] :
             {std::pair{edit->edges.back().from_key, &e.from_text}, std::pair{edit->edges.back().to_key, &e.to_text}}) {
            if (*text && counted.insert(key).second) edit->chunks.push_back(count_chunk(key, **text));
        }
    }
    return edit;
}

std::vector<uint32_t> EdgeKeywordIndex::retired_docs(const KeywordOverlay& overlay) {
    std::vector<uint32_t> docs(overlay.retired);
    for (uint32_t r = 0; r < overlay.retired; ++r) docs[r] = overlay.log->retired(r);
    std::sort(docs.begin(), docs.end());
    return docs;
}

int64_t EdgeKeywordIndex::top(const KeywordOverlay& overlay) const {
    return overlay.edges == 0 ? max_id_ : std::max(max_id_, overlay.log->edge(overlay.edges - 1).top);
}

bool EdgeKeywordIndex::fold_due(const KeywordOverlay* overlay) const {
    return overlay && overlay->size() > std::max(kFoldAtLeast, edges_.size() / kFoldShare);
}

uint32_t EdgeKeywordIndex::held_chunk(std::string_view key, const KeywordOverlay& ov) const {
    if (ov.chunks > 0) {
        if (const uint32_t o = ov.log->find_chunk(key, ov.chunks); o != OverlayLog::kNone) {
            return ov.log->chunk(o).gone ? kNone : static_cast<uint32_t>(chunks_.size()) + o;
        }
    }
    const uint32_t c = chunks_.value_or_none(key);
    return c != kNone && stored_[c] ? c : kNone;
}

std::shared_ptr<const KeywordOverlay> EdgeKeywordIndex::apply(const KeywordOverlay* overlay,
                                                              const KeywordEdit& edit) const {
    static const KeywordOverlay kNothing;
    const KeywordOverlay& from = overlay ? *overlay : kNothing;
    // The log it goes into: `from`'s own when it ends there, else a copy of
    // `from`'s entries (whose writer's tables are then those of `from`).
    std::shared_ptr<OverlayLog> log;
    if (from.log && from.at_end()) {
        log = from.log;
    } else if (from.log) {
        log = OverlayLog::copy(*from.log, from.chunks, from.edges, from.retired, from.hints,
                               std::max(kFirstLogCapacity, 2 * from.size()));
    } else {
        log = std::make_shared<OverlayLog>(kFirstLogCapacity);
    }
    const auto base_chunks = static_cast<uint32_t>(chunks_.size());
    const auto base_edges = static_cast<uint32_t>(edges_.size());

    // Everything is resolved before anything is written, so an edit that
    // cannot be laid leaves the log as it was.
    // The chunks the edit added, by key.
    std::unordered_map<std::string_view, const std::shared_ptr<const CountedChunk>*> offered;
    for (const auto& c : edit.chunks) offered.emplace(c->key, &c);
    std::vector<std::shared_ptr<const CountedChunk>> chunks;  // taken from `offered`, in order
    std::unordered_map<std::string_view, uint32_t> taken;     // key -> log chunk number
    std::vector<OverlayEdge> edges;
    std::vector<uint32_t> retired;
    std::unordered_set<uint32_t> retiring;
    std::vector<RowidHint> hints;
    size_t postings = 0;
    auto take = [&](const std::shared_ptr<const CountedChunk>& chunk) {
        const uint32_t o = log->chunk_count() + static_cast<uint32_t>(chunks.size());
        chunks.push_back(chunk);
        taken.insert_or_assign(std::string_view(chunk->key), o);
        postings += chunk->counts.size();
        return o;
    };
    // Changes in place are new texts of their keys (or their rows gone),
    // whatever is held for them.
    if (edit.in_place) {
        for (const auto& c : edit.chunks) take(c);
    }
    // The number of a stored chunk: one the edit took, the log's latest for
    // its key, the index's, or one the edit offers.
    auto chunk_of = [&](const std::string& key) -> uint32_t {
        if (const auto it = taken.find(key); it != taken.end()) {
            return chunks[it->second - log->chunk_count()]->gone ? kNone : base_chunks + it->second;
        }
        uint32_t held = kNone;
        bool gone = false;
        if (const uint32_t o = log->written_chunk(key); o != OverlayLog::kNone) {
            gone = log->chunk(o).gone;
            if (!gone) held = base_chunks + o;
        } else if (const uint32_t c = chunks_.value_or_none(key); c != kNone && stored_[c]) {
            held = c;
        }
        if (held != kNone) return held;
        if (const auto it = offered.find(key); it != offered.end() && !(*it->second)->gone) {
            return base_chunks + take(*it->second);
        }
        return kNone;
    };
    // The live document of edge `id`, or the latest retired one: one the
    // edit added, the log's latest, or the index's.
    std::unordered_map<int64_t, uint32_t> added;  // id -> its latest in `edges`
    auto document = [&](int64_t id) -> uint32_t {
        if (const auto it = added.find(id); it != added.end()) return base_edges + log->edge_count() + it->second;
        if (const uint32_t j = log->written_edge(id); j != OverlayLog::kNone) return base_edges + j;
        const auto at =
            std::lower_bound(edges_.begin(), edges_.end(), id, [](const Edge& a, int64_t v) { return a.id < v; });
        if (at != edges_.end() && at->id == id) return static_cast<uint32_t>(at - edges_.begin());
        return kNone;
    };
    auto is_retired = [&](uint32_t d) { return log->was_retired(d) || retiring.count(d) > 0; };
    int64_t top = std::max(max_id_, log->edge_count() == 0 ? max_id_ : log->edge(log->edge_count() - 1).top);
    for (const auto& e : edit.edges) {
        if (e.retired) {
            const uint32_t d = document(e.id);
            // Otherwise it was no document.
            if (d != kNone && !is_retired(d) && retiring.insert(d).second) retired.push_back(d);
            continue;
        }
        if (e.id <= top) {
            // A load would lay it among the others; an edit in place writes
            // it again under its id once its document is retired.
            if (!edit.in_place) return nullptr;
            if (const uint32_t d = document(e.id); d != kNone && !is_retired(d)) return nullptr;
        }
        const uint32_t from_chunk = chunk_of(e.from_key);
        const uint32_t to_chunk = chunk_of(e.to_key);
        if (from_chunk == kNone || to_chunk == kNone) return nullptr;  // an end whose text is not held
        added.insert_or_assign(e.id, static_cast<uint32_t>(edges.size()));
        edges.push_back({e.id, from_chunk, to_chunk, e.tag});
        top = std::max(top, e.id);
    }
    for (const auto& [key, rowid] : edit.hints) {
        if (const uint32_t c = chunk_of(key); c != kNone) hints.push_back({c, rowid});
    }
    if (!log->room_for(chunks.size(), edges.size(), retired.size(), postings, hints.size())) {
        log = OverlayLog::copy(
            *log, log->chunk_count(), log->edge_count(), log->retired_count(), log->hint_count(),
            std::max(log->capacity_for(chunks.size(), edges.size(), retired.size(), postings, hints.size()),
                     kFirstLogCapacity));
    }
    for (auto& c : chunks) log->add_chunk(std::move(c));
    for (auto& e : edges) log->add_edge(std::move(e));
    for (uint32_t d : retired) log->add_retired(d);
    for (const RowidHint& h : hints) log->add_hint(h);
    auto next = std::make_shared<KeywordOverlay>();
    next->log = std::move(log);
    next->chunks = next->log->chunk_count();
    next->edges = next->log->edge_count();
    next->retired = next->log->retired_count();
    next->hints = next->log->hint_count();
    return next;
}

std::shared_ptr<const EdgeKeywordIndex> EdgeKeywordIndex::fold(const KeywordOverlay& ov) const {
    auto out = std::make_shared<EdgeKeywordIndex>();
    out->content_ = content_;
    out->complete_ = complete_;
    out->max_id_ = top(ov);
    const auto base_chunks = static_cast<uint32_t>(chunks_.size());
    const auto base_edges = static_cast<uint32_t>(edges_.size());
    const std::vector<uint32_t> retired = retired_docs(ov);
    // The documents kept, in id order (an edge changed in place was written
    // again past the others).
    std::vector<uint32_t> kept;
    kept.reserve(base_edges + ov.edges - retired.size());
    size_t r = 0;
    for (uint32_t d = 0; d < base_edges + ov.edges; ++d) {
        if (r < retired.size() && retired[r] == d) {
            ++r;
            continue;
        }
        kept.push_back(d);
    }
    auto id_of = [&](uint32_t d) { return d < base_edges ? edges_[d].id : ov.log->edge(d - base_edges).id; };
    if (ov.edges > 0 &&
        !std::is_sorted(kept.begin(), kept.end(), [&](uint32_t a, uint32_t b) { return id_of(a) < id_of(b); })) {
        std::sort(kept.begin(), kept.end(), [&](uint32_t a, uint32_t b) { return id_of(a) < id_of(b); });
    }
    // Chunks are numbered as the live edges in id order first name them;
    // one key has one chunk (its latest text: the documents at any other
    // were retired with it).
    std::vector<uint32_t> number(size_t{base_chunks} + ov.chunks, kNone);
    bool ok = true;
    auto renumber = [&](uint32_t c) {
        if (number[c] == kNone) {
            const size_t known = out->chunks_.size();
            number[c] = out->chunks_.intern(c < base_chunks ? chunks_.id(c) : ov.log->chunk(c - base_chunks).key);
            ok = ok && number[c] != kNone && out->chunks_.size() > known;
        }
        return number[c];
    };
    auto tag_of = [&](const std::optional<std::string_view>& tag) {
        if (!tag) return kNone;
        const uint32_t t = out->tags_.intern(*tag);
        ok = ok && t != kNone;
        return t;
    };
    out->edges_.reserve(kept.size());
    for (uint32_t d : kept) {
        if (d < base_edges) {
            const Edge& e = edges_[d];
            const auto tag = e.tag == kNone ? std::nullopt : std::optional<std::string_view>(tags_.id(e.tag));
            const uint32_t from = renumber(e.from);
            out->edges_.push_back({e.id, from, renumber(e.to), tag_of(tag)});
        } else {
            const OverlayEdge& e = ov.log->edge(d - base_edges);
            const uint32_t from = renumber(e.from);
            out->edges_.push_back(
                {e.id, from, renumber(e.to), tag_of(e.tag ? std::optional<std::string_view>(*e.tag) : std::nullopt)});
        }
    }
    if (!ok) return nullptr;
    const size_t chunks = out->chunks_.size();
    out->length_.assign(chunks, 0);
    out->stored_.assign(chunks, true);
    out->chunk_hash_.assign(chunks, 0);
    out->chunk_rowid_.assign(chunks, kUnknownRowid);
    std::unordered_map<uint32_t, int64_t> hinted;  // the latest hint of each chunk
    for (uint32_t h = 0; h < ov.hints; ++h) hinted[ov.log->hint(h).chunk] = ov.log->hint(h).rowid;
    for (uint32_t c = 0; c < number.size(); ++c) {
        const uint32_t n = number[c];
        if (n == kNone) continue;
        if (c < base_chunks) {
            out->length_[n] = length_[c];
            out->chunk_hash_[n] = chunk_hash_[c];
            out->chunk_rowid_[n] = chunk_rowid_[c];
        } else {
            const CountedChunk& chunk = ov.log->chunk(c - base_chunks);
            out->length_[n] = chunk.length;
            out->chunk_hash_[n] = chunk.hash;
            out->chunk_rowid_[n] = chunk.rowid;
        }
        if (const auto it = hinted.find(c); it != hinted.end()) out->chunk_rowid_[n] = it->second;
    }
    // The postings of the chunks kept, by token.
    std::vector<std::pair<uint32_t, Hit>> by_token;
    by_token.reserve(hits_.size());
    for (uint32_t t = 0; t < tokens_.size(); ++t) {
        uint32_t kept_token = kNone;
        for (uint32_t h = token_first_[t]; h < token_first_[t + 1]; ++h) {
            const uint32_t c = number[hits_[h].chunk];
            if (c == kNone) continue;
            if (kept_token == kNone) kept_token = out->tokens_.intern(tokens_.id(t));
            if (kept_token == kNone) return nullptr;
            by_token.push_back({kept_token, Hit{c, hits_[h].tf}});
        }
    }
    for (uint32_t o = 0; o < ov.chunks; ++o) {
        const uint32_t c = number[base_chunks + o];
        if (c == kNone) continue;
        for (const auto& [token, n] : ov.log->chunk(o).counts) {
            const uint32_t t = out->tokens_.intern(token);
            if (t == kNone) return nullptr;
            by_token.push_back({t, Hit{c, n}});
        }
    }
    out->token_first_.assign(out->tokens_.size() + 1, 0);
    for (const auto& [t, hit] : by_token) ++out->token_first_[t + 1];
    for (size_t t = 0; t < out->tokens_.size(); ++t) out->token_first_[t + 1] += out->token_first_[t];
    out->hits_.resize(by_token.size());
    std::vector<uint32_t> fill(out->token_first_.begin(), out->token_first_.end() - 1);
    for (const auto& [t, hit] : by_token) out->hits_[fill[t]++] = hit;
    out->link_edges();
    out->order_rowids();
    return out;
}
}  // namespace qv::store

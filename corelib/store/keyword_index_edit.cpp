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
    return overlay.edges == 0 ? max_id_ : std::max(max_id_, overlay.log->edge(overlay.edges - 1).id);
}

bool EdgeKeywordIndex::fold_due(const KeywordOverlay* overlay) const {
    return overlay && overlay->size() > std::max(kFoldAtLeast, edges_.size() / kFoldShare);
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
        log = OverlayLog::copy(*from.log, from.chunks, from.edges, from.retired,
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
    size_t postings = 0;
    // The number of a stored chunk: one the log holds, one of the index's,
    // or one the edit offers.
    auto chunk_of = [&](const std::string& key) -> uint32_t {
        if (const uint32_t o = log->written_chunk(key); o != OverlayLog::kNone) return base_chunks + o;
        if (const auto it = taken.find(key); it != taken.end()) return base_chunks + it->second;
        if (const uint32_t c = chunks_.value_or_none(key); c != kNone && stored_[c]) return c;
        if (const auto it = offered.find(key); it != offered.end()) {
            const uint32_t o = log->chunk_count() + static_cast<uint32_t>(chunks.size());
            const std::shared_ptr<const CountedChunk>& chunk = *it->second;
            chunks.push_back(chunk);
            taken.emplace(chunk->key, o);
            postings += chunk->counts.size();
            return base_chunks + o;
        }
        return kNone;
    };
    // The document of edge `id`: the index's, the log's, or one the edit added.
    auto document = [&](int64_t id) -> uint32_t {
        const auto at =
            std::lower_bound(edges_.begin(), edges_.end(), id, [](const Edge& a, int64_t v) { return a.id < v; });
        if (at != edges_.end() && at->id == id) return static_cast<uint32_t>(at - edges_.begin());
        uint32_t lo = 0, hi = log->edge_count();
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (log->edge(mid).id < id) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo < log->edge_count() && log->edge(lo).id == id) return base_edges + lo;
        for (size_t k = 0; k < edges.size(); ++k) {
            if (edges[k].id == id) return base_edges + log->edge_count() + static_cast<uint32_t>(k);
        }
        return kNone;
    };
    int64_t top = std::max(max_id_, log->edge_count() == 0 ? max_id_ : log->edge(log->edge_count() - 1).id);
    for (const auto& e : edit.edges) {
        if (e.retired) {
            const uint32_t d = document(e.id);
            // Otherwise it was no document.
            if (d != kNone && !log->was_retired(d) && retiring.insert(d).second) retired.push_back(d);
            continue;
        }
        if (e.id <= top) return nullptr;  // a load would lay it among the others
        const uint32_t from_chunk = chunk_of(e.from_key);
        const uint32_t to_chunk = chunk_of(e.to_key);
        if (from_chunk == kNone || to_chunk == kNone) return nullptr;  // an end whose text is not held
        edges.push_back({e.id, from_chunk, to_chunk, e.tag});
        top = e.id;
    }
    if (!log->room_for(chunks.size(), edges.size(), retired.size(), postings)) {
        log = OverlayLog::copy(
            *log, log->chunk_count(), log->edge_count(), log->retired_count(),
            std::max(log->capacity_for(chunks.size(), edges.size(), retired.size(), postings), kFirstLogCapacity));
    }
    for (auto& c : chunks) log->add_chunk(std::move(c));
    for (auto& e : edges) log->add_edge(std::move(e));
    for (uint32_t d : retired) log->add_retired(d);
    auto next = std::make_shared<KeywordOverlay>();
    next->log = std::move(log);
    next->chunks = next->log->chunk_count();
    next->edges = next->log->edge_count();
    next->retired = next->log->retired_count();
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
    // Chunks are numbered as the live edges in id order first name them.
    std::vector<uint32_t> number(size_t{base_chunks} + ov.chunks, kNone);
    bool ok = true;
    auto renumber = [&](uint32_t c) {
        if (number[c] == kNone) {
            number[c] = out->chunks_.intern(c < base_chunks ? chunks_.id(c) : ov.log->chunk(c - base_chunks).key);
            ok = ok && number[c] != kNone;
        }
        return number[c];
    };
    auto tag_of = [&](const std::optional<std::string_view>& tag) {
        if (!tag) return kNone;
        const uint32_t t = out->tags_.intern(*tag);
        ok = ok && t != kNone;
        return t;
    };
    out->edges_.reserve(base_edges + ov.edges - retired.size());
    size_t r = 0;
    for (uint32_t d = 0; d < base_edges + ov.edges; ++d) {
        if (r < retired.size() && retired[r] == d) {
            ++r;
            continue;
        }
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
    for (uint32_t c = 0; c < number.size(); ++c) {
        if (number[c] != kNone)
            out->length_[number[c]] = c < base_chunks ? length_[c] : ov.log->chunk(c - base_chunks).length;
    }
    // The postings of the chunks kept, by token.
    std::vector<std::pair<uint32_t, Hit>> by_token;
    by_token.reserve(hits_.size());
    for (uint32_t t = 0; t < tokens_.size(); ++t) {
        uint32_t kept = kNone;
        for (uint32_t h = token_first_[t]; h < token_first_[t + 1]; ++h) {
            const uint32_t c = number[hits_[h].chunk];
            if (c == kNone) continue;
            if (kept == kNone) kept = out->tokens_.intern(tokens_.id(t));
            if (kept == kNone) return nullptr;
            by_token.push_back({kept, Hit{c, hits_[h].tf}});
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
    return out;
}
}  // namespace qv::store

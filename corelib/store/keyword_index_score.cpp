#include <algorithm>
#include <bit>
#include <span>
#include <unordered_map>

#include "corelib/store/keyword_index.h"

namespace qv::store {

using namespace keyword_index;

namespace {

// The rows of the chunks a query's tokens are in, numbered as first met:
// through a table over every chunk when they are many of them (a look-up is
// then one load), else a hash map (memory in proportion to what was found).
class ChunkRows {
public:
    // `found`: at most this many chunks will be met, of `chunks`.
    ChunkRows(size_t chunks, size_t found) : dense_(found * kDenseShare >= chunks) {
        if (dense_) {
            at_.assign(chunks, kNone);
        } else {
            map_.reserve(found);
        }
    }
    // The row of `chunk`, given one when it has none.
    uint32_t emplace(uint32_t chunk) {
        const auto next = static_cast<uint32_t>(chunks_.size());
        if (dense_) {
            uint32_t& row = at_[chunk];
            if (row == kNone) {
                row = next;
                chunks_.push_back(chunk);
            }
            return row;
        }
        const auto [it, added] = map_.try_emplace(chunk, next);
        if (added) chunks_.push_back(chunk);
        return it->second;
    }
    // The row of `chunk`; kNone when it has none.
    uint32_t find(uint32_t chunk) const {
        if (dense_) return at_[chunk];
        const auto it = map_.find(chunk);
        return it == map_.end() ? kNone : it->second;
    }
    uint32_t size() const { return static_cast<uint32_t>(chunks_.size()); }
    const std::vector<uint32_t>& chunks() const { return chunks_; }  // by row
    bool dense() const { return dense_; }

private:
    // A table is used from one chunk met in this many.
    static constexpr size_t kDenseShare = 16;
    bool dense_;
    std::vector<uint32_t> at_;
    std::unordered_map<uint32_t, uint32_t> map_;
    std::vector<uint32_t> chunks_;
};

}  // namespace

std::vector<bm25::ScoredDoc> EdgeKeywordIndex::score(const KeywordOverlay* overlay,
                                                     const std::optional<std::string>& task_tag,
                                                     const std::vector<std::string>& tokens,
                                                     const std::vector<std::string>* candidates, size_t limit) const {
    static const KeywordOverlay kNothing;
    const KeywordOverlay& ov = overlay ? *overlay : kNothing;
    // Chunks and edges are numbered the index's first, then the overlay's.
    const auto base_chunks = static_cast<uint32_t>(chunks_.size());
    const auto base_edges = static_cast<uint32_t>(edges_.size());
    const std::vector<uint32_t> retired = retired_docs(ov);
    auto is_retired = [&](uint32_t d) { return std::binary_search(retired.begin(), retired.end(), d); };
    // The overlay's live edges, in id order.
    std::vector<uint32_t> added;
    for (uint32_t j = 0; j < ov.edges; ++j) {
        if (!is_retired(base_edges + j)) added.push_back(j);
    }
    auto added_edge = [&](uint32_t j) -> const OverlayEdge& { return ov.log->edge(j); };
    uint32_t tag = kNone;
    if (task_tag) {
        tag = tags_.value_or_none(*task_tag);
        const bool tagged =
            std::any_of(added.begin(), added.end(), [&](uint32_t j) { return added_edge(j).tag == task_tag; });
        if (tag == kNone && !tagged) return {};  // no live edge has it
    }
    // Whether an index edge is of the tag asked for.
    auto base_tagged = [&](uint32_t d) { return !task_tag || (tag != kNone && edges_[d].tag == tag); };
    auto added_tagged = [&](const OverlayEdge& e) { return !task_tag || e.tag == task_tag; };
    const std::vector<std::string_view> distinct = patterns::tokenizer::sorted_distinct(tokens);
    const size_t width = distinct.size();

    // The query-token counts of each chunk holding a query token: row r's
    // are counts[row_first[r] .. row_first[r + 1]), ascending by index.
    std::vector<uint32_t> ids(width, kNone);
    size_t postings = 0;
    for (size_t k = 0; k < width; ++k) {
        ids[k] = tokens_.value_or_none(distinct[k]);
        if (ids[k] != kNone) postings += token_first_[ids[k] + 1] - token_first_[ids[k]];
    }
    ChunkRows row_of(base_chunks + ov.chunks, postings + ov.chunks);
    std::vector<std::pair<uint32_t, bm25::TermCount>> found;  // (row, count), by index
    found.reserve(postings);
    for (size_t k = 0; k < width; ++k) {
        const uint32_t t = ids[k];
        if (t == kNone) continue;
        for (uint32_t h = token_first_[t]; h < token_first_[t + 1]; ++h) {
            found.push_back({row_of.emplace(hits_[h].chunk), bm25::TermCount{static_cast<uint32_t>(k), hits_[h].tf}});
        }
    }
    // The overlay's chunks holding each token, by index, so a chunk's
    // counts ascend by index as the index's do.
    for (size_t k = 0; k < width && ov.chunks > 0; ++k) {
        ov.log->postings(distinct[k], ov.chunks, [&](uint32_t o, uint32_t n) {
            found.push_back({row_of.emplace(base_chunks + o), bm25::TermCount{static_cast<uint32_t>(k), n}});
        });
    }
    const uint32_t rows = row_of.size();
    std::vector<uint32_t> row_first(rows + 1, 0);
    for (const auto& [row, count] : found) ++row_first[row + 1];
    for (size_t r = 0; r < rows; ++r) row_first[r + 1] += row_first[r];
    std::vector<bm25::TermCount> counts(found.size());
    {
        std::vector<uint32_t> fill(row_first.begin(), row_first.end() - 1);
        for (const auto& [row, count] : found) counts[fill[row]++] = count;
        found = {};
    }
    auto counts_of = [&](uint32_t chunk) {
        const uint32_t r = row_of.find(chunk);
        if (r == kNone) return std::span<const bm25::TermCount>();
        return std::span<const bm25::TermCount>(counts).subspan(row_first[r], row_first[r + 1] - row_first[r]);
    };
    auto length_of = [&](uint32_t chunk) -> uint64_t {
        return chunk < base_chunks ? length_[chunk] : ov.log->chunk(chunk - base_chunks).length;
    };

    // The documents that can score: the edges at the candidates, or at the
    // chunks holding a query token when every live edge is the corpus.
    std::vector<uint32_t> docs;
    docs.reserve(candidates ? candidates->size() : rows);
    auto add_edges_of = [&](uint32_t c) {
        if (c < base_chunks)
            docs.insert(docs.end(), by_chunk_.begin() + edge_first_[c], by_chunk_.begin() + edge_first_[c + 1]);
    };
    std::vector<uint32_t> at_candidates;  // with candidates: their chunk numbers, ascending
    if (candidates) {
        // Looked up a few ids ahead of their buckets: the table of a large
        // store does not stay in the caches between searches.
        IdList keys;
        for (const auto& id : *candidates) {
            keys.bytes.append("t").append(id);
            keys.ends.push_back(keys.bytes.size());
        }
        std::vector<size_t> hashes;
        chunks_.for_each_hashed(keys, hashes, [&](size_t i, size_t hash) {
            const uint32_t c = chunks_.value_or_none(keys[i], hash);
            if (c != kNone) {
                add_edges_of(c);
                at_candidates.push_back(c);
            }
            if (ov.chunks > 0) {
                if (const uint32_t o = ov.log->find_chunk(keys[i], ov.chunks); o != OverlayLog::kNone)
                    at_candidates.push_back(base_chunks + o);
            }
        });
        std::sort(at_candidates.begin(), at_candidates.end());
        std::sort(docs.begin(), docs.end());
        docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
    } else if (row_of.dense()) {
        // Most edges: marked in a table over them, read back in order.
        std::vector<uint64_t> marked((base_edges + 63) / 64, 0);
        for (uint32_t c : row_of.chunks()) {
            if (c >= base_chunks) continue;
            for (uint32_t i = edge_first_[c]; i < edge_first_[c + 1]; ++i)
                marked[by_chunk_[i] >> 6] |= uint64_t{1} << (by_chunk_[i] & 63);
        }
        for (size_t w = 0; w < marked.size(); ++w) {
            for (uint64_t bits = marked[w]; bits != 0; bits &= bits - 1)
                docs.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
        }
    } else {
        for (uint32_t c : row_of.chunks()) add_edges_of(c);
        std::sort(docs.begin(), docs.end());
        docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
    }
    if (!retired.empty()) std::erase_if(docs, is_retired);
    if (task_tag) std::erase_if(docs, [&](uint32_t d) { return !base_tagged(d); });
    for (uint32_t j : added) {
        const auto& e = added_edge(j);
        if (!added_tagged(e)) continue;
        auto at = [&](uint32_t c) {
            return candidates ? std::binary_search(at_candidates.begin(), at_candidates.end(), c)
                              : row_of.find(c) != kNone;
        };
        if (at(e.from) || at(e.to)) docs.push_back(base_edges + j);
    }
    struct Ends {
        int64_t id;
        uint32_t from, to;
    };
    auto ends_of = [&](uint32_t d) {
        if (d < base_edges) return Ends{edges_[d].id, edges_[d].from, edges_[d].to};
        const auto& e = added_edge(d - base_edges);
        return Ends{e.id, e.from, e.to};
    };

    Totals totals;
    if (candidates) {
        totals.edges = docs.size();
        for (uint32_t d : docs) {
            const Ends e = ends_of(d);
            totals.length += length_of(e.from) + length_of(e.to);
        }
    } else {
        if (!task_tag) {
            totals = all_;
        } else if (tag != kNone) {
            totals = tag_totals_[tag];
        }
        for (uint32_t d : retired) {
            if (d >= base_edges || !base_tagged(d)) continue;
            --totals.edges;
            totals.length -= uint64_t{length_[edges_[d].from]} + length_[edges_[d].to];
        }
        for (uint32_t j : added) {
            const auto& e = added_edge(j);
            if (!added_tagged(e)) continue;
            ++totals.edges;
            totals.length += length_of(e.from) + length_of(e.to);
        }
    }
    if (totals.edges == 0 || docs.empty()) return {};

    std::vector<uint64_t> doc_freqs(width, 0);
    std::vector<bm25::TermCount> tf;  // one document's counts
    auto document = [&](uint32_t d) {
        const Ends e = ends_of(d);
        tf.clear();
        bm25::merge_counts(counts_of(e.from), counts_of(e.to), tf);
        return length_of(e.from) + length_of(e.to);
    };
    for (uint32_t d : docs) {
        document(d);
        for (const auto& c : tf) ++doc_freqs[c.index];
    }
    bm25::StreamRanker ranker(tokens, distinct, doc_freqs, totals.edges, totals.length, limit);
    for (uint32_t d : docs) {
        const uint64_t length = document(d);
        ranker.add(ends_of(d).id, length, tf);
    }
    return ranker.take();
}

}  // namespace qv::store

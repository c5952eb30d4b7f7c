#include "corelib/store/edge_keyword_index.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <deque>
#include <span>
#include <unordered_map>

#include "corelib/store/chunk_text_filer.h"
#include "corelib/store/chunk_texts.h"
#include "corelib/store/edges.h"
#include "corelib/store/graph_rows.h"
#include "corelib/store/refresh_beside.h"
#include "corelib/store/row_util.h"
#include "corelib/store/store.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/id_index.h"
#include "corelib/util/log.h"

namespace qv::store {
namespace {

constexpr uint32_t kNone = IdIndex::kNone;
constexpr const char* kLogTarget = "quorvel_core::store";
// Edges per search in a row that must find the store unchanged before the
// index is read.
constexpr int64_t kEdgesPerQuietSearch = 20000;
// Threads that tokenize the texts of a read while the caller reads the rows.
constexpr size_t kReadingWorkers = 3;
// Chunks, edges and retirements an overlay holds before the index is read again.
constexpr size_t kOverlayBound = 4096;
// Commits followed while a read runs, at most; past them the read is dropped.
constexpr size_t kJournalEntries = 65536;

constexpr std::string_view kLiveEdgeRows =
    "SELECT id, from_id, to_id, task_tag FROM causal_edges WHERE valid_to IS NULL ORDER BY id";

// The token numbers of one text, as tokenize(text, true) gives its tokens.
class TextTokens final : public patterns::tokenizer::TokenVisitor {
public:
    explicit TextTokens(IdIndex& tokens) : tokens_(tokens) {}

    // The text's token numbers, sorted; false once no number is left.
    bool read(std::string_view text) {
        ids_.clear();
        visit_tokens(text, true, *this);
        std::sort(ids_.begin(), ids_.end());
        return !full_;
    }
    const std::vector<uint32_t>& ids() const { return ids_; }

    void token(std::string_view raw, bool lower) override {
        const uint32_t id = tokens_.intern(patterns::tokenizer::token_text(raw, lower, folded_));
        full_ = full_ || id == kNone;
        ids_.push_back(id);
    }

private:
    IdIndex& tokens_;
    std::vector<uint32_t> ids_;
    std::string folded_;
    bool full_ = false;
};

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

// What the index followed since it was read (edge_keyword_index.h).
struct KeywordOverlay {
    struct Chunk {
        std::string key;  // typed id (rows::append_typed_key)
        uint32_t length = 0;
        std::vector<std::pair<std::string, uint32_t>> counts;  // (token, occurrences), ascending by token
    };
    struct Edge {
        int64_t id = 0;
        uint32_t from = 0;  // chunk numbers: the index's, then chunks[n - index's count]
        uint32_t to = 0;
        std::optional<std::string> tag;
        bool retired = false;
    };
    std::vector<std::shared_ptr<const Chunk>> chunks;
    std::vector<Edge> edges;        // ascending id, each above every id of the index
    std::vector<uint32_t> retired;  // positions of the index's edges retired since, ascending
    size_t size() const { return chunks.size() + edges.size() + retired.size(); }
};

// A followed commit's change as the index takes it, made before any lock.
struct KeywordEdit {
    struct Edge {
        int64_t id = 0;
        std::string from_key, to_key;
        std::optional<std::string> tag;
        bool retired = false;
    };
    bool followable = true;
    std::vector<std::shared_ptr<const KeywordOverlay::Chunk>> chunks;  // the chunks it added
    std::vector<Edge> edges;                                           // in the order it made them
};

class EdgeKeywordIndex {
public:
    // Reads the index on `conn`, in its transaction. Null when a live
    // edge's chunk text is not text or a table of numbers is full (the
    // search then scores in SQL, which reports the former).
    static std::shared_ptr<const EdgeKeywordIndex> read(sqlite::Connection& conn);

    // `overlay` (may be null) read over the index.
    std::vector<bm25::ScoredDoc> score(const KeywordOverlay* overlay, const std::optional<std::string>& task_tag,
                                       const std::vector<std::string>& tokens,
                                       const std::vector<std::string>* candidates, size_t limit) const;
    // `overlay` with `edit` applied; null when it cannot be laid exactly.
    std::shared_ptr<const KeywordOverlay> apply(const KeywordOverlay* overlay, const KeywordEdit& edit) const;

private:
    struct Edge {
        int64_t id;
        uint32_t from;
        uint32_t to;
        uint32_t tag;  // kNone: no text tag
    };
    struct Totals {
        uint64_t edges = 0;
        uint64_t length = 0;
    };
    struct Hit {
        uint32_t chunk;
        uint32_t tf;
    };

    // What one reading thread gathers: token numbers of its own, and for
    // each text it read the (token, count) pairs of its chunk.
    struct Shard {
        Shard() : reader(tokens) {}
        Shard(const Shard&) = delete;  // the reader keeps a reference to the tokens
        Shard& operator=(const Shard&) = delete;
        IdIndex tokens;
        TextTokens reader;
        std::vector<std::pair<uint32_t, Hit>> by_token;
        bool full = false;
    };

    Status read_edges(sqlite::Connection& conn, bool& ok);
    Status read_texts(sqlite::Connection& conn, std::vector<uint8_t>& state, bool& ok);
    void add_text(uint32_t chunk, std::optional<std::string_view> text, std::vector<uint8_t>& state, Shard& shard);

    IdIndex chunks_;  // typed ids (rows::append_typed_key) at live edges
    std::vector<uint32_t> length_;
    std::vector<bool> stored_;          // per chunk: its row was read (a text)
    std::vector<Edge> edges_;           // live edges whose ends are stored, in id order
    std::vector<uint32_t> edge_first_;  // chunk c's edges: by_chunk_[edge_first_[c] .. edge_first_[c + 1])
    std::vector<uint32_t> by_chunk_;
    IdIndex tags_;
    std::vector<Totals> tag_totals_;
    Totals all_;
    int64_t max_id_ = 0;  // the highest live edge id read, documents or not
    IdIndex tokens_;
    std::vector<uint32_t> token_first_;  // token t's chunks: hits_[token_first_[t] .. token_first_[t + 1])
    std::vector<Hit> hits_;
};

namespace {

enum ChunkState : uint8_t { kMissing, kText, kNotText };

Result<bool> step(sqlite::Statement& stmt) {
    auto row = stmt.step();
    if (!row.ok()) return rows::query_failed(row.error());
    return *row;
}

}  // namespace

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
        if (!rows::append_typed_key(stmt, 1, ends.bytes)) continue;
        const size_t from_end = ends.bytes.size();
        if (!rows::append_typed_key(stmt, 2, ends.bytes)) {
            ends.bytes.resize(mark);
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

std::shared_ptr<const EdgeKeywordIndex> EdgeKeywordIndex::read(sqlite::Connection& conn) {
    note_whole_store_read();
    auto index = std::make_shared<EdgeKeywordIndex>();
    bool ok = true;
    if (!index->read_edges(conn, ok).ok() || !ok) return nullptr;
    const size_t chunks = index->chunks_.size();
    index->length_.assign(chunks, 0);
    std::vector<uint8_t> state(chunks, kMissing);
    if (!index->read_texts(conn, state, ok).ok() || !ok) return nullptr;

    // An edge with an end not stored is no document, as the join has it;
    // one whose end's text is not text makes the scoring in SQL report it.
    index->stored_.resize(chunks);
    for (size_t c = 0; c < chunks; ++c) index->stored_[c] = state[c] == kText;
    auto& edges = index->edges_;
    std::erase_if(edges, [&](const Edge& e) { return state[e.from] == kMissing || state[e.to] == kMissing; });
    index->tag_totals_.assign(index->tags_.size(), Totals{});
    std::vector<uint32_t> count(chunks + 1, 0);
    for (const Edge& e : edges) {
        if (state[e.from] != kText || state[e.to] != kText) return nullptr;
        const uint64_t length = uint64_t{index->length_[e.from]} + index->length_[e.to];
        for (Totals* t : {&index->all_, e.tag == kNone ? nullptr : &index->tag_totals_[e.tag]}) {
            if (!t) continue;
            ++t->edges;
            t->length += length;
        }
        ++count[e.from + 1];
        if (e.to != e.from) ++count[e.to + 1];
    }
    for (size_t c = 0; c < chunks; ++c) count[c + 1] += count[c];
    index->edge_first_ = count;
    index->by_chunk_.resize(count.back());
    for (uint32_t i = 0; i < edges.size(); ++i) {
        index->by_chunk_[count[edges[i].from]++] = i;
        if (edges[i].to != edges[i].from) index->by_chunk_[count[edges[i].to]++] = i;
    }
    return index;
}

std::vector<bm25::ScoredDoc> EdgeKeywordIndex::score(const KeywordOverlay* overlay,
                                                     const std::optional<std::string>& task_tag,
                                                     const std::vector<std::string>& tokens,
                                                     const std::vector<std::string>* candidates, size_t limit) const {
    static const KeywordOverlay kNothing;
    const KeywordOverlay& ov = overlay ? *overlay : kNothing;
    // Chunks and edges are numbered the index's first, then the overlay's.
    const auto base_chunks = static_cast<uint32_t>(chunks_.size());
    const auto base_edges = static_cast<uint32_t>(edges_.size());
    uint32_t tag = kNone;
    if (task_tag) {
        tag = tags_.value_or_none(*task_tag);
        const bool added = std::any_of(ov.edges.begin(), ov.edges.end(),
                                       [&](const KeywordOverlay::Edge& e) { return !e.retired && e.tag == task_tag; });
        if (tag == kNone && !added) return {};  // no live edge has it
    }
    // Whether an index edge is of the tag asked for.
    auto base_tagged = [&](uint32_t d) { return !task_tag || (tag != kNone && edges_[d].tag == tag); };
    auto added_tagged = [&](const KeywordOverlay::Edge& e) { return !task_tag || e.tag == task_tag; };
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
    ChunkRows row_of(base_chunks + ov.chunks.size(), postings + ov.chunks.size());
    std::vector<std::pair<uint32_t, bm25::TermCount>> found;  // (row, count), by index
    found.reserve(postings);
    for (size_t k = 0; k < width; ++k) {
        const uint32_t t = ids[k];
        if (t == kNone) continue;
        for (uint32_t h = token_first_[t]; h < token_first_[t + 1]; ++h) {
            found.push_back({row_of.emplace(hits_[h].chunk), bm25::TermCount{static_cast<uint32_t>(k), hits_[h].tf}});
        }
    }
    for (uint32_t o = 0; o < ov.chunks.size(); ++o) {
        // Its tokens ascend as the distinct ones do, so its counts ascend by index.
        for (const auto& [token, n] : ov.chunks[o]->counts) {
            const auto at = std::lower_bound(distinct.begin(), distinct.end(), std::string_view(token));
            if (at == distinct.end() || *at != token) continue;
            found.push_back(
                {row_of.emplace(base_chunks + o), bm25::TermCount{static_cast<uint32_t>(at - distinct.begin()), n}});
        }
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
        return chunk < base_chunks ? length_[chunk] : ov.chunks[chunk - base_chunks]->length;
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
        std::unordered_map<std::string_view, uint32_t> added_keys;
        for (uint32_t o = 0; o < ov.chunks.size(); ++o) added_keys.emplace(ov.chunks[o]->key, base_chunks + o);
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
            if (!added_keys.empty()) {
                if (const auto it = added_keys.find(keys[i]); it != added_keys.end())
                    at_candidates.push_back(it->second);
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
    if (!ov.retired.empty()) {
        std::erase_if(docs, [&](uint32_t d) { return std::binary_search(ov.retired.begin(), ov.retired.end(), d); });
    }
    if (task_tag) std::erase_if(docs, [&](uint32_t d) { return !base_tagged(d); });
    for (uint32_t j = 0; j < ov.edges.size(); ++j) {
        const auto& e = ov.edges[j];
        if (e.retired || !added_tagged(e)) continue;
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
        const auto& e = ov.edges[d - base_edges];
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
        for (uint32_t d : ov.retired) {
            if (!base_tagged(d)) continue;
            --totals.edges;
            totals.length -= uint64_t{length_[edges_[d].from]} + length_[edges_[d].to];
        }
        for (const auto& e : ov.edges) {
            if (e.retired || !added_tagged(e)) continue;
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

namespace {

// A chunk's text as the index counts it: its length and its tokens' counts.
std::shared_ptr<const KeywordOverlay::Chunk> counted_chunk(std::string key, std::string_view text) {
    auto chunk = std::make_shared<KeywordOverlay::Chunk>();
    chunk->key = std::move(key);
    auto tokens = patterns::tokenizer::tokenize(text, true);
    chunk->length = static_cast<uint32_t>(tokens.size());
    std::sort(tokens.begin(), tokens.end());
    for (size_t i = 0; i < tokens.size();) {
        size_t j = i;
        while (j < tokens.size() && tokens[j] == tokens[i]) ++j;
        chunk->counts.emplace_back(std::move(tokens[i]), static_cast<uint32_t>(j - i));
        i = j;
    }
    return chunk;
}

std::string typed_key(std::string_view id) { return std::string("t").append(id); }

std::shared_ptr<const KeywordEdit> edit_of(const GraphChange& change) {
    auto edit = std::make_shared<KeywordEdit>();
    edit->followable = change.followable;
    for (const auto& c : change.chunks) edit->chunks.push_back(counted_chunk(typed_key(c.id), c.text));
    for (const auto& e : change.edges) {
        edit->edges.push_back({e.id, typed_key(e.from_id), typed_key(e.to_id), e.task_tag, e.retired});
    }
    return edit;
}

}  // namespace

std::shared_ptr<const KeywordOverlay> EdgeKeywordIndex::apply(const KeywordOverlay* overlay,
                                                              const KeywordEdit& edit) const {
    if (!edit.followable) return nullptr;
    auto ov = overlay ? std::make_shared<KeywordOverlay>(*overlay) : std::make_shared<KeywordOverlay>();
    const auto base_chunks = static_cast<uint32_t>(chunks_.size());
    // The number of a stored chunk: one the overlay holds, one the commit
    // added, or one of the index's.
    auto chunk_of = [&](const std::string& key) -> uint32_t {
        for (uint32_t o = 0; o < ov->chunks.size(); ++o) {
            if (ov->chunks[o]->key == key) return base_chunks + o;
        }
        for (const auto& c : edit.chunks) {
            if (c->key != key) continue;
            ov->chunks.push_back(c);
            return base_chunks + static_cast<uint32_t>(ov->chunks.size() - 1);
        }
        const uint32_t c = chunks_.value_or_none(key);
        return c != kNone && stored_[c] ? c : kNone;
    };
    for (const auto& e : edit.edges) {
        if (e.retired) {
            const auto at = std::lower_bound(edges_.begin(), edges_.end(), e.id,
                                             [](const Edge& a, int64_t id) { return a.id < id; });
            if (at != edges_.end() && at->id == e.id) {
                const auto d = static_cast<uint32_t>(at - edges_.begin());
                const auto place = std::lower_bound(ov->retired.begin(), ov->retired.end(), d);
                if (place == ov->retired.end() || *place != d) ov->retired.insert(place, d);
                continue;
            }
            const auto added = std::lower_bound(ov->edges.begin(), ov->edges.end(), e.id,
                                                [](const KeywordOverlay::Edge& a, int64_t id) { return a.id < id; });
            if (added != ov->edges.end() && added->id == e.id) added->retired = true;
            // Otherwise it was no document.
            continue;
        }
        const int64_t top = ov->edges.empty() ? max_id_ : std::max(max_id_, ov->edges.back().id);
        if (e.id <= top) return nullptr;  // a load would lay it among the others
        const uint32_t from = chunk_of(e.from_key);
        const uint32_t to = chunk_of(e.to_key);
        if (from == kNone || to == kNone) return nullptr;  // an end whose text is not held
        ov->edges.push_back({e.id, from, to, e.tag, false});
    }
    return ov;
}

std::optional<KeywordMark> read_keyword_mark(const CausalStore& store, sqlite::Connection& conn) {
    if (store.in_memory()) return std::nullopt;
    auto mark = read_db_mark(store, conn);
    if (!mark.ok()) return std::nullopt;
    return *mark;
}

namespace {

Mutex g_read_hook_mu;
std::function<void()>* g_read_hook GUARDED_BY(g_read_hook_mu) = nullptr;

std::function<void()> read_hook() {
    MutexLock lock(g_read_hook_mu);
    return g_read_hook ? *g_read_hook : std::function<void()>();
}

}  // namespace

void set_keyword_read_hook_for_tests(std::function<void()> hook) {
    MutexLock lock(g_read_hook_mu);
    delete g_read_hook;
    g_read_hook = hook ? new std::function<void()>(std::move(hook)) : nullptr;
}

KeywordPin EdgeKeywordCache::pin(const CausalStore& store, sqlite::Connection& conn) {
    KeywordPin out;
    StateWitness* witness = store.in_memory() ? nullptr : store.witness();
    if (!witness) return out;
    Status taken = Status::Ok();
    auto mark = witness->now_exact(
        [&] {
            Status st = take_graph_snapshot(conn);
            MutexLock lock(mu_);
            out.held = held_;
            return st;
        },
        &taken);
    if (taken.ok()) out.mark = mark;
    return out;
}

std::optional<std::vector<bm25::ScoredDoc>> EdgeKeywordCache::score(const CausalStore& store, sqlite::Connection& conn,
                                                                    const KeywordPin& pinned,
                                                                    const std::optional<std::string>& task_tag,
                                                                    const std::vector<std::string>& tokens,
                                                                    const std::vector<std::string>* candidates,
                                                                    size_t limit, bool may_read) {
    if (!pinned.mark) return std::nullopt;
    const WitnessMark& mark = *pinned.mark;
    const bool hit = pinned.held.index && pinned.held.mark == mark;
    uint32_t quiet = 0;
    bool grown = false;
    {
        MutexLock lock(mu_);
        if (hit) {
            // An overlay past its bound is read again from the file.
            grown = pinned.held.overlay && pinned.held.overlay->size() > kOverlayBound && !reading_;
        } else {
            if (last_miss_ == mark) {
                ++quiet_;
            } else {
                last_miss_ = mark;
                quiet_ = 0;
            }
            if (!reading_ && unreadable_ != mark) quiet = quiet_;
        }
    }
    // A read passes over every chunk text as scoring every live edge in SQL
    // does, at about the same cost: one is due once a search that would
    // score so found the store unchanged. One scored over its candidates
    // costs a small part of a read: the store must then stay unchanged for
    // one search per kEdgesPerQuietSearch edges. The read runs beside.
    if ((quiet > 0 || grown) && may_read) {
        bool due = grown || candidates == nullptr;
        if (!due) {
            auto edges = max_edge_id(conn);
            due = edges.ok() && static_cast<int64_t>(quiet) >= std::max<int64_t>(1, *edges / kEdgesPerQuietSearch);
        }
        bool read = false;
        if (due) {
            MutexLock lock(mu_);
            if (!reading_) {
                read = reading_ = true;
                last_miss_.reset();
                journal_.clear();
                journal_full_ = false;
                ++reads_;
            }
        }
        if (read) read_beside(store);
    }
    if (!hit) return std::nullopt;
    return pinned.held.index->score(pinned.held.overlay.get(), task_tag, tokens, candidates, limit);
}

void EdgeKeywordCache::read_ahead(const CausalStore& store) {
    if (store.in_memory()) return;
    {
        MutexLock lock(mu_);
        if (held_.index || reading_) return;
        reading_ = true;
        last_miss_.reset();
        journal_.clear();
        journal_full_ = false;
        ++reads_;
    }
    read_beside(store);
}

void EdgeKeywordCache::follow(const WitnessMark& before, const WitnessMark& after, const GraphChange& change) {
    const bool touches = !change.followable || !change.edges.empty();
    follow_edit(before, after, touches ? edit_of(change) : nullptr);
}

void EdgeKeywordCache::follow_unchanged(const WitnessMark& before, const WitnessMark& after) {
    follow_edit(before, after, nullptr);
}

void EdgeKeywordCache::follow_edit(const WitnessMark& before, const WitnessMark& after,
                                   std::shared_ptr<const KeywordEdit> edit) {
    MutexLock lock(mu_);
    if (reading_ && !journal_full_) {
        if (journal_.size() < kJournalEntries) {
            journal_.push_back({before, after, edit});
        } else {
            journal_.clear();
            journal_full_ = true;
        }
    }
    if (!held_.index || !(held_.mark == before)) return;
    if (edit) {
        auto overlay = held_.index->apply(held_.overlay.get(), *edit);
        if (!overlay) {
            held_ = {};
            return;
        }
        held_.overlay = std::move(overlay);
    }
    held_.mark = after;
}

void EdgeKeywordCache::read_beside(const CausalStore& store) {
    const bool started = refresh_beside(store, [store](sqlite::Connection* conn) {
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<const EdgeKeywordIndex> index;
        std::optional<WitnessMark> mark;
        bool read = false;
        EdgeKeywordCache& cache = store.edge_keywords();
        size_t pinned_at = 0;  // the commits followed after the snapshot: journal_[pinned_at ..]
        if (conn && store.witness()) {
            // One read transaction: every row is of one snapshot, that of `mark`.
            if (auto tx = sqlite::Transaction::begin(*conn); tx.ok()) {
                Status taken = Status::Ok();
                mark = store.witness()->now_exact(
                    [&] {
                        Status st = take_graph_snapshot(*conn);
                        MutexLock lock(cache.mu_);
                        pinned_at = cache.journal_.size();
                        return st;
                    },
                    &taken);
                if (mark && taken.ok()) {
                    index = EdgeKeywordIndex::read(*conn);
                    read = true;
                }
            }
        }
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        log::debug(kLogTarget, "keyword index read", {{"ms", ms}, {"read", index != nullptr}});
        if (const auto hook = read_hook()) hook();
        MutexLock lock(cache.mu_);
        cache.reading_ = false;
        auto journal = std::move(cache.journal_);
        const bool complete = !cache.journal_full_;
        cache.journal_.clear();
        cache.journal_full_ = false;
        if (!index) {
            // A state that cannot be read is not read again.
            if (read) cache.unreadable_ = mark;
            return;
        }
        // Carried through every commit followed since its snapshot; when one
        // was not kept or cannot be laid, what is held stays.
        if (!complete || pinned_at > journal.size()) return;
        KeywordVersion v{index, nullptr, *mark};
        for (size_t i = pinned_at; i < journal.size(); ++i) {
            const Followed& f = journal[i];
            if (!(f.before == v.mark)) return;
            if (f.edit) {
                v.overlay = index->apply(v.overlay.get(), *f.edit);
                if (!v.overlay) return;
            }
            v.mark = f.after;
        }
        cache.held_ = std::move(v);
    });
    if (!started) {
        MutexLock lock(mu_);
        reading_ = false;
    }
}

Status commit_change(const CausalStore& store, sqlite::Connection& conn, sqlite::Transaction& tx,
                     const GraphChange& change, const GraphChangeFollower& follow) {
    return store.commit_following(conn, tx, [&](const WitnessMark& before, const WitnessMark& after) {
        store.edge_keywords().follow(before, after, change);
        if (follow) follow(before, after, change);
    });
}

bool EdgeKeywordCache::holds_index() {
    MutexLock lock(mu_);
    return held_.index != nullptr;
}

uint64_t EdgeKeywordCache::reads() {
    MutexLock lock(mu_);
    return reads_;
}

}  // namespace qv::store

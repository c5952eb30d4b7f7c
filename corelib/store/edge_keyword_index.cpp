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
#include "corelib/store/keyword_overlay.h"
#include "corelib/store/refresh_beside.h"
#include "corelib/store/row_util.h"
#include "corelib/store/store.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/id_index.h"
#include "corelib/util/log.h"
#include "corelib/util/test_steps.h"

namespace qv::store {
namespace {

constexpr uint32_t kNone = IdIndex::kNone;
constexpr const char* kLogTarget = "quorvel_core::store";
// Edges per search in a row that must find the store unchanged before the
// index is read.
constexpr int64_t kEdgesPerQuietSearch = 20000;
// Threads that tokenize the texts of a read while the caller reads the rows.
constexpr size_t kReadingWorkers = 3;
// An overlay is folded into a new index once it holds more entries than
// kFoldAtLeast and than one per kFoldShare edges of its index. A fold costs
// about as much as the whole index, so it is kept to once per such share of
// the index followed (a write's part of it stays the same however long the
// process runs), while a search walks the overlay's edges and retirements
// (a small part of what it walks of the index).
constexpr size_t kFoldAtLeast = 512;
constexpr size_t kFoldShare = 8;
// Entries of each kind a new overlay log has room for; a full one is copied
// into one twice its size.
constexpr size_t kFirstLogCapacity = 1024;
// New edges a search lays over its index from commits it was not told of,
// at most: past them, reading the index again beside the searches costs less.
constexpr size_t kCatchUpEdges = 4096;
// Commits followed while a read runs, at most; past them the read is dropped.
constexpr size_t kJournalEntries = 65536;

constexpr std::string_view kLiveEdgeRows =
    "SELECT id, from_id, to_id, task_tag FROM causal_edges WHERE valid_to IS NULL ORDER BY id";
constexpr std::string_view kLiveEdgeIds = "SELECT id FROM causal_edges WHERE valid_to IS NULL ORDER BY id";
constexpr std::string_view kLiveEdgeRowsAbove =
    "SELECT id, from_id, to_id, task_tag FROM causal_edges WHERE valid_to IS NULL AND id > ?1 ORDER BY id";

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
    // Appends to `overlay`'s log when it ends there: the caller holds the
    // cache's lock.
    std::shared_ptr<const KeywordOverlay> apply(const KeywordOverlay* overlay, const KeywordEdit& edit) const;
    // The index a read of the state of the index with `overlay` gives
    // (the same documents, lengths and counts), made from the two without
    // reading the file; null when a table of numbers is full. Reads only
    // `overlay`'s own entries, so it runs beside the writer.
    std::shared_ptr<const EdgeKeywordIndex> fold(const KeywordOverlay& overlay) const;
    // Whether `overlay` has grown to where folding it pays.
    bool fold_due(const KeywordOverlay* overlay) const;
    // Its documents and chunks.
    size_t size() const { return edges_.size() + chunks_.size(); }

    // What the snapshot open on `conn` adds to and retires from the state
    // of the index with `overlay` (may be null): the live edges past every
    // id it holds, with the texts of the chunks they name that it does not
    // hold, and the documents no longer live. Null when that is not the
    // whole difference it can tell (another content, a live edge brought
    // back among the ids it holds, an edge it left out, more edges added
    // than a search should read). Error: the database's.
    Result<std::shared_ptr<const KeywordEdit>> changes_on(sqlite::Connection& conn,
                                                          const KeywordOverlay* overlay) const;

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
    // The tag totals and each chunk's edges, from edges_ and length_.
    void link_edges();
    // The highest edge id the index with `overlay` holds or read.
    int64_t top(const KeywordOverlay& overlay) const;
    // The documents `overlay` retired, ascending.
    static std::vector<uint32_t> retired_docs(const KeywordOverlay& overlay);

    IdIndex chunks_;  // typed ids (rows::append_typed_key) at live edges
    std::vector<uint32_t> length_;
    std::vector<bool> stored_;          // per chunk: its row was read (a text)
    std::vector<Edge> edges_;           // live edges whose ends are stored, in id order
    std::vector<uint32_t> edge_first_;  // chunk c's edges: by_chunk_[edge_first_[c] .. edge_first_[c + 1])
    std::vector<uint32_t> by_chunk_;
    IdIndex tags_;
    std::vector<Totals> tag_totals_;
    Totals all_;
    int64_t max_id_ = 0;              // the highest live edge id read, documents or not
    bool complete_ = true;            // every live edge read is a document
    std::optional<int64_t> content_;  // the schema cookie of the state read (store::ContentId)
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
    if (auto content = read_content_id(conn); content.ok()) index->content_ = content->schema_version;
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
    const size_t read = edges.size();
    std::erase_if(edges, [&](const Edge& e) { return state[e.from] == kMissing || state[e.to] == kMissing; });
    if (edges.size() != read) index->complete_ = false;
    for (const Edge& e : edges) {
        if (state[e.from] != kText || state[e.to] != kText) return nullptr;
    }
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

namespace {

std::string typed_key(std::string_view id) { return std::string("t").append(id); }

std::shared_ptr<const KeywordEdit> edit_of(const GraphChange& change) {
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

}  // namespace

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

Result<std::shared_ptr<const KeywordEdit>> EdgeKeywordIndex::changes_on(sqlite::Connection& conn,
                                                                        const KeywordOverlay* overlay) const {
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
    // in id order.
    const std::vector<uint32_t> retired = retired_docs(ov);
    const auto base_edges = static_cast<uint32_t>(edges_.size());
    const int64_t held_top = top(ov);
    auto edit = std::make_shared<KeywordEdit>();
    QV_TRY(ids, conn.prepare_cached(kLiveEdgeIds));
    uint32_t d = 0;
    size_t r = 0;
    auto next_held = [&]() -> std::optional<int64_t> {
        for (; d < base_edges + ov.edges; ++d) {
            if (r < retired.size() && retired[r] == d) {
                ++r;
                continue;
            }
            return d < base_edges ? edges_[d].id : ov.log->edge(d - base_edges).id;
        }
        return std::nullopt;
    };
    std::optional<int64_t> held = next_held();
    bool added = false;
    while (true) {
        QV_TRY(more, step(ids));
        if (!more) break;
        const int64_t id = ids.column_int64(0);
        while (held && *held < id) {
            edit->edges.push_back({*held, {}, {}, {}, true});  // retired or gone
            ++d;
            held = next_held();
        }
        if (held && *held == id) {
            ++d;
            held = next_held();
            continue;
        }
        if (id <= held_top) return cannot;  // brought back among the ids held
        added = true;
        break;  // every id from here on is past those held
    }
    while (held) {
        edit->edges.push_back({*held, {}, {}, {}, true});
        ++d;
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
        if (++added_edges > kCatchUpEdges) return cannot;  // a read beside costs less
        KeywordEdit::Edge e;
        e.id = rows.column_int64(0);
        if (!rows::append_typed_key(rows, 1, e.from_key) || !rows::append_typed_key(rows, 2, e.to_key)) return cannot;
        if (auto tag = rows::text_view(rows, 3)) e.tag = std::string(*tag);
        for (const std::string* key : {&e.from_key, &e.to_key}) {
            const uint32_t c = chunks_.value_or_none(*key);
            if (c != kNone && stored_[c]) continue;
            if (ov.chunks > 0 && ov.log->find_chunk(*key, ov.chunks) != OverlayLog::kNone) continue;
            keys.insert(*key);
        }
        edit->edges.push_back(std::move(e));
    }
    rows.reset();
    QV_TRY(text, conn.prepare_cached(kChunkTextById));
    for (const auto& key : keys) {
        const std::string_view id = std::string_view(key).substr(1);
        QV_CHECK(key[0] == 't' ? text.bind(1, id) : text.bind(1, sqlite::Blob(id)));
        QV_TRY(found, step(text));
        const auto body = found ? rows::text_view(text, 0) : std::nullopt;
        if (!body) return cannot;  // no row, or a text that is not text
        edit->chunks.push_back(count_chunk(key, *body));
        text.reset();
    }
    return std::shared_ptr<const KeywordEdit>(edit);
}

std::optional<KeywordMark> read_keyword_mark(const CausalStore& store, sqlite::Connection& conn) {
    if (store.in_memory()) return std::nullopt;
    auto mark = read_db_mark(store, conn);
    if (!mark.ok()) return std::nullopt;
    return *mark;
}

namespace {

// The entries a follow wrote into the log of `after`: those past `before`,
// or every one of a log it copied.
uint64_t entries_written(const KeywordOverlay* before, const KeywordOverlay& after) {
    if (!before || before->log != after.log) return after.size();
    return after.size() - before->size();
}

}  // namespace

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

std::optional<KeywordVersion> EdgeKeywordCache::catch_up(sqlite::Connection& conn, const KeywordPin& pinned) {
    const KeywordVersion& held = pinned.held;
    const auto start = std::chrono::steady_clock::now();
    auto edit = held.index->changes_on(conn, held.overlay.get());
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    log::debug(kLogTarget, "keyword index caught up",
               {{"ms", ms}, {"laid", edit.ok() && *edit}, {"edges", edit.ok() && *edit ? (*edit)->edges.size() : 0}});
    if (!edit.ok()) return std::nullopt;
    MutexLock lock(mu_);
    auto overlay = *edit ? held.index->apply(held.overlay.get(), **edit) : nullptr;
    if (!overlay) {
        uncaught_ = pinned.mark;
        return std::nullopt;
    }
    ++counts_.catch_ups;
    counts_.work += entries_written(held.overlay.get(), *overlay);
    KeywordVersion caught{held.index, std::move(overlay), *pinned.mark};
    // Held from here on when nothing was followed since the search pinned
    // its snapshot; a read or fold running carries it as a commit followed.
    if (held_.index == held.index && held_.overlay == held.overlay && held_.mark == held.mark) {
        if (reading_ && !journal_full_) {
            if (journal_.size() < kJournalEntries) {
                journal_.push_back({held.mark, caught.mark, *edit});
            } else {
                journal_.clear();
                journal_full_ = true;
            }
        }
        held_ = caught;
        fold_if_due_locked();
    }
    return caught;
}

std::optional<std::vector<bm25::ScoredDoc>> EdgeKeywordCache::score(const CausalStore& store, sqlite::Connection& conn,
                                                                    const KeywordPin& pinned,
                                                                    const std::optional<std::string>& task_tag,
                                                                    const std::vector<std::string>& tokens,
                                                                    const std::vector<std::string>* candidates,
                                                                    size_t limit, bool may_read) {
    if (!pinned.mark) return std::nullopt;
    const WitnessMark& mark = *pinned.mark;
    if (pinned.held.index && pinned.held.mark == mark) {
        return pinned.held.index->score(pinned.held.overlay.get(), task_tag, tokens, candidates, limit);
    }
    // Commits it was not told of (another process's, another connection's)
    // are laid over the index held by what they added and retired, read in
    // the search's own snapshot; searches of the same snapshot meanwhile
    // wait for that one rather than read the same again.
    if (pinned.held.index) {
        KeywordVersion ready;
        bool mine = false;
        bool refused = false;  // a search of this state found its commits could not be laid
        {
            MutexLock lock(mu_);
            while (catching_up_ && catching_mark_ == mark) caught_up_.wait(mu_);
            if (held_.index && held_.mark == mark) {
                ready = held_;
            } else if (uncaught_ == mark) {
                refused = true;
            } else {
                ++counts_.catch_up_reads;
                if (!catching_up_) {
                    mine = catching_up_ = true;
                    catching_mark_ = mark;
                }
            }
        }
        if (ready.index) return ready.index->score(ready.overlay.get(), task_tag, tokens, candidates, limit);
        if (!refused) {
            auto caught = catch_up(conn, pinned);
            if (mine) {
                MutexLock lock(mu_);
                catching_up_ = false;
                caught_up_.notify_all();
            }
            if (caught) return caught->index->score(caught->overlay.get(), task_tag, tokens, candidates, limit);
        }
    }
    uint32_t quiet = 0;
    {
        MutexLock lock(mu_);
        if (last_miss_ == mark) {
            ++quiet_;
        } else {
            last_miss_ = mark;
            quiet_ = 0;
        }
        if (!reading_ && unreadable_ != mark) quiet = quiet_;
    }
    // A read passes over every chunk text as scoring every live edge in SQL
    // does, at about the same cost: one is due once a search that would
    // score so found the store unchanged. One scored over its candidates
    // costs a small part of a read: the store must then stay unchanged for
    // one search per kEdgesPerQuietSearch edges. The read runs beside.
    if (quiet > 0 && may_read) {
        bool due = candidates == nullptr;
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
                ++counts_.reads;
            }
        }
        if (read) read_beside(store);
    }
    return std::nullopt;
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
        ++counts_.reads;
    }
    read_beside(store);
}

void EdgeKeywordCache::follow(const WitnessMark& before, const WitnessMark& after, const GraphChange& change) {
    follow_edit(before, after, change.edges.empty() ? nullptr : edit_of(change));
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
        // One it cannot lay leaves the index behind: the next search lays
        // the commit over it from the file.
        auto overlay = held_.index->apply(held_.overlay.get(), *edit);
        if (!overlay) return;
        counts_.work += entries_written(held_.overlay.get(), *overlay);
        held_.overlay = std::move(overlay);
    }
    held_.mark = after;
    if (edit) fold_if_due_locked();
}

void EdgeKeywordCache::fold_if_due_locked() {
    if (reading_ || !held_.index->fold_due(held_.overlay.get())) return;
    reading_ = true;
    journal_.clear();
    journal_full_ = false;
    ++counts_.folds;
    // The fold reads only the entries of the version it starts from, which
    // later follows append past.
    const KeywordVersion from = held_;
    const bool started = work_beside([self = shared_from_this(), from] {
        const auto start = std::chrono::steady_clock::now();
        auto index = from.index->fold(*from.overlay);
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        log::debug(kLogTarget, "keyword index folded", {{"ms", ms}, {"entries", from.overlay->size()}});
        steps::reached(kStepKeywordIndexFolded);
        MutexLock lock(self->mu_);
        if (index) self->counts_.work += index->size();
        self->install_locked(std::move(index), from.mark, 0);
    });
    if (!started) reading_ = false;
}

void EdgeKeywordCache::install_locked(std::shared_ptr<const EdgeKeywordIndex> index, const WitnessMark& mark,
                                      size_t pinned_at) {
    reading_ = false;
    auto journal = std::move(journal_);
    const bool complete = !journal_full_;
    journal_.clear();
    journal_full_ = false;
    // Carried through the commits followed since its snapshot, as far as
    // they chain on and can be laid: held there, the next search lays the
    // rest over it from the file.
    if (!index) return;
    KeywordVersion v{index, nullptr, mark};
    for (size_t i = pinned_at; complete && i < journal.size(); ++i) {
        const Followed& f = journal[i];
        if (!(f.before == v.mark)) break;
        if (f.edit) {
            auto overlay = index->apply(v.overlay.get(), *f.edit);
            if (!overlay) break;
            counts_.work += entries_written(v.overlay.get(), *overlay);
            v.overlay = std::move(overlay);
        }
        v.mark = f.after;
    }
    held_ = std::move(v);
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
        steps::reached(kStepKeywordIndexRead);
        MutexLock lock(cache.mu_);
        // A state that cannot be read is not read again.
        if (!index && read) cache.unreadable_ = mark;
        cache.install_locked(std::move(index), mark.value_or(WitnessMark{}), pinned_at);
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

EdgeKeywordCache::Counts EdgeKeywordCache::counts() {
    MutexLock lock(mu_);
    return counts_;
}

}  // namespace qv::store

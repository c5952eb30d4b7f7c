#include "corelib/store/edge_keyword_index.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <span>
#include <unordered_map>

#include "corelib/store/chunk_text_filer.h"
#include "corelib/store/chunk_texts.h"
#include "corelib/store/edges.h"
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

}  // namespace

class EdgeKeywordIndex {
public:
    // Reads the index on `conn`, in its transaction, for `mark`: that of the
    // search that asked for it, read before this transaction's snapshot
    // began. While that connection's mark is unchanged nothing but its own
    // bookkeeping was committed since, so the index is of its state. Null
    // when a live edge's chunk text is not text or a table of numbers is
    // full (the search then scores in SQL, which reports the former).
    static std::shared_ptr<const EdgeKeywordIndex> read(sqlite::Connection& conn, const KeywordMark& mark);

    const KeywordMark& mark() const { return mark_; }
    std::vector<bm25::ScoredDoc> score(const std::optional<std::string>& task_tag,
                                       const std::vector<std::string>& tokens,
                                       const std::vector<std::string>* candidates, size_t limit) const;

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

    KeywordMark mark_;
    IdIndex chunks_;  // typed ids (rows::append_typed_key) at live edges
    std::vector<uint32_t> length_;
    std::vector<Edge> edges_;           // live edges whose ends are stored, in id order
    std::vector<uint32_t> edge_first_;  // chunk c's edges: by_chunk_[edge_first_[c] .. edge_first_[c + 1])
    std::vector<uint32_t> by_chunk_;
    IdIndex tags_;
    std::vector<Totals> tag_totals_;
    Totals all_;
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

std::shared_ptr<const EdgeKeywordIndex> EdgeKeywordIndex::read(sqlite::Connection& conn, const KeywordMark& mark) {
    note_whole_store_read();
    auto index = std::make_shared<EdgeKeywordIndex>();
    index->mark_ = mark;
    bool ok = true;
    if (!index->read_edges(conn, ok).ok() || !ok) return nullptr;
    const size_t chunks = index->chunks_.size();
    index->length_.assign(chunks, 0);
    std::vector<uint8_t> state(chunks, kMissing);
    if (!index->read_texts(conn, state, ok).ok() || !ok) return nullptr;

    // An edge with an end not stored is no document, as the join has it;
    // one whose end's text is not text makes the scoring in SQL report it.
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

std::vector<bm25::ScoredDoc> EdgeKeywordIndex::score(const std::optional<std::string>& task_tag,
                                                     const std::vector<std::string>& tokens,
                                                     const std::vector<std::string>* candidates, size_t limit) const {
    uint32_t tag = kNone;
    if (task_tag) {
        tag = tags_.value_or_none(*task_tag);
        if (tag == kNone) return {};  // no live edge has it
    }
    const std::vector<std::string_view> distinct = patterns::tokenizer::sorted_distinct(tokens);
    const size_t width = distinct.size();

    // The query-token counts of each chunk holding a query token: row r's
    // are counts[row_first[r] .. row_first[r + 1]), ascending by index.
    std::unordered_map<uint32_t, uint32_t> row_of;
    std::vector<std::pair<uint32_t, bm25::TermCount>> found;  // (row, count), by index
    for (size_t k = 0; k < width; ++k) {
        const uint32_t t = tokens_.value_or_none(distinct[k]);
        if (t == kNone) continue;
        for (uint32_t h = token_first_[t]; h < token_first_[t + 1]; ++h) {
            const auto [it, added] = row_of.try_emplace(hits_[h].chunk, static_cast<uint32_t>(row_of.size()));
            found.push_back({it->second, bm25::TermCount{static_cast<uint32_t>(k), hits_[h].tf}});
        }
    }
    std::vector<uint32_t> row_first(row_of.size() + 1, 0);
    for (const auto& [row, count] : found) ++row_first[row + 1];
    for (size_t r = 0; r < row_of.size(); ++r) row_first[r + 1] += row_first[r];
    std::vector<bm25::TermCount> counts(found.size());
    {
        std::vector<uint32_t> fill(row_first.begin(), row_first.end() - 1);
        for (const auto& [row, count] : found) counts[fill[row]++] = count;
        found = {};
    }
    auto counts_of = [&](uint32_t chunk) {
        const auto it = row_of.find(chunk);
        if (it == row_of.end()) return std::span<const bm25::TermCount>();
        return std::span<const bm25::TermCount>(counts).subspan(row_first[it->second],
                                                                row_first[it->second + 1] - row_first[it->second]);
    };

    // The documents that can score: the edges at the candidates, or at the
    // chunks holding a query token when every live edge is the corpus.
    std::vector<uint32_t> docs;
    docs.reserve(candidates ? candidates->size() : row_of.size());
    auto add_edges_of = [&](uint32_t c) {
        docs.insert(docs.end(), by_chunk_.begin() + edge_first_[c], by_chunk_.begin() + edge_first_[c + 1]);
    };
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
            if (c != kNone) add_edges_of(c);
        });
    } else {
        for (const auto& [c, row] : row_of) add_edges_of(c);
    }
    std::sort(docs.begin(), docs.end());
    docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
    if (task_tag) std::erase_if(docs, [&](uint32_t d) { return edges_[d].tag != tag; });

    Totals totals;
    if (candidates) {
        totals.edges = docs.size();
        for (uint32_t d : docs) totals.length += uint64_t{length_[edges_[d].from]} + length_[edges_[d].to];
    } else {
        totals = task_tag ? tag_totals_[tag] : all_;
    }
    if (totals.edges == 0 || docs.empty()) return {};

    std::vector<uint64_t> doc_freqs(width, 0);
    std::vector<bm25::TermCount> tf;  // one document's counts
    auto document = [&](const Edge& e) {
        tf.clear();
        bm25::merge_counts(counts_of(e.from), counts_of(e.to), tf);
        return uint64_t{length_[e.from]} + length_[e.to];
    };
    for (uint32_t d : docs) {
        document(edges_[d]);
        for (const auto& c : tf) ++doc_freqs[c.index];
    }
    bm25::StreamRanker ranker(tokens, distinct, doc_freqs, totals.edges, totals.length, limit);
    for (uint32_t d : docs) {
        const uint64_t length = document(edges_[d]);
        ranker.add(edges_[d].id, length, tf);
    }
    return ranker.take();
}

std::optional<KeywordMark> read_keyword_mark(const CausalStore& store, sqlite::Connection& conn) {
    if (store.in_memory()) return std::nullopt;
    auto mark = read_db_mark(store, conn);
    if (!mark.ok()) return std::nullopt;
    return *mark;
}

std::optional<std::vector<bm25::ScoredDoc>> EdgeKeywordCache::score(const CausalStore& store, sqlite::Connection& conn,
                                                                    const KeywordMark& mark,
                                                                    const std::optional<std::string>& task_tag,
                                                                    const std::vector<std::string>& tokens,
                                                                    const std::vector<std::string>* candidates,
                                                                    size_t limit, bool may_read) {
    std::shared_ptr<const EdgeKeywordIndex> index;
    uint32_t quiet = 0;
    {
        MutexLock lock(mu_);
        if (index_ && index_->mark() == mark) {
            index = index_;
        } else {
            index_.reset();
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
            }
        }
        if (read) read_beside(store, mark);
    }
    if (!index) return std::nullopt;
    return index->score(task_tag, tokens, candidates, limit);
}

void EdgeKeywordCache::read_beside(const CausalStore& store, const KeywordMark& launched) {
    const bool started = refresh_beside(store, [store, launched](sqlite::Connection* conn) {
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<const EdgeKeywordIndex> index;
        bool read = false;
        if (conn) {
            // One read transaction: every row is of one snapshot.
            if (auto tx = sqlite::Transaction::begin(*conn); tx.ok()) {
                index = EdgeKeywordIndex::read(*conn, launched);
                read = true;
            }
        }
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        log::debug(kLogTarget, "keyword index read", {{"ms", ms}, {"read", index != nullptr}});
        EdgeKeywordCache& cache = store.edge_keywords();
        MutexLock lock(cache.mu_);
        cache.reading_ = false;
        // A state that cannot be read is not read again.
        if (index) {
            cache.index_ = std::move(index);
        } else if (read) {
            cache.unreadable_ = launched;
        }
    });
    if (!started) {
        MutexLock lock(mu_);
        reading_ = false;
    }
}

bool EdgeKeywordCache::holds_index() {
    MutexLock lock(mu_);
    return index_ != nullptr;
}

}  // namespace qv::store

/*
 * Builds the in-memory keyword index from SQLite: the live edges, and the texts of the chunks at
 * their ends. Edges come first, in rowid ranges that may each be read in a transaction of their
 * own, with every range checked against one content id. Their ends are then numbered as chunks,
 * and worker threads tokenize the chunk rows into shards, each with its own token numbers. Once
 * the workers have finished, the shards are merged into one token table and the edges are linked
 * to their chunks. That order matters: the merge needs finished shards, and linking needs the
 * final edge list and the chunk lengths.
 */
#include <algorithm>
#include <atomic>
#include <deque>

#include "corelib/sqlite/table_leaves.h"
#include "corelib/store/chunk_text_filer.h"
#include "corelib/store/edge_keyword_index.h"
#include "corelib/store/keyword_index.h"
#include "corelib/store/refresh_beside.h"
#include "corelib/store/row_util.h"
#include "corelib/store/store.h"

namespace qv::store {

using namespace keyword_index;

namespace {

// What the read learned of a chunk that some edge names. kMissing means no row was met, and drops
// the edges that name it; kNotText fails the whole read if an edge still left after that names it.
enum ChunkState : uint8_t { kMissing, kText, kNotText };

}  // namespace

Result<bool> keyword_index::step(sqlite::Statement& stmt) {
    auto row = stmt.step();
    if (!row.ok()) return rows::query_failed(row.error());
    return *row;
}

// Runs on a worker thread, for a chunk that worker has claimed. It writes only that chunk's slots
// and the worker's own shard, so it takes no lock. Token numbers in the shard are local until
// number_tokens() maps them.
void EdgeKeywordIndex::add_text(uint32_t chunk, std::optional<std::string_view> text, std::vector<uint8_t>& state,
                                Shard& shard) {
    if (state[chunk] != kMissing) return;
    if (!text) {
        state[chunk] = kNotText;
        return;
    }
    state[chunk] = kText;
    chunk_hash_[chunk] = text_hash(*text);
    // A full shard is only noted here; number_tokens() later refuses the whole read because of it.
    if (!shard.reader.read(*text)) shard.full = true;
    const auto& ids = shard.reader.ids();
    // Length counts repeated tokens too, so ids 3, 3, 7 give a length of 3.
    length_[chunk] = static_cast<uint32_t>(ids.size());
    // Each run of equal ids becomes one posting: ids 3, 3, 7 give token 3 with tf 2 and token 7
    // with tf 1. The counting relies on equal ids standing next to each other.
    for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        while (j < ids.size() && ids[j] == ids[i]) ++j;
        shard.by_token.push_back({ids[i], Hit{chunk, static_cast<uint32_t>(j - i)}});
        i = j;
    }
}

// Needs chunk_rowid_ and stored_ filled in first. A chunk with a known rowid is listed by it
// whether or not it is stored; one without is listed only if it is stored. Both lists are rebuilt
// from nothing, so fold() can use this too.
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

namespace {

// The unary plus keeps SQLite from using an index on valid_to, leaving the id range to drive the
// scan. Ascending ids within ascending ranges leave edges_ sorted by id, which the binary search
// in apply() depends on.
constexpr std::string_view kLiveEdgesIn =
    "SELECT id, from_id, to_id, task_tag FROM causal_edges WHERE id BETWEEN ?1 AND ?2 AND +valid_to IS NULL"
    " ORDER BY id";
constexpr std::string_view kChunksIn = "SELECT id, text, rowid FROM chunks WHERE rowid BETWEEN ?1 AND ?2";

// Relaxed order is enough, as no other data is published through this number.
std::atomic<size_t> g_part_leaves{kPartLeaves};

// The parts of one read (EdgeKeywordIndex::read): which transaction each
// part's rows are read in, and the leaves they were read from.
class Parts {
public:
    // `begin` is kept by reference and must outlive this object. A `most` of 0 means parts without
    // a bound.
    Parts(sqlite::Connection& conn, const PartBegin& begin, size_t most) : conn_(conn), begin_(begin), most_(most) {}

    // What a part reads: the rows of [lo, hi] of its table.
    struct Range {
        int64_t lo = INT64_MIN;
        int64_t hi = INT64_MAX;
    };
    enum class Stop { None, Cannot, Unparted };

    // Opens the part of `table` from rowid `from` (the transaction first:
    // a new one per part, or one for the whole read when no part has a
    // bound) and reads its leaves, keeping in `kept` those wholly in it.
    // nullopt with stop() set when the read cannot go on: Cannot (another
    // content, a failed read), Unparted (parts whose leaves cannot be read:
    // read in one transaction instead).
    Result<std::optional<Range>> open(std::string_view table, int64_t from, sqlite::TableLeaves& kept) {
        using Out = std::optional<Range>;
        // With a bound, each part gets its own transaction; without one, begin_ runs for the first
        // part only, and the chunk table is then read in the same transaction as the edges.
        if (begin_ && (most_ != 0 || parts_ == 0)) {
            QV_TRY(state, begin_());
            state_ = state;
            ++parts_;
        } else if (parts_ == 0) {
            state_ = sqlite::snapshot_state(conn_);
            ++parts_;
        }
        auto content = read_content_id(conn_);
        if (!content.ok()) return content.error();
        // Parts in different transactions may see different content. One instance serves both
        // tables, so this also keeps the chunk rows from being joined to edges of another content.
        if (content_ && content->schema_version != *content_) return stop(Stop::Cannot);
        content_ = content->schema_version;
        std::optional<sqlite::LeavesRead> read;
        // Leaves can be read only from a known state, and are not tried again once an unbounded
        // part has gone without them.
        if (state_ && leaves_known_) {
            QV_TRY(page_size, conn_.query_int64_cached(kPageSize));
            sqlite::StatePages pages(conn_, *state_, page_size);
            sqlite::LeafReader reader(pages);
            QV_TRY(root, sqlite::table_root(conn_, table));
            if (reader.valid() && root) {
                QV_TRY(leaves, reader.read(*root, from, most_, nullptr));
                read = std::move(leaves);
            }
        }
        // Without leaves there is no place to end a bounded part, so the read stops as Unparted.
        // An unbounded part needs no end and takes all the remaining rows, but the leaves are then
        // reported as unknown.
        if (!read || read->leaves.empty()) {
            if (most_ != 0) return stop(Stop::Unparted);
            leaves_known_ = false;
            return Out(Range{from, INT64_MAX});
        }
        for (const sqlite::TableLeaf& leaf : read->leaves) {
            // A leaf that begins before `from` was not read whole in this part. With `from` at
            // 101, a leaf spanning 90 to 120 is not kept, though its rows from 101 on are still
            // read.
            if (leaf.lo >= from) kept.push_back(leaf);
        }
        return Out(Range{from, read->leaves.back().hi});
    }

    Stop stopped() const { return stop_; }
    bool leaves_known() const { return leaves_known_; }
    size_t parts() const { return parts_; }
    std::optional<int64_t> content() const { return content_; }
    const std::optional<sqlite::StateId>& state() const { return state_; }

private:
    std::optional<Range> stop(Stop why) {
        stop_ = why;
        return std::nullopt;
    }

    sqlite::Connection& conn_;
    const PartBegin& begin_;
    const size_t most_;
    std::optional<sqlite::StateId> state_;
    std::optional<int64_t> content_;
    bool leaves_known_ = true;
    size_t parts_ = 0;
    Stop stop_ = Stop::None;
};

}  // namespace

// Zero restores the default part size.
void set_keyword_read_part_leaves_for_tests(size_t leaves) {
    g_part_leaves.store(leaves == 0 ? kPartLeaves : leaves, std::memory_order_relaxed);
}

std::shared_ptr<const EdgeKeywordIndex> EdgeKeywordIndex::read(sqlite::Connection& conn, const PartBegin& begin,
                                                               std::shared_ptr<const KeywordLeaves>* leaves,
                                                               size_t* parts) {
    note_whole_store_read();
    // Without a way to begin transactions, everything is read unbounded in the connection's
    // current one.
    const size_t most = begin ? g_part_leaves.load(std::memory_order_relaxed) : 0;
    bool unparted = false;
    auto index = read_in(conn, begin, most, leaves, parts, unparted);
    // Only a read stopped as Unparted is tried again. An unbounded read never stops that way, so
    // one retry is enough; a change of content or a failed query returns null at once.
    if (!index && unparted) index = read_in(conn, begin, 0, leaves, parts, unparted);
    return index;
}

std::shared_ptr<const EdgeKeywordIndex> EdgeKeywordIndex::read_in(sqlite::Connection& conn, const PartBegin& begin,
                                                                  size_t most,
                                                                  std::shared_ptr<const KeywordLeaves>* leaves,
                                                                  size_t* parts_read, bool& unparted) {
    // Cleared first, so a read that fails leaves the caller with no leaves from an earlier one.
    if (leaves) leaves->reset();
    auto index = std::make_shared<EdgeKeywordIndex>();
    auto kept = std::make_shared<KeywordLeaves>();
    Parts parts(conn, begin, most);
    // Every exit goes through here, so the part count and `unparted` are set on failure as well.
    auto done = [&](bool read) -> std::shared_ptr<const EdgeKeywordIndex> {
        if (parts_read) *parts_read = parts.parts();
        unparted = parts.stopped() == Parts::Stop::Unparted;
        if (!read) return nullptr;
        // Read in one transaction, they are the leaves of its state.
        if (most == 0) kept->laid_at = parts.state();
        if (leaves && parts.leaves_known()) *leaves = std::move(kept);
        return index;
    };

    // The live edges, part by part, in id order; their ends are numbered after.
    bool ok = true;
    IdList ends;  // two per edge: from, to
    for (int64_t from = INT64_MIN;;) {
        auto range = parts.open(kEdgeTable, from, kept->edges);
        if (!range.ok() || !*range) return done(false);
        if (!index->read_edges((*range)->lo, (*range)->hi, conn, ends).ok()) return done(false);
        // Tested before adding one, which would overflow at INT64_MAX.
        if ((*range)->hi == INT64_MAX) break;
        from = (*range)->hi + 1;
    }
    index->content_ = parts.content();
    std::vector<size_t> hashes;
    index->chunks_.reserve(ends.size());
    // Entry 2k is the `from` of edge k and 2k + 1 its `to`, so entry 5 is the `to` of edge 2. This
    // holds because read_edges() adds two ends for each edge it keeps and none for one it leaves
    // out.
    index->chunks_.for_each_hashed(ends, hashes, [&](size_t i, size_t hash) {
        const uint32_t c = index->chunks_.intern(ends[i], hash);
        ok = ok && c != kNone;
        (i % 2 == 0 ? index->edges_[i / 2].from : index->edges_[i / 2].to) = c;
    });
    if (!ok) return done(false);

    // The chunk rows, part by part, their texts tokenized on threads beside
    // the reading. A chunk's row is met once, but for one moved between two
    // parts: the first thread to claim the chunk writes its state.
    const size_t chunks = index->chunks_.size();
    index->length_.assign(chunks, 0);
    index->chunk_hash_.assign(chunks, 0);
    index->chunk_rowid_.assign(chunks, kUnknownRowid);
    std::vector<uint8_t> state(chunks, kMissing);
    std::vector<std::atomic<bool>> claimed(chunks);
    std::deque<Shard> shards(kReadingWorkers);  // never moved: each reader keeps a reference
    {
        // Declared after the shards, states and claims its callback writes to, so an early return
        // destroys the filer before them.
        ChunkTextFiler filer(index->chunks_, kReadingWorkers,
                             [&](uint32_t c, std::optional<std::string_view> text, size_t worker, int64_t rowid) {
                                 // Relaxed order is enough to choose one winner; the states are
                                 // read only after finish() has returned.
                                 if (claimed[c].exchange(true, std::memory_order_relaxed)) return;
                                 index->chunk_rowid_[c] = rowid;
                                 index->add_text(c, text, state, shards[worker]);
                             });
        for (int64_t from = INT64_MIN;;) {
            auto range = parts.open(kChunkTable, from, kept->chunks);
            if (!range.ok() || !*range) return done(false);
            auto stmt = conn.prepare_cached(kChunksIn);
            if (!stmt.ok() || !stmt->bind(1, (*range)->lo).ok() || !stmt->bind(2, (*range)->hi).ok()) {
                return done(false);
            }
            while (true) {
                auto more = step(*stmt);
                if (!more.ok()) return done(false);
                if (!*more) break;
                filer.add(*stmt, stmt->column_int64(2));
            }
            stmt->reset();
            if ((*range)->hi == INT64_MAX) break;
            from = (*range)->hi + 1;
        }
        if (!filer.finish()) return done(false);
    }
    if (!index->number_tokens(shards) || !ok) return done(false);

    // An edge with an end not stored is no document, as the join has it;
    // one whose end's text is not text makes the scoring in SQL report it.
    index->stored_.resize(chunks);
    for (size_t c = 0; c < chunks; ++c) index->stored_[c] = state[c] == kText;
    auto& edges = index->edges_;
    const size_t read = edges.size();
    // Must come before link_edges(), which records positions in edges_ that an erase would shift.
    std::erase_if(edges, [&](const Edge& e) { return state[e.from] == kMissing || state[e.to] == kMissing; });
    if (edges.size() != read) index->complete_ = false;
    for (const Edge& e : edges) {
        if (state[e.from] != kText || state[e.to] != kText) return done(false);
    }
    index->order_rowids();
    index->link_edges();
    return done(true);
}

// Appends edges with their ends still kNone; read_in() fills them in from `ends`. max_id_ also
// counts edges left out for a NULL end, so it can exceed the last id in edges_.
Status EdgeKeywordIndex::read_edges(int64_t lo, int64_t hi, sqlite::Connection& conn, IdList& ends) {
    QV_TRY(stmt, conn.prepare_cached(kLiveEdgesIn));
    QV_CHECK(stmt.bind(1, lo));
    QV_CHECK(stmt.bind(2, hi));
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
            // Takes back the bytes of the `from` key already appended, or they would run into the
            // next edge's first key.
            ends.bytes.resize(mark);
            complete_ = false;
            continue;
        }
        // Each entry is where a key stops in the shared bytes: with the mark at 10, a 4-byte
        // `from` and a 6-byte `to` add 14 and 20.
        ends.ends.push_back(from_end);
        ends.ends.push_back(ends.bytes.size());
        uint32_t tag = kNone;
        if (auto text = rows::text_view(stmt, 3)) tag = tags_.intern(*text);
        edges_.push_back({stmt.column_int64(0), kNone, kNone, tag});
    }
    stmt.reset();
    return Status::Ok();
}

// Returns false if a shard is full or the token table can take no more, before any posting is laid
// out.
bool EdgeKeywordIndex::number_tokens(std::deque<Shard>& shards) {
    // Each thread's token numbers renumbered into the index's, then the
    // chunks of each token, by token number.
    bool ok = true;
    std::vector<std::vector<uint32_t>> numbers(shards.size());
    for (size_t w = 0; w < shards.size(); ++w) {
        ok = ok && !shards[w].full;
        numbers[w].resize(shards[w].tokens.size());
        // Two workers may have met one token as their numbers 0 and 4; interning its text gives
        // both the same index number.
        for (size_t t = 0; t < numbers[w].size(); ++t) {
            numbers[w][t] = tokens_.intern(shards[w].tokens.id(t));
            ok = ok && numbers[w][t] != kNone;
        }
    }
    if (!ok) return false;
    token_first_.assign(tokens_.size() + 1, 0);
    size_t hits = 0;
    for (size_t w = 0; w < shards.size(); ++w) {
        for (auto& [token, hit] : shards[w].by_token) {
            token = numbers[w][token];
            ++token_first_[token + 1];
        }
        hits += shards[w].by_token.size();
    }
    // Counts were put one slot up, so the running sum turns them into starts: counts 2, 0, 3
    // become 0, 2, 2, 5, and token 2 owns hits 2 to 4.
    for (size_t t = 0; t < tokens_.size(); ++t) token_first_[t + 1] += token_first_[t];
    hits_.resize(hits);
    // Write cursors, copied so that token_first_ keeps the starts. A token's hits end up in shard
    // order, not chunk order.
    std::vector<uint32_t> fill(token_first_.begin(), token_first_.end() - 1);
    for (auto& shard : shards) {
        for (const auto& [token, hit] : shard.by_token) hits_[fill[token]++] = hit;
        shard.by_token = {};
    }
    return true;
}

// Derives the totals and the edge list of each chunk from edges_ and length_, replacing what was
// there. Needed again whenever either changes.
void EdgeKeywordIndex::link_edges() {
    const size_t chunks = chunks_.size();
    tag_totals_.assign(tags_.size(), Totals{});
    all_ = Totals{};
    std::vector<uint32_t> count(chunks + 1, 0);
    for (const Edge& e : edges_) {
        // Widened before adding, so two 32-bit lengths cannot wrap.
        const uint64_t length = uint64_t{length_[e.from]} + length_[e.to];
        // A tagged edge counts in the overall totals and in its tag's; an untagged one only in the
        // overall.
        for (Totals* t : {&all_, e.tag == kNone ? nullptr : &tag_totals_[e.tag]}) {
            if (!t) continue;
            ++t->edges;
            t->length += length;
        }
        ++count[e.from + 1];
        // An edge from a chunk to itself is listed once under it, though its length above counts
        // the chunk twice.
        if (e.to != e.from) ++count[e.to + 1];
    }
    for (size_t c = 0; c < chunks; ++c) count[c + 1] += count[c];
    // Copied before the loop below moves `count` along as write cursors. Edges 0→1, 1→1 and 2→1
    // give starts 0, 1, 4, 5 and the list 0, 0, 1, 2, 2, with each chunk's edges ascending.
    edge_first_ = count;
    by_chunk_.resize(count.back());
    for (uint32_t i = 0; i < edges_.size(); ++i) {
        by_chunk_[count[edges_[i].from]++] = i;
        if (edges_[i].to != edges_[i].from) by_chunk_[count[edges_[i].to]++] = i;
    }
}

}  // namespace qv::store

#include "corelib/store/live_edge_scoring.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <span>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "corelib/store/chunk_text_filer.h"
#include "corelib/store/chunk_texts.h"
#include "corelib/store/row_util.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/id_index.h"

namespace qv::store {
namespace {

constexpr std::string_view kLiveEdgeEnds = "SELECT id, from_id, to_id FROM causal_edges WHERE valid_to IS NULL";
constexpr std::string_view kOfTag = " AND task_tag = ?";
constexpr std::string_view kIdAfter = " AND id > ?";
constexpr std::string_view kIdUpTo = " AND id <= ?";
constexpr std::string_view kByEdgeId = " ORDER BY id";
constexpr std::string_view kEdgeIdBound = "SELECT COALESCE(MAX(id), 0) FROM causal_edges";
// One part of the chunk table by rowid, for the reading threads.
constexpr std::string_view kChunkTextsAfter = "SELECT id, text FROM chunks WHERE rowid > ?1";
constexpr std::string_view kChunkTextsUpTo = "SELECT id, text FROM chunks WHERE rowid <= ?1";
constexpr std::string_view kChunkTextsBetween = "SELECT id, text FROM chunks WHERE rowid > ?1 AND rowid <= ?2";
constexpr std::string_view kCacheSize = "PRAGMA cache_size";
constexpr std::string_view kPartCacheSize = "PRAGMA cache_size=16";
// The distinct chunk ids at the live edges are numbered 0, 1, ... as first
// met (IdIndex::intern); kNoSlot: none.
constexpr uint32_t kNoSlot = IdIndex::kNone;

// What the scoring keeps of one chunk: its length in tokens and its counts
// of the query's tokens (hits[first, first + count) of the list of the
// worker that counted it).
struct ChunkStats {
    enum State : uint8_t { kMissing, kCounted, kNotText };
    uint32_t length = 0;
    uint32_t first = 0;
    uint32_t count = 0;
    State state = kMissing;
    uint8_t worker = 0;
};
struct EdgeEnds {
    int64_t id;
    uint32_t from;
    uint32_t to;
};

// Counts kept by slot. Workers 0 .. workers-1 may count and file at once,
// each for slots no other one files (a chunk id is one row).
class ChunkCounts {
public:
    ChunkCounts(const std::vector<std::string_view>& distinct, size_t slots, size_t workers) : stats_(slots) {
        for (size_t w = 0; w < workers; ++w) workers_.emplace_back(distinct);
    }

    // Sizes the table for `slots` chunks, before any is filed.
    void resize(size_t slots) { stats_.resize(slots); }

    // The counts of a chunk's text (nullopt: a value of another type) on
    // `worker`'s counter, not yet filed under a slot.
    ChunkStats count(std::optional<std::string_view> text, size_t worker) {
        ChunkStats s;
        if (!text) {
            s.state = ChunkStats::kNotText;
            return s;
        }
        Worker& w = workers_[worker];
        w.counter.count(*text);
        s.state = ChunkStats::kCounted;
        s.worker = static_cast<uint8_t>(worker);
        s.length = static_cast<uint32_t>(w.counter.length());
        s.first = static_cast<uint32_t>(w.hits.size());
        w.counter.take_counts(w.hits);
        s.count = static_cast<uint32_t>(w.hits.size()) - s.first;
        return s;
    }
    bool filed(uint32_t slot) const { return stats_[slot].state != ChunkStats::kMissing; }
    void file(uint32_t slot, const ChunkStats& s) {
        if (!filed(slot)) stats_[slot] = s;
    }
    // Counts and files `slot` from its chunk's text, once.
    void add(uint32_t slot, std::optional<std::string_view> text, size_t worker) {
        if (!filed(slot)) stats_[slot] = count(text, worker);
    }

    const ChunkStats& stats(uint32_t slot) const { return stats_[slot]; }
    // The slot's counts, ascending by distinct index.
    std::span<const bm25::TermCount> counts(uint32_t slot) const {
        const ChunkStats& s = stats_[slot];
        return std::span<const bm25::TermCount>(workers_[s.worker].hits).subspan(s.first, s.count);
    }

private:
    struct Worker {
        explicit Worker(const std::vector<std::string_view>& distinct) : counter(distinct) {}
        bm25::QueryTokenCounter counter;
        std::vector<bm25::TermCount> hits;
    };
    std::vector<ChunkStats> stats_;
    std::deque<Worker> workers_;  // never moved: each counter keeps a reference
};

// Threads that count beside the one reading: tokenizing takes about twice
// as long as reading the rows, so two keep up with the reader.
constexpr size_t kCountingWorkers = 2;
// Connections that read the chunk table in parts, each counting its own
// rows, while the caller's connection reads the live edges.
constexpr size_t kReadingThreads = 3;
// Parts the live edges are read in, the first on the caller's connection.
constexpr size_t kEdgeParts = 2;
// Rows and bytes of a chunk id a part's lists are sized for ahead.
constexpr int64_t kReservedRows = 1 << 18;
constexpr size_t kReservedIdBytes = 20;

Result<bool> step(sqlite::Statement& stmt) {
    auto row = stmt.step();
    if (!row.ok()) return rows::query_failed(row.error());
    return *row;
}

// The live edges of the tag with an id in (after, up_to] (no bound where
// absent) in id order: their ids, and their ends' typed ids, two per edge;
// about `expected` of them.
// An end that names nothing (NULL) leaves the edge out, as the join does.
Status read_edge_ends(sqlite::Connection& conn, const std::optional<std::string>& task_tag,
                      std::optional<int64_t> after, std::optional<int64_t> up_to, int64_t expected,
                      std::vector<int64_t>& ids, IdList& ends) {
    std::string sql(kLiveEdgeEnds);
    if (task_tag) sql += kOfTag;
    if (after) sql += kIdAfter;
    if (up_to) sql += kIdUpTo;
    sql += kByEdgeId;
    auto stmt = conn.prepare_cached(sql);
    if (!stmt.ok()) return rows::query_failed(stmt.error());
    int index = 1;
    if (task_tag) QV_CHECK(stmt->bind(index++, *task_tag));
    for (const auto& bound : {after, up_to}) {
        if (bound) QV_CHECK(stmt->bind(index++, *bound));
    }
    // Room for the edges expected, at most kReservedRows: the lists then
    // grow without copies.
    const size_t room = static_cast<size_t>(std::clamp<int64_t>(expected, 0, kReservedRows));
    ids.reserve(room);
    ends.ends.reserve(2 * room);
    ends.bytes.reserve(2 * room * kReservedIdBytes);
    while (true) {
        QV_TRY(more, step(*stmt));
        if (!more) break;
        const size_t mark = ends.bytes.size();
        if (!rows::append_typed_key(*stmt, 1, ends.bytes)) continue;
        const size_t from_end = ends.bytes.size();
        if (!rows::append_typed_key(*stmt, 2, ends.bytes)) {
            ends.bytes.resize(mark);
            continue;
        }
        ends.ends.push_back(from_end);
        ends.ends.push_back(ends.bytes.size());
        ids.push_back(stmt->column_int64(0));
    }
    return Status::Ok();
}

// Appends the edges read by read_edge_ends with their ends numbered as
// slots; false when every slot number is taken. The ends are numbered in a
// loop that asks for each bucket a few ids ahead.
bool number_ends(const std::vector<int64_t>& ids, const IdList& ends, std::vector<EdgeEnds>& edges, IdIndex& slots) {
    const size_t first = edges.size();
    for (int64_t id : ids) edges.push_back({id, 0, 0});
    std::vector<size_t> hashes;
    slots.reserve(slots.size() + ends.size());
    bool full = false;  // every slot number taken
    slots.for_each_hashed(ends, hashes, [&](size_t i, size_t hash) {
        const uint32_t slot = slots.intern(ends[i], hash);
        full = full || slot == kNoSlot;
        EdgeEnds& e = edges[first + i / 2];
        (i % 2 == 0 ? e.from : e.to) = slot;
    });
    return !full;
}

// The live edges of the tag in id order with their ends numbered as slots;
// false when every slot number is taken.
Result<bool> read_live_edge_ends(sqlite::Connection& conn, const std::optional<std::string>& task_tag,
                                 std::vector<EdgeEnds>& edges, IdIndex& slots) {
    std::vector<int64_t> ids;
    IdList ends;
    QV_CHECK(read_edge_ends(conn, task_tag, std::nullopt, std::nullopt, 0, ids, ends));
    return number_ends(ids, ends, edges, slots);
}

// Runs `read(conn)` in a read transaction of a connection of `pool` other
// than the caller's; false when it fails or no connection can be had. Each
// page is read once: a small page cache serves as well, and leaves no pages
// resident beside the graph build.
template <class Read>
bool on_part_connection(ConnectionPool& pool, Read&& read) {
    auto got = pool.get();
    if (!got.ok()) return false;
    sqlite::Connection conn = std::move(got).value();
    auto cache = conn.query_int64(kCacheSize);
    bool ok = cache.ok() && conn.exec(kPartCacheSize).ok();
    if (ok) {
        auto tx = sqlite::Transaction::begin(conn);
        ok = tx.ok() && read(conn);
    }
    if (cache.ok() && !conn.exec(fmt::format("PRAGMA cache_size={}", *cache)).ok()) conn.close();
    pool.put(std::move(conn));
    return ok;
}

// The documents, their summed length and each token's document count, then
// the scores; nullopt when an end's text is not text.
std::optional<std::vector<bm25::ScoredDoc>> rank_edges(std::vector<EdgeEnds>& edges, const ChunkCounts& counts,
                                                       const std::vector<std::string>& tokens,
                                                       const std::vector<std::string_view>& distinct, size_t limit) {
    uint64_t documents = 0, total_length = 0;
    std::vector<uint64_t> doc_freqs(distinct.size(), 0);
    std::vector<bm25::TermCount> tf;  // one document's counts
    std::erase_if(edges, [&](const EdgeEnds& e) {
        return counts.stats(e.from).state == ChunkStats::kMissing || counts.stats(e.to).state == ChunkStats::kMissing;
    });
    for (const EdgeEnds& e : edges) {
        if (counts.stats(e.from).state != ChunkStats::kCounted || counts.stats(e.to).state != ChunkStats::kCounted)
            return std::nullopt;
        ++documents;
        total_length += uint64_t{counts.stats(e.from).length} + counts.stats(e.to).length;
        tf.clear();
        bm25::merge_counts(counts.counts(e.from), counts.counts(e.to), tf);
        for (const auto& c : tf) ++doc_freqs[c.index];
    }
    bm25::StreamRanker ranker(tokens, distinct, doc_freqs, documents, total_length, limit);
    for (const EdgeEnds& e : edges) {
        tf.clear();
        bm25::merge_counts(counts.counts(e.from), counts.counts(e.to), tf);
        ranker.add(e.id, uint64_t{counts.stats(e.from).length} + counts.stats(e.to).length, tf);
    }
    return ranker.take();
}

// One part of the chunk table read and counted on a connection and thread
// of its own. Rows met before the live edges' slots are known are counted
// and kept by id, and filed once they are; later rows are looked up first,
// so that a chunk at no live edge is not counted.
class ChunkPartReader {
public:
    // `expected_rows`: about how many rows an open-ended part holds.
    ChunkPartReader(ConnectionPool& pool, ChunkCounts& counts, size_t worker, int64_t expected_rows)
        : pool_(pool), counts_(counts), worker_(worker), expected_rows_(expected_rows) {}

    // Reads rows with rowid in (after, up_to] (no bound where absent), in a
    // read transaction of its own; `slots` is read once `slots_ready` is set.
    // False when the part could not be read whole.
    bool run(std::optional<int64_t> after, std::optional<int64_t> up_to, const IdIndex& slots,
             const std::atomic<bool>& slots_ready, std::shared_future<bool> slots_done) {
        try {
            if (!read(after, up_to, slots, slots_ready)) return false;
            if (!slots_done.get()) return false;
            std::vector<size_t> hashes;
            slots.for_each_hashed(early_keys_, hashes, [&](size_t i, size_t hash) {
                const uint32_t slot = slots.value_or_none(early_keys_[i], hash);
                if (slot != kNoSlot) counts_.file(slot, early_[i]);
            });
            return true;
        } catch (...) {
            return false;
        }
    }

private:
    bool read(std::optional<int64_t> after, std::optional<int64_t> up_to, const IdIndex& slots,
              const std::atomic<bool>& slots_ready) {
        return on_part_connection(
            pool_, [&](sqlite::Connection& conn) { return read_on(conn, after, up_to, slots, slots_ready); });
    }

    bool read_on(sqlite::Connection& conn, std::optional<int64_t> after, std::optional<int64_t> up_to,
                 const IdIndex& slots, const std::atomic<bool>& slots_ready) {
        const std::string_view sql = after && up_to ? kChunkTextsBetween : after ? kChunkTextsAfter : kChunkTextsUpTo;
        auto stmt = conn.prepare_cached(sql);
        if (!stmt.ok()) return false;
        int index = 1;
        for (const auto& bound : {after, up_to}) {
            if (bound && !stmt->bind(index++, *bound).ok()) return false;
        }
        // Room for the rows the part's rowid span can hold, at most
        // kReservedRows: the lists then grow without copies.
        const int64_t span = after && up_to ? *up_to - *after : expected_rows_;
        const size_t rows = static_cast<size_t>(std::clamp<int64_t>(span, 0, kReservedRows));
        early_.reserve(rows);
        early_keys_.ends.reserve(rows);
        early_keys_.bytes.reserve(rows * kReservedIdBytes);
        std::string key;
        bool known = false;  // the slots are known
        while (true) {
            auto row = stmt->step();
            if (!row.ok()) return false;
            if (!*row) break;
            key.clear();
            if (!rows::append_typed_key(*stmt, 0, key)) continue;
            known = known || slots_ready.load(std::memory_order_acquire);
            if (known) {
                const uint32_t slot = slots.value_or_none(key);
                if (slot != kNoSlot) counts_.add(slot, rows::text_view(*stmt, 1), worker_);
                continue;
            }
            early_keys_.push_back(key);
            early_.push_back(counts_.count(rows::text_view(*stmt, 1), worker_));
        }
        return true;
    }

    ConnectionPool& pool_;
    ChunkCounts& counts_;
    size_t worker_;
    int64_t expected_rows_;
    IdList early_keys_;
    std::vector<ChunkStats> early_;
};

}  // namespace

Result<std::optional<std::vector<bm25::ScoredDoc>>> score_every_live_edge(sqlite::Connection& conn,
                                                                          const std::optional<std::string>& task_tag,
                                                                          const std::vector<std::string>& tokens,
                                                                          size_t limit) {
    using Scored = std::optional<std::vector<bm25::ScoredDoc>>;
    const std::vector<std::string_view> distinct = patterns::tokenizer::sorted_distinct(tokens);

    std::vector<EdgeEnds> edges;
    IdIndex slots;
    QV_TRY(numbered, read_live_edge_ends(conn, task_tag, edges, slots));
    if (!numbered) return Scored();

    // Each chunk at those edges read and counted once.
    ChunkCounts counts(distinct, slots.size(), kCountingWorkers);
    {
        QV_TRY(by_id, chunk_texts_by_id(conn, slots.size()));
        if (by_id) {
            QV_CHECK(visit_texts_by_id(
                conn, slots, [&](uint32_t slot, std::optional<std::string_view> text) { counts.add(slot, text, 0); }));
        } else {
            // One pass over the table, the rows filed and counted on a
            // thread beside the reading.
            auto stmt = conn.prepare_cached(kEveryChunkText);
            if (!stmt.ok()) return rows::query_failed(stmt.error());
            ChunkTextFiler worker(slots, kCountingWorkers,
                                  [&](uint32_t slot, std::optional<std::string_view> text, size_t w, int64_t) {
                                      counts.add(slot, text, w);
                                  });
            while (true) {
                QV_TRY(more, step(*stmt));
                if (!more) break;
                worker.add(*stmt);
            }
            if (!worker.finish()) return Scored();
        }
    }
    return rank_edges(edges, counts, tokens, distinct, limit);
}

Result<std::optional<std::optional<std::vector<bm25::ScoredDoc>>>> score_every_live_edge_on_threads(
    sqlite::Connection& conn, ConnectionPool& pool, const std::optional<std::string>& task_tag,
    const std::vector<std::string>& tokens, size_t limit, int64_t min_rows) {
    using Scored = std::optional<std::vector<bm25::ScoredDoc>>;
    using Threaded = std::optional<Scored>;
    auto bound = conn.query_int64_cached(kChunkRowBound);
    if (!bound.ok()) return rows::query_failed(bound.error());
    if (*bound < min_rows) return Threaded();
    const std::vector<std::string_view> distinct = patterns::tokenizer::sorted_distinct(tokens);

    ChunkCounts counts(distinct, 0, kReadingThreads);
    std::vector<EdgeEnds> edges;
    IdIndex slots;
    std::atomic<bool> slots_ready{false};
    std::promise<bool> slots_promise;
    std::shared_future<bool> slots_done = slots_promise.get_future().share();
    std::deque<ChunkPartReader> readers;
    std::vector<std::future<bool>> parts;
    // Whatever happens here, the threads are told whether the slots came,
    // then joined, before what they read goes.
    struct Join {
        std::promise<bool>& promise;
        std::vector<std::future<bool>>& parts;
        bool told = false;
        bool all_read() {
            if (!told) promise.set_value(false);
            told = true;
            bool ok = true;
            for (auto& p : parts) ok = p.get() && ok;
            parts.clear();
            return ok;
        }
        ~Join() { (void)all_read(); }
    } join{slots_promise, parts};

    // Parts of about equal rowid spans; the first and last are open-ended,
    // so every row of the snapshot falls in one.
    for (size_t w = 0; w < kReadingThreads; ++w) {
        std::optional<int64_t> after, up_to;
        if (w > 0) after = *bound / static_cast<int64_t>(kReadingThreads) * static_cast<int64_t>(w);
        if (w + 1 < kReadingThreads)
            up_to = *bound / static_cast<int64_t>(kReadingThreads) * static_cast<int64_t>(w + 1);
        ChunkPartReader& reader = readers.emplace_back(pool, counts, w, *bound / static_cast<int64_t>(kReadingThreads));
        try {
            parts.push_back(std::async(std::launch::async, [&reader, after, up_to, &slots, &slots_ready, slots_done] {
                return reader.run(after, up_to, slots, slots_ready, slots_done);
            }));
        } catch (const std::system_error&) {
            return Threaded();  // fewer threads than parts: the caller reads alone
        }
    }

    // The edges in parts by id, the first on `conn`, the others on threads
    // of their own, numbered in id order.
    auto edge_bound = conn.query_int64_cached(kEdgeIdBound);
    if (!edge_bound.ok()) return rows::query_failed(edge_bound.error());
    const int64_t span = *edge_bound / static_cast<int64_t>(kEdgeParts);
    struct EdgePart {
        std::vector<int64_t> ids;
        IdList ends;
        std::future<bool> read;
    };
    std::deque<EdgePart> later(kEdgeParts - 1);
    for (size_t p = 0; p < later.size(); ++p) {
        std::optional<int64_t> after = span * static_cast<int64_t>(p + 1), up_to;
        if (p + 2 < kEdgeParts) up_to = span * static_cast<int64_t>(p + 2);
        EdgePart& part = later[p];
        try {
            part.read = std::async(std::launch::async, [&pool, &task_tag, after, up_to, span, &part] {
                try {
                    return on_part_connection(pool, [&](sqlite::Connection& c) {
                        return read_edge_ends(c, task_tag, after, up_to, span, part.ids, part.ends).ok();
                    });
                } catch (...) {
                    return false;
                }
            });
        } catch (const std::system_error&) {
            return Threaded();
        }
    }
    // The slot table sized once for every end, not grown between the parts.
    slots.reserve(static_cast<size_t>(std::clamp<int64_t>(*edge_bound, 0, kReservedRows)) * 2);
    auto numbered = [&]() -> Result<bool> {
        std::vector<int64_t> ids;
        IdList ends;
        const Status first = read_edge_ends(conn, task_tag, std::nullopt, span, span, ids, ends);
        bool ok = first.ok() && number_ends(ids, ends, edges, slots);
        for (auto& part : later) ok = part.read.get() && ok && number_ends(part.ids, part.ends, edges, slots);
        QV_CHECK(first);
        return ok;
    }();
    const bool slots_made = numbered.ok() && *numbered;
    if (slots_made) counts.resize(slots.size());
    slots_ready.store(slots_made, std::memory_order_release);
    slots_promise.set_value(slots_made);
    join.told = true;
    const bool read = join.all_read();
    if (!numbered.ok()) return numbered.error();
    if (!slots_made || !read) return Threaded();
    return Threaded(rank_edges(edges, counts, tokens, distinct, limit));
}

}  // namespace qv::store

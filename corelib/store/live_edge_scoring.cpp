#include "corelib/store/live_edge_scoring.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string_view>
#include <thread>

#include "corelib/store/chunk_texts.h"
#include "corelib/store/row_util.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/id_index.h"
#include "corelib/util/mutex.h"

namespace qv::store {
namespace {

constexpr std::string_view kLiveEdgeEnds =
    "SELECT id, from_id, to_id FROM causal_edges WHERE valid_to IS NULL ORDER BY id";
constexpr std::string_view kLiveEdgeEndsOfTag =
    "SELECT id, from_id, to_id FROM causal_edges WHERE valid_to IS NULL AND task_tag = ?1 ORDER BY id";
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
struct TokenHit {
    uint32_t distinct_index;
    uint32_t tf;
};

struct EdgeEnds {
    int64_t id;
    uint32_t from;
    uint32_t to;
};

// Counts kept by slot. Workers 0 .. workers-1 may add at once, each for
// slots no other one adds (a chunk id is one row).
class ChunkCounts {
public:
    ChunkCounts(const std::vector<std::string>& distinct, size_t slots, size_t workers) : stats_(slots) {
        for (size_t w = 0; w < workers; ++w) workers_.emplace_back(distinct);
    }

    // Counts `slot` from its chunk's text (nullopt: a value of another type)
    // on `worker`'s counter.
    void add(uint32_t slot, std::optional<std::string_view> text, size_t worker) {
        ChunkStats& s = stats_[slot];
        if (s.state != ChunkStats::kMissing) return;
        if (!text) {
            s.state = ChunkStats::kNotText;
            return;
        }
        Worker& w = workers_[worker];
        w.counter.count(*text);
        s.state = ChunkStats::kCounted;
        s.worker = static_cast<uint8_t>(worker);
        s.length = static_cast<uint32_t>(w.counter.length());
        s.first = static_cast<uint32_t>(w.hits.size());
        auto& counts = w.counter.counts();
        for (size_t k = 0; k < counts.size(); ++k) {
            if (counts[k] == 0) continue;
            w.hits.push_back({static_cast<uint32_t>(k), counts[k]});
            counts[k] = 0;
        }
        s.count = static_cast<uint32_t>(w.hits.size()) - s.first;
    }

    const ChunkStats& stats(uint32_t slot) const { return stats_[slot]; }
    // Adds the slot's counts into tf (by distinct index).
    void add_counts(uint32_t slot, std::vector<uint64_t>& tf) const {
        const ChunkStats& s = stats_[slot];
        const auto& hits = workers_[s.worker].hits;
        for (uint32_t i = s.first; i < s.first + s.count; ++i) tf[hits[i].distinct_index] += hits[i].tf;
    }
    void clear_counts(uint32_t slot, std::vector<uint64_t>& tf) const {
        const ChunkStats& s = stats_[slot];
        const auto& hits = workers_[s.worker].hits;
        for (uint32_t i = s.first; i < s.first + s.count; ++i) tf[hits[i].distinct_index] = 0;
    }

private:
    struct Worker {
        explicit Worker(const std::vector<std::string>& distinct) : counter(distinct) {}
        bm25::QueryTokenCounter counter;
        std::vector<TokenHit> hits;
    };
    std::vector<ChunkStats> stats_;
    std::deque<Worker> workers_;  // never moved: each counter keeps a reference
};

// Files the rows of the chunk table on threads of their own while the caller
// reads them: each row's id is looked up among the slots (read only while
// this runs) and the text of a slot's chunk counted. Rows are handed over
// in batches, each filed whole by one thread; ChunkCounts::add runs on those
// threads alone until finish() (on the caller's, batch by batch, when no
// thread could start).
class ChunkTextCounter {
public:
    // Threads that count: tokenizing takes about twice as long as reading
    // the rows, so two keep up with the reader.
    static constexpr size_t kWorkers = 2;

    ChunkTextCounter(const IdIndex& slots, ChunkCounts& counts) : slots_(slots), counts_(counts) {
        for (size_t w = 0; w < kWorkers; ++w) {
            try {
                threads_.emplace_back([this, w] { run(w); });
            } catch (...) {
                break;  // fewer threads; none: hand_over() files each batch itself
            }
        }
    }
    ~ChunkTextCounter() { (void)finish(); }
    ChunkTextCounter(const ChunkTextCounter&) = delete;
    ChunkTextCounter& operator=(const ChunkTextCounter&) = delete;

    // Appends the current row (id in column 0, text in column 1).
    void add(const sqlite::Statement& stmt) {
        if (!rows::append_typed_key(stmt, 0, filling_.keys.bytes)) return;
        filling_.keys.ends.push_back(filling_.keys.bytes.size());
        const auto text = rows::text_view(stmt, 1);
        filling_.is_text.push_back(text.has_value());
        if (text) filling_.texts.bytes.append(*text);
        filling_.texts.ends.push_back(filling_.texts.bytes.size());
        if (filling_.keys.size() >= kBatchRows) hand_over();
    }

    // Waits until every row handed over is filed; false when that failed
    // (out of memory), so the counts are incomplete.
    bool finish() {
        hand_over();
        if (threads_.empty()) return !failed_inline_;
        {
            MutexLock lock(mu_);
            done_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
        MutexLock lock(mu_);
        return !failed_;
    }

private:
    static constexpr size_t kBatchRows = 512;
    static constexpr size_t kMaxQueued = 8;

    struct Batch {
        IdList keys;
        std::vector<bool> is_text;
        IdList texts;
        void clear() {
            keys.clear();
            is_text.clear();
            texts.clear();
        }
    };

    // Files a batch on `worker`: ids hashed first, so that each bucket is
    // asked for a few rows before it is probed.
    void file(Batch& batch, size_t worker, std::vector<size_t>& hashes) {
        slots_.for_each_hashed(batch.keys, hashes, [&](size_t i, size_t hash) {
            const uint32_t slot = slots_.value_or_none(batch.keys[i], hash);
            if (slot == kNoSlot) return;
            counts_.add(slot, batch.is_text[i] ? std::optional<std::string_view>(batch.texts[i]) : std::nullopt,
                        worker);
        });
        batch.clear();
    }

    void hand_over() {
        if (filling_.keys.size() == 0) return;
        if (threads_.empty()) {
            try {
                file(filling_, 0, inline_hashes_);
            } catch (...) {
                failed_inline_ = true;
                filling_.clear();
            }
            return;
        }
        {
            MutexLock lock(mu_);
            room_.wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return queued_.size() < kMaxQueued || failed_; });
            if (failed_) {
                filling_.clear();  // finish() reports the loss
                return;
            }
            queued_.push_back(std::move(filling_));
            if (!spare_.empty()) {
                filling_ = std::move(spare_.back());
                spare_.pop_back();
            } else {
                filling_ = Batch();
            }
        }
        ready_.notify_one();
    }

    void run(size_t worker) {
        std::vector<size_t> hashes;
        while (true) {
            Batch batch;
            {
                MutexLock lock(mu_);
                ready_.wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return done_ || failed_ || !queued_.empty(); });
                if (queued_.empty()) return;
                batch = std::move(queued_.front());
                queued_.pop_front();
            }
            room_.notify_one();
            bool ok = true;
            try {
                file(batch, worker, hashes);
            } catch (...) {
                ok = false;
            }
            MutexLock lock(mu_);
            if (!ok) {
                failed_ = true;
                queued_.clear();
                room_.notify_all();
                ready_.notify_all();
                return;
            }
            try {
                spare_.push_back(std::move(batch));
            } catch (...) {
                // Without a spare the caller makes a new batch.
            }
        }
    }

    const IdIndex& slots_;
    ChunkCounts& counts_;
    Batch filling_;                      // the caller's
    bool failed_inline_ = false;         // the caller's, without a thread
    std::vector<size_t> inline_hashes_;  // the caller's, without a thread
    Mutex mu_;
    std::condition_variable_any ready_;  // a batch queued, done, or failed
    std::condition_variable_any room_;   // the queue has room
    std::deque<Batch> queued_ GUARDED_BY(mu_);
    std::vector<Batch> spare_ GUARDED_BY(mu_);
    bool done_ GUARDED_BY(mu_) = false;
    bool failed_ GUARDED_BY(mu_) = false;
    std::vector<std::thread> threads_;
};

Result<bool> step(sqlite::Statement& stmt) {
    auto row = stmt.step();
    if (!row.ok()) return rows::query_failed(row.error());
    return *row;
}

}  // namespace

Result<std::optional<std::vector<bm25::ScoredDoc>>> score_every_live_edge(sqlite::Connection& conn,
                                                                          const std::optional<std::string>& task_tag,
                                                                          const std::vector<std::string>& tokens,
                                                                          size_t limit) {
    using Scored = std::optional<std::vector<bm25::ScoredDoc>>;
    std::vector<std::string> distinct = tokens;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

    // The live edges in id order. Their ends' ids are gathered first and
    // numbered after, in a loop that asks for each bucket a few ids ahead.
    std::vector<EdgeEnds> edges;
    IdIndex slots;
    {
        auto stmt = conn.prepare_cached(task_tag ? kLiveEdgeEndsOfTag : kLiveEdgeEnds);
        if (!stmt.ok()) return rows::query_failed(stmt.error());
        if (task_tag) QV_CHECK(stmt->bind(1, *task_tag));
        IdList ends;  // two per edge: from, to
        while (true) {
            QV_TRY(more, step(*stmt));
            if (!more) break;
            // An end that names nothing (NULL) leaves the edge out, as the
            // join does.
            const size_t mark = ends.bytes.size();
            if (!rows::append_typed_key(*stmt, 1, ends.bytes)) continue;
            const size_t from_end = ends.bytes.size();
            if (!rows::append_typed_key(*stmt, 2, ends.bytes)) {
                ends.bytes.resize(mark);
                continue;
            }
            ends.ends.push_back(from_end);
            ends.ends.push_back(ends.bytes.size());
            edges.push_back({stmt->column_int64(0), 0, 0});
        }
        std::vector<size_t> hashes;
        slots.reserve(ends.size());
        bool full = false;  // every slot number taken
        slots.for_each_hashed(ends, hashes, [&](size_t i, size_t hash) {
            const uint32_t slot = slots.intern(ends[i], hash);
            full = full || slot == kNoSlot;
            (i % 2 == 0 ? edges[i / 2].from : edges[i / 2].to) = slot;
        });
        if (full) return Scored();
    }

    // Each chunk at those edges read and counted once.
    ChunkCounts counts(distinct, slots.size(), ChunkTextCounter::kWorkers);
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
            ChunkTextCounter worker(slots, counts);
            while (true) {
                QV_TRY(more, step(*stmt));
                if (!more) break;
                worker.add(*stmt);
            }
            if (!worker.finish()) return Scored();
        }
    }

    // Documents, their summed length and each token's document count, then
    // the scores.
    uint64_t documents = 0, total_length = 0;
    std::vector<uint64_t> doc_freqs(distinct.size(), 0);
    std::vector<uint64_t> tf(distinct.size(), 0);
    std::erase_if(edges, [&](const EdgeEnds& e) {
        return counts.stats(e.from).state == ChunkStats::kMissing || counts.stats(e.to).state == ChunkStats::kMissing;
    });
    for (const EdgeEnds& e : edges) {
        if (counts.stats(e.from).state != ChunkStats::kCounted || counts.stats(e.to).state != ChunkStats::kCounted)
            return Scored();
        ++documents;
        total_length += uint64_t{counts.stats(e.from).length} + counts.stats(e.to).length;
        counts.add_counts(e.from, tf);
        counts.add_counts(e.to, tf);
        for (size_t k = 0; k < tf.size(); ++k) {
            if (tf[k] != 0) ++doc_freqs[k];
        }
        counts.clear_counts(e.from, tf);
        counts.clear_counts(e.to, tf);
    }
    bm25::StreamRanker ranker(tokens, distinct, doc_freqs, documents, total_length, limit);
    for (const EdgeEnds& e : edges) {
        counts.add_counts(e.from, tf);
        counts.add_counts(e.to, tf);
        ranker.add(e.id, uint64_t{counts.stats(e.from).length} + counts.stats(e.to).length, tf.data());
        counts.clear_counts(e.from, tf);
        counts.clear_counts(e.to, tf);
    }
    return Scored(ranker.take());
}

}  // namespace qv::store

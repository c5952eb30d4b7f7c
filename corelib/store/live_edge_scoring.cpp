#include "corelib/store/live_edge_scoring.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string_view>

#include "corelib/store/chunk_text_filer.h"
#include "corelib/store/chunk_texts.h"
#include "corelib/store/row_util.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/id_index.h"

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

// Threads that count: tokenizing takes about twice as long as reading the
// rows, so two keep up with the reader.
constexpr size_t kCountingWorkers = 2;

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
            ChunkTextFiler worker(
                slots, kCountingWorkers,
                [&](uint32_t slot, std::optional<std::string_view> text, size_t w) { counts.add(slot, text, w); });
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

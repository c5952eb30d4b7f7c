/*
 * Builds and fills the append-only log behind a keyword index overlay. Texts are counted into
 * immutable chunk entries first; the log then stores entries in arrays sized once at construction
 * and links chunks and their tokens into two hash chains. The add methods check no bounds, so a
 * writer asks room_for first and, when that fails, passes capacity_for to copy and goes on in the
 * new log. Lookups for readers take a version's count as a bound, while the written_ lookups see
 * every entry and use maps that only the writer may touch.
 */
#include "corelib/store/keyword_overlay.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "corelib/tokens/tokenizer.h"

namespace qv::store {
namespace {

// Postings a log makes room for per entry: a chunk's distinct tokens, most
// often fewer (a log that runs out is copied into a larger one).
constexpr size_t kPostingsPerEntry = 16;

// A power of two, at least 16, so that a mask of buckets - 1 can pick the bucket: 17 values give
// 32 buckets.
size_t buckets_for(size_t values) { return std::bit_ceil(std::max<size_t>(values, 16)); }

}  // namespace

uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::shared_ptr<const CountedChunk> count_chunk(std::string key, std::string_view text, int64_t rowid) {
    auto chunk = std::make_shared<CountedChunk>();
    chunk->key = std::move(key);
    chunk->hash = text_hash(text);
    chunk->rowid = rowid;
    // Counted without a string per place: a pasted text repeats a few
    // thousand words over hundreds of thousands of places.
    uint64_t places = 0;
    auto distinct = patterns::tokenizer::count_distinct(text, true, places);
    chunk->length = static_cast<uint32_t>(places);
    chunk->counts.reserve(distinct.size());
    for (auto& t : distinct) chunk->counts.emplace_back(std::move(t.token), static_cast<uint32_t>(t.count));
    return chunk;
}

// With no counts the entry adds no postings, yet its key is chained like any other, so a lookup by
// key meets it before older chunks of that key.
std::shared_ptr<const CountedChunk> gone_chunk(std::string key) {
    auto chunk = std::make_shared<CountedChunk>();
    chunk->key = std::move(key);
    chunk->gone = true;
    return chunk;
}

HashChains::HashChains(size_t buckets, size_t capacity)
    : heads_(new std::atomic<uint32_t>[buckets_for(buckets)]),
      mask_(buckets_for(buckets) - 1),
      links_(new Link[capacity]),
      capacity_(capacity) {
    for (size_t b = 0; b <= mask_; ++b) heads_[b].store(0, std::memory_order_relaxed);
}

// Links are numbered from one because 0 ends a chain: the first value in an empty log gets next 0
// and head 1, and a second in the same bucket gets next 1 and head 2. The link must be filled
// before the release store makes it reachable.
void HashChains::add(size_t hash, uint32_t value) {
    std::atomic<uint32_t>& head = heads_[hash & mask_];
    links_[size_] = Link{value, head.load(std::memory_order_relaxed)};
    head.store(static_cast<uint32_t>(++size_), std::memory_order_release);
}

OverlayLog::OverlayLog(size_t capacity)
    : capacity_(capacity),
      posting_capacity_(capacity * kPostingsPerEntry),
      chunks_(new std::shared_ptr<const CountedChunk>[capacity]),
      edges_(new OverlayEdge[capacity]),
      retired_(new uint32_t[capacity]),
      hints_(new RowidHint[capacity]),
      posting_(new Posting[capacity * kPostingsPerEntry]),
      keys_(capacity * 2, capacity),
      postings_(capacity * 4, capacity * kPostingsPerEntry) {}

uint32_t OverlayLog::find_chunk(std::string_view key, uint32_t below) const {
    uint32_t found = kNone;
    keys_.visit(std::hash<std::string_view>{}(key), [&](uint32_t o) {
        // Skips chunks past the caller's version and other keys sharing the bucket; as the chain
        // runs newest first, the first match is the latest one visible.
        if (o >= below || chunks_[o]->key != key) return true;
        found = o;
        return false;
    });
    return found;
}

uint32_t OverlayLog::written_chunk(std::string_view key) const {
    const auto it = written_keys_.find(key);
    return it == written_keys_.end() ? kNone : it->second;
}

uint32_t OverlayLog::written_edge(int64_t id) const {
    const auto it = written_ids_.find(id);
    return it == written_ids_.end() ? kNone : it->second;
}

bool OverlayLog::room_for(size_t chunks, size_t edges, size_t retired, size_t postings, size_t hints) const {
    return chunk_count_ + chunks <= capacity_ && edge_count_ + edges <= capacity_ &&
           retired_count_ + retired <= capacity_ && hint_count_ + hints <= capacity_ &&
           posting_count_ + postings <= posting_capacity_;
}

size_t OverlayLog::capacity_for(size_t chunks, size_t edges, size_t retired, size_t postings, size_t hints) const {
    // Postings are turned into entries by rounding up: 33 postings need 3 entries, doubled to 6 if
    // nothing else needs more.
    const size_t need = std::max({size_t{chunk_count_} + chunks, size_t{edge_count_} + edges,
                                  size_t{retired_count_} + retired, size_t{hint_count_} + hints,
                                  (size_t{posting_count_} + postings + kPostingsPerEntry - 1) / kPostingsPerEntry});
    return 2 * need;
}

void OverlayLog::add_chunk(std::shared_ptr<const CountedChunk> chunk) {
    const uint32_t o = chunk_count_;
    chunks_[o] = std::move(chunk);
    const CountedChunk& c = *chunks_[o];
    for (uint32_t i = 0; i < c.counts.size(); ++i) {
        // The posting is written before it is chained, since a reader may follow the chain at
        // once.
        posting_[posting_count_] = Posting{o, i};
        postings_.add(std::hash<std::string_view>{}(c.counts[i].first), posting_count_++);
    }
    keys_.add(std::hash<std::string_view>{}(c.key), o);
    // The map's key is a view into a chunk's own string, valid because the log keeps its chunks as
    // long as the map.
    written_keys_.insert_or_assign(std::string_view(c.key), o);
    ++chunk_count_;
}

void OverlayLog::add_edge(OverlayEdge edge) {
    // A running maximum: ids 5, 9, 7 get tops 5, 9, 9.
    edge.top = edge_count_ == 0 ? edge.id : std::max(edges_[edge_count_ - 1].top, edge.id);
    written_ids_.insert_or_assign(edge.id, edge_count_);
    edges_[edge_count_++] = std::move(edge);
}

void OverlayLog::add_hint(RowidHint hint) { hints_[hint_count_++] = hint; }

void OverlayLog::add_retired(uint32_t doc) {
    retired_[retired_count_++] = doc;
    retired_set_.insert(doc);
}

std::shared_ptr<OverlayLog> OverlayLog::copy(const OverlayLog& from, uint32_t chunks, uint32_t edges, uint32_t retired,
                                             uint32_t hints, size_t capacity) {
    size_t postings = 0;
    for (uint32_t o = 0; o < chunks; ++o) postings += from.chunks_[o]->counts.size();
    capacity = std::max({capacity, size_t{chunks}, size_t{edges}, size_t{retired}, size_t{hints},
                         (postings + kPostingsPerEntry - 1) / kPostingsPerEntry});
    auto log = std::make_shared<OverlayLog>(capacity);
    // Adding again in the old order keeps each entry's number, and rebuilds chains, tops and the
    // writer's maps from the copied entries alone. Chunks are shared by pointer, not counted anew.
    for (uint32_t o = 0; o < chunks; ++o) log->add_chunk(from.chunks_[o]);
    for (uint32_t j = 0; j < edges; ++j) log->add_edge(from.edges_[j]);
    for (uint32_t r = 0; r < retired; ++r) log->add_retired(from.retired_[r]);
    for (uint32_t h = 0; h < hints; ++h) log->add_hint(from.hints_[h]);
    return log;
}

}  // namespace qv::store

// What the keyword edge index (edge_keyword_index.h) has followed since it
// was read or folded: the chunks of new edges with their token counts, the
// new edges, and the edges retired, in the order they were followed.
//
// Every version of the index shares one log: a version sees the first
// entries of each kind up to its own counts (KeywordOverlay). Following a
// commit appends to the log in place and makes a version with larger
// counts, so a write costs what it adds, never a copy of what was followed
// before it. Only the version whose counts end where the log ends is
// appended to; extending any other first copies its entries into a new log
// (as does a log that is full, into one twice its size).
//
// Entries are never moved or changed once written, and each is written
// before anything that leads a reader to it is published: a search reads
// the entries of its version, and looks chunks and tokens up in the log's
// chains, without a lock while the one writer (who holds the index cache's
// lock) appends past them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qv::store {

// A row id not known.
inline constexpr int64_t kUnknownRowid = INT64_MIN;

// A chunk's text as the keyword index counts it: its length in tokens and
// how often each token occurs (tokenize(text, true)), with what tells a
// later read of its row whether the text is still the same.
struct CountedChunk {
    std::string key;  // typed id (rows::append_typed_key)
    uint32_t length = 0;
    std::vector<std::pair<std::string, uint32_t>> counts;  // (token, occurrences), ascending by token
    uint64_t hash = 0;                                     // of the text (text_hash)
    int64_t rowid = kUnknownRowid;                         // of its row, when read with it
    // The row is gone (another program deleted it or gave it another id):
    // the key holds no text from here on.
    bool gone = false;
};

// The hash the keyword index keeps of a chunk's text.
uint64_t text_hash(std::string_view text);

// Counts `text`, the chunk of typed id `key` (its row's `rowid`, when known).
std::shared_ptr<const CountedChunk> count_chunk(std::string key, std::string_view text, int64_t rowid = kUnknownRowid);
// The entry of a chunk whose row is gone.
std::shared_ptr<const CountedChunk> gone_chunk(std::string key);

// Values chained by a hash, readable while values are added: a fixed table
// of chain heads over a fixed array of links, each link written before the
// head that leads to it is published (release), read after the head is
// (acquire). One writer at a time.
class HashChains {
public:
    HashChains(size_t buckets, size_t capacity);

    bool full() const { return size_ == capacity_; }
    // Chains `value` under `hash` (writer; not full()).
    void add(size_t hash, uint32_t value);
    // Calls visit(value) for the values chained under `hash`, newest first,
    // until it returns false.
    template <class Visit>
    void visit(size_t hash, Visit&& visit) const {
        for (uint32_t at = heads_[hash & mask_].load(std::memory_order_acquire); at != 0;) {
            const Link& link = links_[at - 1];
            if (!visit(link.value)) return;
            at = link.next;
        }
    }

private:
    struct Link {
        uint32_t value;
        uint32_t next;  // the link before it in its chain, plus one; 0 ends the chain
    };
    std::unique_ptr<std::atomic<uint32_t>[]> heads_;  // newest link plus one; 0: empty
    size_t mask_;
    std::unique_ptr<Link[]> links_;
    size_t capacity_;
    size_t size_ = 0;
};

// An edge followed since the index was read: its ends are chunk numbers of
// the index, or past them (the log's chunk n - the index's chunk count).
// Edges follow one another in id order, except where a commit another
// program made changed an edge in place: the edge is then retired and
// written again under its id.
struct OverlayEdge {
    int64_t id = 0;
    uint32_t from = 0;
    uint32_t to = 0;
    std::optional<std::string> tag;
    int64_t top = 0;  // the highest id of the log's edges up to this one (set by add_edge)
};

// Where the row of a chunk the index holds was found: its number (the
// index's, or past them the log's) and the row's id.
struct RowidHint {
    uint32_t chunk = 0;
    int64_t rowid = 0;
};

class OverlayLog {
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // Room for `capacity` entries of each kind.
    explicit OverlayLog(size_t capacity);

    // ---- readers: entries below their version's counts -----------------
    const CountedChunk& chunk(uint32_t o) const { return *chunks_[o]; }
    const OverlayEdge& edge(uint32_t j) const { return edges_[j]; }
    // A document retired: the index's edge d, or the log's edge d - the
    // index's edge count.
    uint32_t retired(uint32_t r) const { return retired_[r]; }
    const RowidHint& hint(uint32_t h) const { return hints_[h]; }
    // The log's number of the chunk of typed id `key`, among its first
    // `below` chunks; kNone when it is not there.
    uint32_t find_chunk(std::string_view key, uint32_t below) const;
    // Calls visit(chunk, occurrences) for each of the first `below` chunks
    // holding `token`, the newest first.
    template <class Visit>
    void postings(std::string_view token, uint32_t below, Visit&& visit) const {
        postings_.visit(std::hash<std::string_view>{}(token), [&](uint32_t p) {
            const Posting& at = posting_[p];
            if (at.chunk >= below) return true;  // of a later version
            const auto& [text, n] = chunks_[at.chunk]->counts[at.index];
            if (text == token) visit(at.chunk, n);
            return true;
        });
    }

    // ---- the writer (the index cache's lock held) ------------------------
    // Entries written so far.
    uint32_t chunk_count() const { return chunk_count_; }
    uint32_t edge_count() const { return edge_count_; }
    uint32_t retired_count() const { return retired_count_; }
    uint32_t hint_count() const { return hint_count_; }
    // Whether entries of these numbers still fit.
    bool room_for(size_t chunks, size_t edges, size_t retired, size_t postings, size_t hints = 0) const;
    // The capacity of a copy with room for its entries and these many more,
    // twice what they need (so copies stay rare as a log grows).
    size_t capacity_for(size_t chunks, size_t edges, size_t retired, size_t postings, size_t hints = 0) const;
    void add_chunk(std::shared_ptr<const CountedChunk> chunk);
    void add_edge(OverlayEdge edge);
    void add_retired(uint32_t doc);
    void add_hint(RowidHint hint);
    // Whether the document `doc` was retired by an entry written so far.
    bool was_retired(uint32_t doc) const { return retired_set_.count(doc) > 0; }
    // The log's latest chunk of typed id `key` among every one written so far.
    uint32_t written_chunk(std::string_view key) const;
    // The log's latest edge of id `id` among every one written so far.
    uint32_t written_edge(int64_t id) const;

    // A new log holding the first chunks, edges, retirements and hints of
    // `from`, with room for `capacity` entries of each kind or, when more,
    // for those it holds and their postings.
    static std::shared_ptr<OverlayLog> copy(const OverlayLog& from, uint32_t chunks, uint32_t edges, uint32_t retired,
                                            uint32_t hints, size_t capacity);

private:
    struct Posting {
        uint32_t chunk;
        uint32_t index;  // into the chunk's counts
    };

    size_t capacity_;
    size_t posting_capacity_;
    std::unique_ptr<std::shared_ptr<const CountedChunk>[]> chunks_;
    std::unique_ptr<OverlayEdge[]> edges_;
    std::unique_ptr<uint32_t[]> retired_;
    std::unique_ptr<RowidHint[]> hints_;
    std::unique_ptr<Posting[]> posting_;
    HashChains keys_;      // chunk numbers by their key's hash
    HashChains postings_;  // posting numbers by their token's hash
    uint32_t chunk_count_ = 0;
    uint32_t edge_count_ = 0;
    uint32_t retired_count_ = 0;
    uint32_t hint_count_ = 0;
    uint32_t posting_count_ = 0;
    std::unordered_set<uint32_t> retired_set_;                     // the writer's
    std::unordered_map<std::string_view, uint32_t> written_keys_;  // the writer's: key -> latest chunk
    std::unordered_map<int64_t, uint32_t> written_ids_;            // the writer's: id -> latest edge
};

// One version of what was followed: the first entries of `log`.
struct KeywordOverlay {
    std::shared_ptr<OverlayLog> log;
    uint32_t chunks = 0;
    uint32_t edges = 0;
    uint32_t retired = 0;
    uint32_t hints = 0;
    size_t size() const { return size_t{chunks} + edges + retired + hints; }
    // Whether appending to `log` extends this version (it ends where the log does).
    bool at_end() const {
        return log->chunk_count() == chunks && log->edge_count() == edges && log->retired_count() == retired &&
               log->hint_count() == hints;
    }
};

// A commit's change as the index takes it, counted before any lock: its
// edges in the order it made them, and the chunks their ends name that the
// index may not hold (those it added, those it reused).
//
// `in_place`: changes another program made, read from the rows (no
// description of this system's said them): its chunks are new texts of
// their keys (or their rows gone), laid over whatever the index holds for
// them, and an edge it adds may take an id the index holds, once the edit
// retired that document first. `hints` tell where the rows of chunks the
// index holds were found.
struct KeywordEdit {
    struct Edge {
        int64_t id = 0;
        std::string from_key, to_key;
        std::optional<std::string> tag;
        bool retired = false;
    };
    std::vector<std::shared_ptr<const CountedChunk>> chunks;
    std::vector<Edge> edges;
    bool in_place = false;
    std::vector<std::pair<std::string, int64_t>> hints;  // (key, rowid)
};

}  // namespace qv::store

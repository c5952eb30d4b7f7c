#include "corelib/store/live_edge_scoring.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "corelib/patterns/tokenizer.h"
#include "corelib/store/row_util.h"
#include "corelib/util/fnv.h"

namespace qv::store {
namespace {

constexpr std::string_view kLiveEdgeEnds =
    "SELECT id, from_id, to_id FROM causal_edges WHERE valid_to IS NULL ORDER BY id";
constexpr std::string_view kLiveEdgeEndsOfTag =
    "SELECT id, from_id, to_id FROM causal_edges WHERE valid_to IS NULL AND task_tag = ?1 ORDER BY id";
constexpr std::string_view kChunkRowBound = "SELECT COALESCE(MAX(rowid), 0) FROM chunks";
constexpr std::string_view kEveryChunkText = "SELECT id, text FROM chunks";
constexpr std::string_view kChunkTextById = "SELECT text FROM chunks WHERE id = ?1";

// Below one needed chunk in this many rows, chunks are looked up by id
// (two index descents each) instead of read in one pass over the table.
constexpr uint64_t kLookupRowsPerChunk = 16;

// A chunk id as the join on it compares ids: its storage class (a text
// never equals a blob) and its bytes. False for NULL, which equals nothing.
bool read_key(const sqlite::Statement& stmt, int col, std::string& key) {
    sqlite3_stmt* raw = stmt.raw();
    const int type = sqlite3_column_type(raw, col);
    const void* bytes = nullptr;
    if (type == SQLITE_TEXT) {
        key.assign(1, 't');
        bytes = sqlite3_column_text(raw, col);
    } else if (type == SQLITE_BLOB) {
        key.assign(1, 'b');
        bytes = sqlite3_column_blob(raw, col);
    } else {
        return false;
    }
    const int size = sqlite3_column_bytes(raw, col);
    if (size > 0) key.append(static_cast<const char*>(bytes), static_cast<size_t>(size));
    return true;
}

// The distinct chunk ids at the live edges, numbered 0, 1, ... as first
// met: one buffer of ids and an open-addressing table whose entries keep
// part of the hash beside the slot, so probing rarely touches an id.
class ChunkSlots {
public:
    static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

    // The slot of `key`, a new one if unseen; kNone past 4 GiB of ids or
    // 4 billion slots.
    uint32_t intern(std::string_view key, uint64_t h) {
        if ((ends_.size() + 1) * 2 > table_.size()) grow();
        const size_t at = probe(key, h);
        if (table_[at] != 0) return slot_of(table_[at]);
        if (bytes_.size() + key.size() > std::numeric_limits<uint32_t>::max() || ends_.size() + 1 >= kNone)
            return kNone;
        bytes_.append(key);
        ends_.push_back(static_cast<uint32_t>(bytes_.size()));
        table_[at] = (h & kHashBits) | ends_.size();
        return static_cast<uint32_t>(ends_.size() - 1);
    }
    uint32_t find(std::string_view key, uint64_t h) const {
        if (table_.empty()) return kNone;
        const uint64_t entry = table_[probe(key, h)];
        return entry == 0 ? kNone : slot_of(entry);
    }
    // Asks for the bucket of hash `h` ahead of its intern or find: the table
    // is larger than the caches, so each probe would otherwise wait on memory.
    void prefetch(uint64_t h) const {
        if (!table_.empty()) __builtin_prefetch(&table_[h & (table_.size() - 1)]);
    }
    size_t size() const { return ends_.size(); }
    std::string_view key(uint32_t slot) const {
        const uint32_t begin = slot == 0 ? 0 : ends_[slot - 1];
        return std::string_view(bytes_).substr(begin, ends_[slot] - begin);
    }

    static uint64_t hash_of(std::string_view key) {
        // FNV-1a, then a finalizer: ids that differ in their last digits
        // would otherwise fill neighbouring buckets.
        uint64_t h = hash::fnv1a64(key);
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 33;
        return h;
    }

private:
    // An entry: the hash's high 32 bits, then slot + 1 (0: free).
    static constexpr uint64_t kHashBits = 0xffffffff00000000ULL;
    static uint32_t slot_of(uint64_t entry) { return static_cast<uint32_t>(entry) - 1; }
    size_t probe(std::string_view key, uint64_t h) const {
        const size_t mask = table_.size() - 1;
        for (size_t at = h & mask;; at = (at + 1) & mask) {
            const uint64_t entry = table_[at];
            if (entry == 0 || ((entry & kHashBits) == (h & kHashBits) && this->key(slot_of(entry)) == key)) return at;
        }
    }
    void grow() {
        std::vector<uint64_t> old;
        old.swap(table_);
        table_.assign(std::max<size_t>(64, old.size() * 2), 0);
        const size_t mask = table_.size() - 1;
        for (uint64_t entry : old) {
            if (entry == 0) continue;
            size_t at = hash_of(key(slot_of(entry))) & mask;
            while (table_[at] != 0) at = (at + 1) & mask;
            table_[at] = entry;
        }
    }

    std::string bytes_;            // every id, back to back
    std::vector<uint32_t> ends_;   // slot -> end of its id in bytes_
    std::vector<uint64_t> table_;  // a power of two
};

// Counts a text's tokens and its occurrences of each distinct query token.
class QueryTokenCounter final : public patterns::tokenizer::TokenVisitor {
public:
    explicit QueryTokenCounter(const std::vector<std::string>& distinct)
        : distinct_(distinct), counts_(distinct.size(), 0) {
        for (const auto& d : distinct) {
            if (d.size() < 64) sizes_ |= uint64_t{1} << d.size();
            else long_tokens_ = true;
        }
    }

    void count(std::string_view text) {
        length_ = 0;
        patterns::tokenizer::visit_tokens(text, true, *this);
    }
    uint64_t length() const { return length_; }
    // Counts of the last text by distinct index; the reader zeroes them.
    std::vector<uint32_t>& counts() { return counts_; }

    void token(std::string_view raw, bool lower) override {
        ++length_;
        if (raw.size() < 64 ? !(sizes_ >> raw.size() & 1) : !long_tokens_) return;
        if (distinct_.size() <= kLinear) {
            for (size_t k = 0; k < distinct_.size(); ++k) {
                if (equal(raw, lower, distinct_[k])) {
                    ++counts_[k];
                    return;
                }
            }
            return;
        }
        folded_.assign(raw);
        if (lower) {
            for (char& c : folded_) c = fold(c);
        }
        const auto at = std::lower_bound(distinct_.begin(), distinct_.end(), folded_);
        if (at != distinct_.end() && *at == folded_) ++counts_[static_cast<size_t>(at - distinct_.begin())];
    }

private:
    static constexpr size_t kLinear = 8;
    static char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
    static bool equal(std::string_view raw, bool lower, const std::string& want) {
        if (raw.size() != want.size()) return false;
        if (!lower) return raw == want;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (fold(raw[i]) != want[i]) return false;
        }
        return true;
    }

    const std::vector<std::string>& distinct_;
    uint64_t sizes_ = 0;  // bit s: some distinct token has s bytes
    bool long_tokens_ = false;
    uint64_t length_ = 0;
    std::vector<uint32_t> counts_;
    std::string folded_;
};

// What the scoring keeps of one chunk: its length in tokens and its counts
// of the query's tokens (hits[first, first + count) of a shared list).
struct ChunkStats {
    enum State : uint8_t { kMissing, kCounted, kNotText };
    uint32_t length = 0;
    uint32_t first = 0;
    uint32_t count = 0;
    State state = kMissing;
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

class ChunkCounts {
public:
    ChunkCounts(const std::vector<std::string>& distinct, size_t slots) : counter_(distinct), stats_(slots) {}

    // Counts `slot` from its chunk's text (nullopt: a value of another type).
    void add(uint32_t slot, std::optional<std::string_view> text) {
        ChunkStats& s = stats_[slot];
        if (s.state != ChunkStats::kMissing) return;
        if (!text) {
            s.state = ChunkStats::kNotText;
            return;
        }
        counter_.count(*text);
        s.state = ChunkStats::kCounted;
        s.length = static_cast<uint32_t>(counter_.length());
        s.first = static_cast<uint32_t>(hits_.size());
        auto& counts = counter_.counts();
        for (size_t k = 0; k < counts.size(); ++k) {
            if (counts[k] == 0) continue;
            hits_.push_back({static_cast<uint32_t>(k), counts[k]});
            counts[k] = 0;
        }
        s.count = static_cast<uint32_t>(hits_.size()) - s.first;
    }

    const ChunkStats& stats(uint32_t slot) const { return stats_[slot]; }
    // Adds the slot's counts into tf (by distinct index).
    void add_counts(uint32_t slot, std::vector<uint64_t>& tf) const {
        const ChunkStats& s = stats_[slot];
        for (uint32_t i = s.first; i < s.first + s.count; ++i) tf[hits_[i].distinct_index] += hits_[i].tf;
    }
    void clear_counts(uint32_t slot, std::vector<uint64_t>& tf) const {
        const ChunkStats& s = stats_[slot];
        for (uint32_t i = s.first; i < s.first + s.count; ++i) tf[hits_[i].distinct_index] = 0;
    }

private:
    QueryTokenCounter counter_;
    std::vector<ChunkStats> stats_;
    std::vector<TokenHit> hits_;
};

// The text column of the current row, nullopt for a value of another type.
std::optional<std::string_view> text_column(const sqlite::Statement& stmt, int col) {
    if (stmt.column_type(col) != sqlite::ColumnType::Text) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.raw(), col));
    const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt.raw(), col));
    return p ? std::string_view(p, n) : std::string_view();
}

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

    // The live edges in id order, with their ends as slots. Each row's ids
    // are hashed and their buckets fetched while the row before is filed.
    ChunkSlots slots;
    std::vector<EdgeEnds> edges;
    {
        auto stmt = conn.prepare_cached(task_tag ? kLiveEdgeEndsOfTag : kLiveEdgeEnds);
        if (!stmt.ok()) return rows::query_failed(stmt.error());
        if (task_tag) QV_CHECK(stmt->bind(1, *task_tag));
        struct Row {
            int64_t id = 0;
            std::string from, to;
            uint64_t from_hash = 0, to_hash = 0;
        } row, pending;
        bool have_pending = false;
        while (true) {
            QV_TRY(more, step(*stmt));
            // An end that names nothing (NULL) leaves the edge out, as the
            // join does.
            const bool usable = more && read_key(*stmt, 1, row.from) && read_key(*stmt, 2, row.to);
            if (usable) {
                row.id = stmt->column_int64(0);
                row.from_hash = ChunkSlots::hash_of(row.from);
                row.to_hash = ChunkSlots::hash_of(row.to);
                slots.prefetch(row.from_hash);
                slots.prefetch(row.to_hash);
            }
            if (have_pending) {
                const uint32_t from = slots.intern(pending.from, pending.from_hash);
                const uint32_t to = slots.intern(pending.to, pending.to_hash);
                if (from == ChunkSlots::kNone || to == ChunkSlots::kNone) return Scored();
                edges.push_back({pending.id, from, to});
                have_pending = false;
            }
            if (!more) break;
            if (usable) {
                std::swap(row, pending);
                have_pending = true;
            }
        }
    }

    // Each chunk at those edges read and counted once.
    ChunkCounts counts(distinct, slots.size());
    {
        auto rows = conn.query_int64_cached(kChunkRowBound);
        if (!rows.ok()) return rows::query_failed(rows.error());
        if (static_cast<uint64_t>(slots.size()) * kLookupRowsPerChunk < static_cast<uint64_t>(*rows)) {
            auto stmt = conn.prepare_cached(kChunkTextById);
            if (!stmt.ok()) return rows::query_failed(stmt.error());
            for (uint32_t slot = 0; slot < slots.size(); ++slot) {
                const std::string_view key = slots.key(slot);
                QV_CHECK(key[0] == 't' ? stmt->bind(1, key.substr(1)) : stmt->bind(1, sqlite::Blob(key.substr(1))));
                QV_TRY(found, step(*stmt));
                if (found) counts.add(slot, text_column(*stmt, 0));
                stmt->reset();
            }
        } else {
            // One pass over the table; as above, a row's bucket is fetched
            // while the row before is counted.
            auto stmt = conn.prepare_cached(kEveryChunkText);
            if (!stmt.ok()) return rows::query_failed(stmt.error());
            struct Row {
                std::string key, text;
                bool is_text = false;
                uint64_t hash = 0;
            } row, pending;
            bool have_pending = false;
            while (true) {
                QV_TRY(more, step(*stmt));
                const bool usable = more && read_key(*stmt, 0, row.key);
                if (usable) {
                    row.hash = ChunkSlots::hash_of(row.key);
                    slots.prefetch(row.hash);
                    const auto text = text_column(*stmt, 1);
                    row.is_text = text.has_value();
                    if (text) row.text.assign(*text);
                }
                if (have_pending) {
                    const uint32_t slot = slots.find(pending.key, pending.hash);
                    if (slot != ChunkSlots::kNone) {
                        counts.add(slot,
                                   pending.is_text ? std::optional<std::string_view>(pending.text) : std::nullopt);
                    }
                    have_pending = false;
                }
                if (!more) break;
                if (usable) {
                    std::swap(row, pending);
                    have_pending = true;
                }
            }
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

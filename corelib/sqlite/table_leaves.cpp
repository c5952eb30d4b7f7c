#include "corelib/sqlite/table_leaves.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <unordered_set>

#include "corelib/sqlite/big_endian.h"

namespace qv::sqlite {
namespace {

constexpr std::string_view kTableRoot = "SELECT rootpage FROM sqlite_schema WHERE type = 'table' AND name = ?1";
// Leaves read on threads of their own: at most this many threads, each for
// at least this many leaves (a megabyte of pages: fewer cost less than the
// thread).
constexpr size_t kLeafThreads = 3;
constexpr size_t kLeavesPerThread = 256;

constexpr uint64_t kMul1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kMul2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kMul3 = 0x165667B19E3779F9ULL;

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint64_t round(uint64_t acc, uint64_t word) { return rotl(acc + word * kMul2, 31) * kMul1; }

// A 64-bit hash of `bytes` continued from `seed`: four lanes over 32-byte
// blocks (pages are whole blocks), so a page hashes at memory speed.
uint64_t hash_bytes(std::span<const unsigned char> bytes, uint64_t seed) {
    const unsigned char* p = bytes.data();
    const size_t n = bytes.size();
    uint64_t lane[4] = {seed + kMul1 + kMul2, seed + kMul2, seed, seed - kMul1};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        lane[0] = round(lane[0], load64(p + i));
        lane[1] = round(lane[1], load64(p + i + 8));
        lane[2] = round(lane[2], load64(p + i + 16));
        lane[3] = round(lane[3], load64(p + i + 24));
    }
    uint64_t h = rotl(lane[0], 1) + rotl(lane[1], 7) + rotl(lane[2], 12) + rotl(lane[3], 18) + n;
    for (; i < n; ++i) h = rotl(h ^ (p[i] * kMul3), 11) * kMul1;
    h ^= h >> 33;
    h *= kMul2;
    h ^= h >> 29;
    h *= kMul3;
    h ^= h >> 32;
    return h;
}

// The hash `h` of a leaf's bytes continued over the overflow pages its
// cells lead to (the same when none), each chain followed to its end or to
// `page_count` pages, each page read into `page` (sized as a page) by
// `fetch(number)`; nullopt when `fetch` could not (false).
template <class Fetch>
Result<std::optional<uint64_t>> hash_with_overflow(uint64_t h, const BtreePage& leaf, uint32_t page_count,
                                                   std::vector<unsigned char>& page, std::unordered_set<uint32_t>& seen,
                                                   Fetch fetch) {
    for (uint32_t first : leaf.overflow) {
        seen.clear();
        for (uint32_t at = first; at != 0 && at <= page_count && seen.insert(at).second;) {
            QV_TRY(fetched, fetch(at));
            if (!fetched) return std::optional<uint64_t>();
            h = hash_bytes(page, h);
            at = next_overflow_page(page);
        }
    }
    return std::optional<uint64_t>(h);
}

}  // namespace

void lay_leaves(TableLeaves& kept, std::span<const TableLeaf> now) {
    if (now.empty()) return;
    TableLeaves out;
    out.reserve(kept.size() + now.size());
    size_t k = 0;
    for (const TableLeaf& leaf : now) {
        // The kept leaves wholly below it stay; those overlapping it go.
        for (; k < kept.size() && kept[k].hi < leaf.lo; ++k) out.push_back(kept[k]);
        for (; k < kept.size() && kept[k].lo <= leaf.hi; ++k) {}
        out.push_back(leaf);
    }
    for (; k < kept.size(); ++k) out.push_back(kept[k]);
    kept = std::move(out);
}

Result<uint64_t> hash_leaf(StatePages& pages, std::span<const unsigned char> bytes, const BtreePage& leaf,
                           uint32_t page_count) {
    std::vector<unsigned char> page(bytes.size());
    std::unordered_set<uint32_t> seen;
    QV_TRY(h, hash_with_overflow(hash_bytes(bytes, 0), leaf, page_count, page, seen, [&](uint32_t at) -> Result<bool> {
               QV_CHECK(pages.read(at, page));
               return true;
           }));
    return *h;
}

LeafReader::LeafReader(StatePages& pages) : pages_(pages) {
    if (!pages.valid()) return;
    std::vector<unsigned char> first(static_cast<size_t>(pages.page_size()));
    if (!pages.read(1, first).ok()) return;
    reserved_ = first[kReservedBytesAt];
    // 0 in files of old versions of SQLite: no bound then but the chains' own ends.
    if (const uint32_t count = u32_at(first.data() + kPageCountAt); count > 0) page_count_ = count;
    valid_ = true;
}

// What one thread reads of the leaves found: each leaf's page, its
// overflow pages, their hash and its rows.
class LeafReader::Worker {
public:
    explicit Worker(LeafReader& reader)
        : reader_(reader),
          bytes_(static_cast<size_t>(reader.pages_.page_size())),
          overflow_(static_cast<size_t>(reader.pages_.page_size())) {}

    enum class Outcome { Read, NoTree, InLog };

    // Reads leaf `at` into `leaf` (its rows into `keys` when it differs from
    // `kept`'s); with `file_only`, only pages the database file holds (a
    // page of the log: InLog, left to the reader's own thread).
    Result<Outcome> read(const Found& at, const TableLeaves* kept, bool file_only, TableLeaf& leaf, bool& changed,
                         std::vector<int64_t>& keys) {
        QV_TRY(in_place, fetch(at.page, bytes_, file_only));
        if (!in_place) return Outcome::InLog;
        const TableLeaf* same = nullptr;  // the kept leaf of its range
        if (kept) {
            auto it = std::lower_bound(kept->begin(), kept->end(), at.lo,
                                       [](const TableLeaf& k, int64_t v) { return k.lo < v; });
            if (it != kept->end() && it->lo == at.lo && it->hi == at.hi) same = &*it;
        }
        // The bytes of a kept leaf whose cells spill nowhere: the same rows,
        // read and checked when it was kept.
        const uint64_t own = hash_bytes(bytes_, 0);
        if (same && !same->spills && same->hash == own) {
            leaf = *same;
            changed = false;
            return Outcome::Read;
        }
        if (!read_btree_page(bytes_, at.page, reader_.reserved_, node_) || node_.kind != BtreePage::Kind::TableLeaf) {
            return Outcome::NoTree;
        }
        for (size_t i = 0; i < node_.keys.size(); ++i) {
            if (node_.keys[i] < at.lo || node_.keys[i] > at.hi) return Outcome::NoTree;
            if (i > 0 && node_.keys[i] <= node_.keys[i - 1]) return Outcome::NoTree;
        }
        QV_TRY(h, hash_with_overflow(own, node_, reader_.page_count_, overflow_, seen_,
                                     [&](uint32_t p) { return fetch(p, overflow_, file_only); }));
        if (!h) return Outcome::InLog;
        leaf = TableLeaf{at.lo, at.hi, *h, !node_.overflow.empty()};
        changed = kept && !(same && *same == leaf);
        if (changed) keys = std::move(node_.keys);
        return Outcome::Read;
    }

private:
    // Reads page `page` into `out`; false when `file_only` and the log holds it.
    Result<bool> fetch(uint32_t page, std::vector<unsigned char>& out, bool file_only) {
        if (!file_only) {
            QV_CHECK(reader_.pages_.read(page, out));
            return true;
        }
        if (!reader_.pages_.in_file(page)) return false;
        QV_CHECK(reader_.pages_.read_file(page, out));
        return true;
    }

    LeafReader& reader_;
    std::vector<unsigned char> bytes_;
    std::vector<unsigned char> overflow_;
    BtreePage node_;
    std::unordered_set<uint32_t> seen_;
};

Result<std::optional<LeavesRead>> LeafReader::read(uint32_t root, int64_t from, size_t most, const TableLeaves* kept) {
    using Out = std::optional<LeavesRead>;
    if (!valid_) return Out();
    visited_.clear();
    found_.clear();
    depth_ = -1;
    QV_TRY(ok, walk(root, 0, INT64_MIN, INT64_MAX, from, most));
    if (!ok) return Out();

    // The leaves read on threads of their own when many, each a run of them;
    // those a thread left (a page of the log) are read here after.
    const size_t n = found_.size();
    std::vector<TableLeaf> leaves(n);
    std::vector<uint8_t> changed(n, 0);
    std::vector<std::vector<int64_t>> keys(n);
    std::vector<uint8_t> outcome(n, static_cast<uint8_t>(Worker::Outcome::InLog));
    auto run = [&](size_t begin, size_t end, bool file_only, Status& status) {
        Worker worker(*this);
        for (size_t i = begin; i < end; ++i) {
            if (outcome[i] != static_cast<uint8_t>(Worker::Outcome::InLog)) continue;
            bool differs = false;
            auto got = worker.read(found_[i], kept, file_only, leaves[i], differs, keys[i]);
            if (!got.ok()) {
                status = got.error();
                return;
            }
            outcome[i] = static_cast<uint8_t>(*got);
            changed[i] = differs;
            if (*got == Worker::Outcome::NoTree) return;
        }
    };
    const size_t threads = n >= kLeavesPerThread * 2 ? std::min(kLeafThreads, n / kLeavesPerThread) : 1;
    std::vector<Status> statuses(threads, Status::Ok());
    if (threads > 1) {
        std::vector<std::thread> started;
        const size_t per = (n + threads - 1) / threads;
        for (size_t t = 1; t < threads; ++t) {
            try {
                started.emplace_back(run, t * per, std::min(n, (t + 1) * per), true, std::ref(statuses[t]));
            } catch (...) {
                break;  // the leaves of a thread not started are read below
            }
        }
        run(0, std::min(n, per), true, statuses[0]);
        for (auto& t : started) t.join();
    }
    Status mine = Status::Ok();
    run(0, n, false, mine);
    for (const Status& st : statuses) QV_CHECK(st);
    QV_CHECK(mine);
    LeavesRead out;
    out.leaves.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (outcome[i] != static_cast<uint8_t>(Worker::Outcome::Read)) return Out();
        out.leaves.push_back(leaves[i]);
        if (changed[i]) out.changed.push_back(RowSpan{leaves[i].lo, leaves[i].hi, std::move(keys[i]), true});
    }
    return Out(std::move(out));
}

Result<bool> LeafReader::walk(uint32_t page, int level, int64_t lo, int64_t hi, int64_t from, size_t most) {
    if (level > kMaxBtreeDepth || page == 0 || page > page_count_) return false;
    if (!visited_.insert(page).second) return false;  // a page twice: no tree
    if (bytes_.empty()) bytes_.resize(static_cast<size_t>(pages_.page_size()));
    QV_CHECK(pages_.read(page, bytes_));
    // Sized once: a parent's page stays where it is while its children are read.
    if (nodes_.empty()) nodes_.resize(kMaxBtreeDepth + 1);
    BtreePage* node = &nodes_[static_cast<size_t>(level)];
    if (!read_btree_page(bytes_, page, reserved_, *node) || !node->table()) return false;
    if (node->leaf()) {
        if (depth_ < 0) depth_ = level;
        if (level != depth_) return false;
        found_.push_back(Found{page, lo, hi});
        return true;
    }
    int64_t child_lo = lo;
    for (size_t i = 0; i < node->children.size(); ++i) {
        if (most != 0 && found_.size() >= most) break;
        const bool last = i + 1 == node->children.size();
        const int64_t child_hi = last ? hi : node->keys[i];
        if (child_hi < child_lo || child_hi > hi) return false;  // dividers out of order
        if (child_hi >= from) {
            // Leaves are met at the depth of the first one: a child one
            // level above it is a leaf, read with the others.
            const uint32_t child = node->children[i];
            if (depth_ >= 0 && level + 1 == depth_) {
                if (child == 0 || child > page_count_ || !visited_.insert(child).second) return false;
                found_.push_back(Found{child, child_lo, child_hi});
            } else {
                QV_TRY(ok, walk(child, level + 1, child_lo, child_hi, from, most));
                if (!ok) return false;
            }
        }
        if (last) break;
        if (child_hi == INT64_MAX) return false;  // no range left for the next child
        child_lo = child_hi + 1;
    }
    return true;
}

Result<std::optional<uint32_t>> table_root(Connection& conn, std::string_view table) {
    using Out = std::optional<uint32_t>;
    QV_TRY(stmt, conn.prepare_cached(kTableRoot));
    QV_CHECK(stmt.bind(1, table));
    QV_TRY(found, stmt.step());
    if (!found) return Out();
    const int64_t root = stmt.column_int64(0);
    stmt.reset();
    if (root <= 0 || root > UINT32_MAX) return Out();
    return Out(static_cast<uint32_t>(root));
}

}  // namespace qv::sqlite

#include "corelib/sqlite/rows_written.h"

#include <algorithm>
#include <unordered_set>

#include "corelib/sqlite/big_endian.h"
#include "corelib/sqlite/btree_page.h"
#include "corelib/sqlite/log_pages.h"
#include "corelib/sqlite/table_leaves.h"

namespace qv::sqlite {
namespace {

constexpr std::string_view kPageSize = "PRAGMA page_size";
// The file header's fields (fileformat2.html, "The Database Header").
constexpr size_t kFirstTrunkAt = 32;
constexpr size_t kFreePagesAt = 36;

// Reads the pages of the state `to` and places the written ones.
class Placer {
public:
    Placer(StatePages& pages, size_t reserved, std::unordered_set<uint32_t> written)
        : pages_(pages), reserved_(reserved), written_(std::move(written)), bytes_(pages.page_size()) {}

    // Page `number` as a b-tree page; nullopt when it is none. Error: the read's.
    Result<std::optional<BtreePage>> btree(uint32_t number) {
        QV_CHECK(pages_.read(number, bytes_));
        return read_btree_page(bytes_, number, reserved_);
    }

    // The spans of the table whose root is `root`; nullopt when its pages
    // cannot tell (see rows_written_since). With `leaves`, the leaves read
    // (those written and those whose range may have moved) go there.
    Result<std::optional<std::vector<RowSpan>>> spans_of(uint32_t root, TableLeaves* leaves) {
        leaves_ = leaves;
        std::vector<RowSpan> spans;
        // The depth of the tree, down its first children: every leaf is as deep.
        int depth = 0;
        for (uint32_t page = root;; ++depth) {
            if (depth > kMaxBtreeDepth) return std::optional<std::vector<RowSpan>>();
            QV_TRY(read, btree(page));
            if (!read || !read->table()) return std::optional<std::vector<RowSpan>>();
            if (read->leaf()) break;
            page = read->children.front();
        }
        QV_TRY(ok, walk(root, 0, depth, INT64_MIN, INT64_MAX, false, spans));
        if (!ok) return std::optional<std::vector<RowSpan>>();
        std::sort(spans.begin(), spans.end(), [](const RowSpan& a, const RowSpan& b) { return a.lo < b.lo; });
        if (leaves) {
            std::sort(leaves->begin(), leaves->end(),
                      [](const TableLeaf& a, const TableLeaf& b) { return a.lo < b.lo; });
        }
        return std::optional<std::vector<RowSpan>>(std::move(spans));
    }

    // Whether every written page not of the tables placed is one whose bytes
    // hold no row of them: a page of another b-tree, an overflow page that a
    // cell of a written b-tree page leads to, or a free page.
    Result<bool> rest_placed() {
        std::vector<uint32_t> left;
        std::vector<uint32_t> chains = chains_;  // first overflow pages of written cells
        for (uint32_t page : written_) {
            if (placed_.count(page)) continue;
            QV_TRY(read, btree(page));
            if (read) {
                chains.insert(chains.end(), read->overflow.begin(), read->overflow.end());
            } else {
                left.push_back(page);
            }
        }
        if (left.empty()) return true;
        std::unordered_set<uint32_t> unplaced(left.begin(), left.end());
        // Each chain once, at most as many pages as the file holds.
        std::unordered_set<uint32_t> seen;
        for (uint32_t page : chains) {
            while (page != 0 && !unplaced.empty() && seen.insert(page).second && page <= page_count_) {
                unplaced.erase(page);
                QV_CHECK(pages_.read(page, bytes_));
                page = next_overflow_page(bytes_);
            }
        }
        if (unplaced.empty()) return true;
        // The free pages: trunks, each listing leaves, from the header.
        QV_CHECK(pages_.read(1, bytes_));
        uint32_t trunk = u32_at(bytes_.data() + kFirstTrunkAt);
        uint64_t left_to_list = u32_at(bytes_.data() + kFreePagesAt);
        std::unordered_set<uint32_t> trunks;
        while (trunk != 0 && trunk <= page_count_ && trunks.insert(trunk).second && !unplaced.empty()) {
            unplaced.erase(trunk);
            QV_CHECK(pages_.read(trunk, bytes_));
            const uint32_t next = u32_at(bytes_.data());
            const uint64_t listed = u32_at(bytes_.data() + 4);
            const uint64_t fits = (bytes_.size() - 8) / 4;
            for (uint64_t i = 0; i < std::min(listed, fits); ++i) unplaced.erase(u32_at(bytes_.data() + 8 + 4 * i));
            if (left_to_list < listed + 1) break;
            left_to_list -= listed + 1;
            trunk = next;
        }
        return unplaced.empty();
    }

    void set_page_count(uint32_t count) { page_count_ = count; }

private:
    // The spans under interior or leaf page `page` at `level` (the root's
    // 0) of a tree whose leaves are at `depth`, its rows in [lo, hi].
    // `moved`: that range may not be the one `from` gave it (a page above
    // was written). A page no commit wrote holds the dividers it held, so
    // of its children only the first and the last may have another range
    // then; every child of a written page may.
    Result<bool> walk(uint32_t page, int level, int depth, int64_t lo, int64_t hi, bool moved,
                      std::vector<RowSpan>& spans) {
        if (!visited_.insert(page).second) return false;  // a page twice: no tree
        placed_.insert(page);
        QV_TRY(read, btree(page));
        if (!read || !read->table() || read->leaf() != (level == depth)) return false;
        const bool written = written_.count(page) > 0;
        if (read->leaf()) {
            // Only a root is met as a leaf here.
            if (!written) return true;
            return add_leaf(std::move(*read), lo, hi, true, spans);
        }
        const BtreePage node = std::move(*read);
        const bool bottom = level + 1 == depth;
        int64_t from = lo;
        for (size_t i = 0; i < node.children.size(); ++i) {
            const bool last = i + 1 == node.children.size();
            const int64_t to = last ? hi : node.keys[i];
            if (to < from || to > hi) return false;  // dividers out of order
            const uint32_t child = node.children[i];
            const bool child_moved = written || (moved && (i == 0 || last));
            if (bottom) {
                const bool child_written = written_.count(child) > 0;
                if (child_moved || child_written) {
                    if (!visited_.insert(child).second) return false;
                    placed_.insert(child);
                    QV_TRY(leaf, btree(child));
                    if (!leaf || leaf->kind != BtreePage::Kind::TableLeaf) return false;
                    QV_TRY(added, add_leaf(std::move(*leaf), from, to, child_written, spans));
                    if (!added) return false;
                }
            } else {
                QV_TRY(ok, walk(child, level + 1, depth, from, to, child_moved, spans));
                if (!ok) return false;
            }
            if (last) break;
            if (to == INT64_MAX) return false;  // no range left for the next child
            from = to + 1;
        }
        return true;
    }

    // Takes the leaf whose bytes were read last.
    Result<bool> add_leaf(BtreePage leaf, int64_t lo, int64_t hi, bool written, std::vector<RowSpan>& spans) {
        for (size_t i = 0; i < leaf.keys.size(); ++i) {
            if (leaf.keys[i] < lo || leaf.keys[i] > hi) return false;
            if (i > 0 && leaf.keys[i] <= leaf.keys[i - 1]) return false;
        }
        if (leaves_) {
            QV_TRY(hash, hash_leaf(pages_, bytes_, leaf, page_count_));
            leaves_->push_back(TableLeaf{lo, hi, hash, !leaf.overflow.empty()});
        }
        // A written cell's overflow pages are its own; those of a cell on a
        // leaf no commit wrote must not have been written either.
        if (written) chains_.insert(chains_.end(), leaf.overflow.begin(), leaf.overflow.end());
        spans.push_back(RowSpan{lo, hi, std::move(leaf.keys), written});
        return true;
    }

    StatePages& pages_;
    size_t reserved_;
    std::unordered_set<uint32_t> written_;
    std::unordered_set<uint32_t> placed_;   // pages of the tables walked
    std::unordered_set<uint32_t> visited_;  // of the walk under way
    std::vector<uint32_t> chains_;          // first overflow pages of the written leaves' cells
    std::vector<unsigned char> bytes_;
    uint32_t page_count_ = UINT32_MAX;
    TableLeaves* leaves_ = nullptr;  // of the table under way, when asked
};

}  // namespace

Result<std::optional<std::vector<std::vector<RowSpan>>>> rows_written_since(Connection& conn, const StateId& from,
                                                                            const StateId& to,
                                                                            std::span<const std::string_view> tables,
                                                                            std::vector<TableLeaves>* leaves) {
    using Out = std::optional<std::vector<std::vector<RowSpan>>>;
    QV_TRY(page_size, conn.query_int64_cached(kPageSize));
    StatePages pages(conn, to, page_size);
    if (!pages.valid()) return Out();
    auto written = pages.written_since(from);
    if (!written) return Out();
    std::vector<std::vector<RowSpan>> out(tables.size());
    if (leaves) leaves->assign(tables.size(), TableLeaves());
    if (written->empty()) return Out(std::move(out));

    std::vector<unsigned char> first(static_cast<size_t>(page_size));
    QV_CHECK(pages.read(1, first));
    Placer placer(pages, first[kReservedBytesAt], std::unordered_set<uint32_t>(written->begin(), written->end()));
    // The header's page count bounds the chains followed (0 in files of old
    // versions of SQLite: no bound then but the chains' own ends).
    if (const uint32_t count = u32_at(first.data() + kPageCountAt); count > 0) placer.set_page_count(count);
    for (size_t t = 0; t < tables.size(); ++t) {
        QV_TRY(root, table_root(conn, tables[t]));
        if (!root) return Out();
        QV_TRY(spans, placer.spans_of(*root, leaves ? &(*leaves)[t] : nullptr));
        if (!spans) return Out();
        out[t] = std::move(*spans);
    }
    QV_TRY(placed, placer.rest_placed());
    if (!placed) return Out();
    return Out(std::move(out));
}

}  // namespace qv::sqlite

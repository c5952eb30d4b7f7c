// The leaves of a table's b-tree as one committed state holds them, each
// told by the range of rowids the pages above it give it and a hash of its
// bytes with those of the overflow pages its cells lead to. A leaf of one
// range and hash in two states holds the same rows in both: every row of
// the range, in the same bytes.
//
// A copy kept in memory of a table's rows keeps the leaves it read them
// from. Where the log cannot tell what commits changed since (it began again
// after them, its frames were written over or cut off), the copy reads every
// leaf of the table now and reads again only the rows of those that differ
// from the ones it kept: the table's pages are read, never all its rows
// through SQL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "corelib/sqlite/btree_page.h"
#include "corelib/sqlite/log_pages.h"
#include "corelib/sqlite/rows_written.h"
#include "corelib/util/result.h"

namespace qv::sqlite {

struct TableLeaf {
    int64_t lo = INT64_MIN;  // the range of rowids the leaf holds, inclusive
    int64_t hi = INT64_MAX;
    uint64_t hash = 0;    // of its bytes and its cells' overflow pages
    bool spills = false;  // a cell leads to overflow pages
    bool operator==(const TableLeaf&) const = default;
};

// Leaves of one table, ascending by range, no two ranges overlapping (they
// may leave rowids uncovered).
using TableLeaves = std::vector<TableLeaf>;

// `kept` with each of `now` (ascending, not overlapping) in place of the kept
// leaves whose ranges overlap it.
void lay_leaves(TableLeaves& kept, std::span<const TableLeaf> now);

// The hash of a leaf page whose bytes are `bytes` (read from `pages`, whose
// `reserved` bytes end each page; `leaf` is those bytes read), folding in the
// bytes of every overflow page its cells lead to, each chain followed to its
// end or to `page_count` pages. Error: the reads'.
Result<uint64_t> hash_leaf(StatePages& pages, std::span<const unsigned char> bytes, const BtreePage& leaf,
                           uint32_t page_count);

// What a reading of a table's leaves found.
struct LeavesRead {
    TableLeaves leaves;  // each leaf read, ascending
    // The leaves read with no leaf of equal range and hash among those kept,
    // as written spans listing their rows (RowSpan.written).
    std::vector<RowSpan> changed;
};

// Reads the leaves of a table of the state the read transaction open on a
// connection reads: its pages through a StatePages of that state.
class LeafReader {
public:
    // Reads page 1's header (the page count and reserved bytes) from `pages`.
    explicit LeafReader(StatePages& pages);

    // Whether page 1 could be read.
    bool valid() const { return valid_; }

    // The leaves of the table whose b-tree is rooted at `root`, from the one
    // whose range holds rowid `from` on, at most `most` of them (0: no
    // limit), in order; `changed` against `kept` when given. nullopt when
    // the pages are no table b-tree (a page of another kind, a page met
    // twice, dividers or rowids out of order, leaves at different depths).
    // Many leaves are read on a few threads of their own (those the
    // database file holds; the log's are read on the caller's). Error: the
    // reads'.
    Result<std::optional<LeavesRead>> read(uint32_t root, int64_t from, size_t most, const TableLeaves* kept);

private:
    class Worker;
    // A leaf found: its page and the range its parents give it.
    struct Found {
        uint32_t page = 0;
        int64_t lo = INT64_MIN;
        int64_t hi = INT64_MAX;
    };
    // Finds the leaves under page `page` at `level` (the root's 0), its rows
    // in [lo, hi], reading the interior pages above them; false when the
    // pages are no table b-tree.
    Result<bool> walk(uint32_t page, int level, int64_t lo, int64_t hi, int64_t from, size_t most);

    StatePages& pages_;
    bool valid_ = false;
    size_t reserved_ = 0;
    uint32_t page_count_ = UINT32_MAX;
    std::vector<unsigned char> bytes_;
    std::vector<BtreePage> nodes_;          // the page of each level of the walk under way
    std::unordered_set<uint32_t> visited_;  // of the read under way
    std::vector<Found> found_;              // of the read under way, in order
    int depth_ = -1;                        // of its leaves, once one is met
};

// The root page of the rowid table `table` in the schema of `conn`'s
// snapshot; nullopt when there is no such table. Error: the query's.
Result<std::optional<uint32_t>> table_root(Connection& conn, std::string_view table);

}  // namespace qv::sqlite

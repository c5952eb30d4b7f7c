// One page of a database's b-trees, read as SQLite's file format lays it out
// (fileformat2.html, "B-tree Pages"): what a reader needs to tell which rows
// a page holds and which pages it leads to, without SQLite's own reading.
// Used to find the rows that commits wrote from the pages they wrote
// (rows_written.h); nothing here writes a page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::sqlite {

// Fields of the database file's header at the start of page 1
// (fileformat2.html, "The Database Header"): the bytes reserved at the end
// of each page, and the file's size in pages (0 in files of old versions).
inline constexpr size_t kReservedBytesAt = 20;
inline constexpr size_t kPageCountAt = 28;
// A b-tree deeper than this is no b-tree of a file SQLite wrote.
inline constexpr int kMaxBtreeDepth = 40;

struct BtreePage {
    enum class Kind : uint8_t { TableLeaf, TableInterior, IndexLeaf, IndexInterior };
    Kind kind = Kind::TableLeaf;
    // A table page's cells in order: a leaf's rowids, an interior page's
    // dividers (every rowid under the cell's child is at most its divider).
    std::vector<int64_t> keys;
    // An interior page's children: each cell's, then the right-most one.
    std::vector<uint32_t> children;
    // The first overflow page of each cell whose payload spills.
    std::vector<uint32_t> overflow;

    bool leaf() const { return kind == Kind::TableLeaf || kind == Kind::IndexLeaf; }
    bool table() const { return kind == Kind::TableLeaf || kind == Kind::TableInterior; }
};

// Reads `page` (the bytes of page number `number`, page 1 after the file's
// 100-byte header) as a b-tree page whose last `reserved` bytes are not the
// tree's. nullopt when it is not one whole b-tree page: another type byte,
// or a cell count, cell pointer, varint or payload that runs outside the
// page (an overflow or freelist page, or bytes of no page).
std::optional<BtreePage> read_btree_page(std::span<const unsigned char> page, uint32_t number, size_t reserved);
// The same into `out` (its vectors' room reused); false where that gives nullopt.
bool read_btree_page(std::span<const unsigned char> page, uint32_t number, size_t reserved, BtreePage& out);

// The page an overflow page leads to (0: the chain ends there).
uint32_t next_overflow_page(std::span<const unsigned char> page);

}  // namespace qv::sqlite

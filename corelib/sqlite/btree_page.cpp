/*
 * Decodes one SQLite b-tree page into its rowids or dividers, its child page numbers and the first
 * page of each overflow chain. The page header gives the kind and the cell count, the pointer
 * array leads to each cell, and a Bytes cursor reads the cell's fields within the usable part of
 * the page. Payloads are skipped, not read: local_bytes tells how far to step to reach the
 * overflow page number behind them. The first malformed field ends the reading with false, and
 * `out` may then be partly filled.
 */
#include "corelib/sqlite/btree_page.h"

#include "corelib/sqlite/big_endian.h"

namespace qv::sqlite {
namespace {

constexpr size_t kFileHeader = 100;  // before page 1's b-tree header
constexpr unsigned char kIndexInterior = 2;
constexpr unsigned char kTableInterior = 5;
constexpr unsigned char kIndexLeaf = 10;
constexpr unsigned char kTableLeaf = 13;

// A cursor over one page's bytes, [at, end): every read is checked.
struct Bytes {
    const unsigned char* base;
    size_t at;
    size_t end;

    // SQLite's varint: 1 to 9 bytes, big-endian, the ninth whole.
    bool varint(uint64_t& out) {
        // Each of the first eight bytes adds seven bits, and its high bit says that more follow:
        // 0x81 0x00 gives (1 << 7) | 0 = 128.
        out = 0;
        for (int i = 0; i < 9; ++i) {
            if (at >= end) return false;
            const unsigned char b = base[at++];
            if (i == 8) {
                out = (out << 8) | b;
                return true;
            }
            out = (out << 7) | (b & 0x7f);
            if ((b & 0x80) == 0) return true;
        }
        return true;
    }
    bool u32(uint32_t& out) {
        if (at > end || end - at < 4) return false;
        out = u32_at(base + at);
        at += 4;
        return true;
    }
};

// The bytes of a payload of `payload` bytes kept on the page, and whether
// the rest spills (the file format's rule: up to `most` bytes stay; past
// that, `least` plus what fills whole overflow pages).
size_t local_bytes(uint64_t payload, size_t usable, bool table_leaf, bool& spills) {
    // With 4096 usable bytes a table leaf has most = 4061 and least = 489. A payload of 5000 gives
    // k = 489 + 4511 % 4092 = 908, so 908 bytes stay and 4092 fill one overflow page. A payload of
    // 4500 gives k = 4500, which is over most, so only 489 stay.
    const uint64_t most = table_leaf ? usable - 35 : (usable - 12) * 64 / 255 - 23;
    spills = payload > most;
    if (!spills) return static_cast<size_t>(payload);
    const uint64_t least = (usable - 12) * 32 / 255 - 23;
    const uint64_t k = least + (payload - least) % (usable - 4);
    return static_cast<size_t>(k <= most ? k : least);
}

}  // namespace

std::optional<BtreePage> read_btree_page(std::span<const unsigned char> page, uint32_t number, size_t reserved) {
    BtreePage out;
    if (!read_btree_page(page, number, reserved, out)) return std::nullopt;
    return out;
}

bool read_btree_page(std::span<const unsigned char> page, uint32_t number, size_t reserved, BtreePage& out) {
    // The smallest usable size the format allows is 480 bytes.
    if (page.size() < 512 || reserved >= page.size() || page.size() - reserved < 480) return false;
    const size_t usable = page.size() - reserved;
    const size_t head = number == 1 ? kFileHeader : 0;
    const unsigned char* p = page.data();
    out.keys.clear();
    out.children.clear();
    out.overflow.clear();
    size_t header_size = 8;
    switch (p[head]) {
        case kTableLeaf: out.kind = BtreePage::Kind::TableLeaf; break;
        case kTableInterior: out.kind = BtreePage::Kind::TableInterior; break;
        case kIndexLeaf: out.kind = BtreePage::Kind::IndexLeaf; break;
        case kIndexInterior: out.kind = BtreePage::Kind::IndexInterior; break;
        default: return false;
    }
    // An interior page's header has four more bytes, which hold the right-most child.
    if (!out.leaf()) header_size = 12;
    if (head + header_size > usable) return false;
    const uint32_t cells = u16_at(p + head + 3);
    const size_t pointers = head + header_size;
    if (pointers + 2 * size_t{cells} > usable) return false;
    const bool table_leaf = out.kind == BtreePage::Kind::TableLeaf;
    for (uint32_t i = 0; i < cells; ++i) {
        const size_t at = u16_at(p + pointers + 2 * i);
        // Cell pointers count from the start of the page, on page 1 too, so `head` is not added to
        // them. A cell may not begin inside the header or the pointer array.
        if (at < pointers + 2 * size_t{cells} || at >= usable) return false;
        Bytes b{p, at, usable};
        if (!out.leaf()) {
            uint32_t child = 0;
            if (!b.u32(child) || child == 0) return false;
            out.children.push_back(child);
        }
        // A table's interior cell is only a child and a divider; an index's interior cell goes on
        // to a payload, like a leaf's.
        if (out.kind == BtreePage::Kind::TableInterior) {
            uint64_t key = 0;
            if (!b.varint(key)) return false;
            out.keys.push_back(static_cast<int64_t>(key));
            continue;
        }
        uint64_t payload = 0;
        if (!b.varint(payload)) return false;
        if (table_leaf) {
            uint64_t rowid = 0;
            if (!b.varint(rowid)) return false;
            out.keys.push_back(static_cast<int64_t>(rowid));
        }
        bool spills = false;
        const size_t local = local_bytes(payload, usable, table_leaf, spills);
        // The cursor cannot be past `usable` here, as varint stops at the end, so the subtraction
        // does not wrap.
        if (local > usable - b.at) return false;
        b.at += local;
        if (spills) {
            uint32_t first = 0;
            if (!b.u32(first) || first == 0) return false;
            out.overflow.push_back(first);
        }
    }
    // The right-most child has no cell, so a table interior page with 3 cells yields 3 keys and 4
    // children.
    if (!out.leaf()) {
        const uint32_t right = u32_at(p + head + 8);
        if (right == 0) return false;
        out.children.push_back(right);
    }
    return true;
}

uint32_t next_overflow_page(std::span<const unsigned char> page) { return page.size() < 4 ? 0 : u32_at(page.data()); }

}  // namespace qv::sqlite

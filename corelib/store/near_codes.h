// An index of 128-bit text signatures that finds the stored ones within two
// bits of a query without comparing the query against each of them.
//
// Two differing bits fall into at most two of three disjoint blocks of the
// 128 bits, so a signature within two bits of the query equals it on at
// least one block. Each block keeps hash chains from its value to the
// positions holding it; only the positions on the query's three chains are
// compared bit by bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corelib/store/sparse_code.h"

namespace qv::store {

class NearCodeIndex {
public:
    // Appends a signature; its position is the number added before it.
    void add(const SparseCode& code);
    // Empties the index.
    void clear();
    size_t size() const { return codes_.size(); }
    const SparseCode& at(size_t position) const { return codes_[position]; }

    // Positions of the signatures at Hamming distance <= 2 from `code`,
    // ascending: the ones a scan in order of addition would find.
    std::vector<size_t> within_two_bits(const SparseCode& code) const;

private:
    static constexpr size_t kBlocks = 3;
    static constexpr uint32_t kNone = UINT32_MAX;

    // The value of one block of a signature.
    static uint64_t block(const SparseCode& code, size_t b);
    size_t slot(uint64_t value) const;
    // Links position `p` into the chain of each of its blocks.
    void link(size_t p);
    // Rebuilds the chains over twice as many heads.
    void grow();

    std::vector<SparseCode> codes_;
    std::array<std::vector<uint32_t>, kBlocks> heads_;  // slot -> newest position, or kNone
    std::array<std::vector<uint32_t>, kBlocks> next_;   // position -> next older one in its chain
    int shift_ = 64;                                    // slot = hash >> shift_
};

}  // namespace qv::store

/*
 * Hashes three blocks of every signature into chained tables, so that a lookup visits a few
 * chains. add() stores a code, then links it or, once codes outnumber heads, lets grow() relink
 * them all. within_two_bits() walks the query's three chains and confirms candidates by their full
 * distance.
 */
#include "corelib/store/near_codes.h"

#include <algorithm>

namespace qv::store {
namespace {

// Blocks of 43, 43 and 42 bits: bits 0-42, 43-85 and 86-127.
constexpr uint64_t kLow43 = (uint64_t{1} << 43) - 1;
constexpr uint64_t kLow22 = (uint64_t{1} << 22) - 1;
constexpr size_t kFirstHeads = 1024;
// Fibonacci hashing: the top bits of the product are well mixed.
constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;

}  // namespace

uint64_t NearCodeIndex::block(const SparseCode& code, size_t b) {
    switch (b) {
        case 0: return code.low & kLow43;
        // The middle block straddles both words: the top 21 bits of low, with 22 bits of high
        // placed above them.
        case 1: return (code.low >> 43) | ((code.high & kLow22) << 21);
        default: return code.high >> 22;
    }
}

size_t NearCodeIndex::slot(uint64_t value) const { return static_cast<size_t>((value * kMultiplier) >> shift_); }

void NearCodeIndex::link(size_t p) {
    for (size_t b = 0; b < kBlocks; ++b) {
        uint32_t& head = heads_[b][slot(block(codes_[p], b))];
        // This lands at next_[b][p] only because positions are linked in ascending order with none
        // skipped.
        next_[b].push_back(head);
        head = static_cast<uint32_t>(p);
    }
}

void NearCodeIndex::grow() {
    const size_t heads = std::max(kFirstHeads, 2 * heads_[0].size());
    // Heads stay a power of two: 1024 of them give a shift of 54 and slots 0 to 1023.
    shift_ = 64 - __builtin_ctzll(heads);
    for (size_t b = 0; b < kBlocks; ++b) {
        heads_[b].assign(heads, kNone);
        next_[b].clear();
        next_[b].reserve(heads);
    }
    for (size_t p = 0; p < codes_.size(); ++p) link(p);
}

void NearCodeIndex::add(const SparseCode& code) {
    codes_.push_back(code);
    if (codes_.size() > heads_[0].size()) {
        grow();
    } else {
        link(codes_.size() - 1);
    }
}

void NearCodeIndex::clear() {
    codes_.clear();
    for (size_t b = 0; b < kBlocks; ++b) {
        heads_[b].clear();
        next_[b].clear();
    }
    shift_ = 64;
}

std::vector<size_t> NearCodeIndex::within_two_bits(const SparseCode& code) const {
    std::vector<size_t> found;
    // An empty index has no heads and a shift_ of 64, which slot() must not apply to a 64-bit
    // value.
    if (codes_.empty()) return found;
    for (size_t b = 0; b < kBlocks; ++b) {
        const uint64_t value = block(code, b);
        for (uint32_t p = heads_[b][slot(value)]; p != kNone; p = next_[b][p]) {
            if (block(codes_[p], b) == value && hamming_distance(code, codes_[p]) <= 2) found.push_back(p);
        }
    }
    // An exact copy is met on all three chains, so repeats are dropped.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

}  // namespace qv::store

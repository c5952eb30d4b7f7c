// The 128-bit token signature of a chunk's text (chunks.h makes it), as
// the near-duplicate index (near_codes.h) compares them.
#pragma once

#include <cstdint>

namespace qv::store {

// 128-bit signature of a text's tokens: bit i of `low` is signature bit i,
// bit i of `high` is bit 64 + i.
struct SparseCode {
    uint64_t low = 0;
    uint64_t high = 0;
    bool operator==(const SparseCode&) const = default;
};

// Set bits of `x`. Without -mpopcnt std::popcount is a library call; the
// near-duplicate scan runs this for every stored chunk.
constexpr int bit_count(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

// Number of differing bits, 0..128.
constexpr int hamming_distance(const SparseCode& a, const SparseCode& b) {
    return bit_count(a.low ^ b.low) + bit_count(a.high ^ b.high);
}

}  // namespace qv::store

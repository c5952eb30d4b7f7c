// The number-theoretic transform modulo the prime 998,244,353 (119·2^23 + 1):
// cyclic convolutions of residue sequences in O(N log N) for sizes N that
// are powers of two up to 2^23, exactly, with no rounding.
//
// forward() leaves its result in bit-reversed order and inverse() takes that
// order, so a convolution needs no reordering pass:
//     forward(a); pointwise(a, kernel_of(b)); inverse(a);  // a = a ⊛ b
// Between forward() and inverse() values may stand anywhere below
// 2·kModulus (they are reduced lazily); inverse() hands back residues.
// A transform holds only its table of roots, 8 bytes per value of its
// largest size, which serves every smaller size too. One may be used by
// several threads at once; the arrays given to it are theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv::ntt {

inline constexpr uint32_t kModulus = 998'244'353;
// Sizes up to 2^kMaxLog2 (the modulus holds a root of unity of that order).
inline constexpr unsigned kMaxLog2 = 23;

// a·b modulo kModulus, for a, b below 2^32.
inline uint32_t mul_mod(uint32_t a, uint32_t b) { return static_cast<uint32_t>(uint64_t{a} * b % kModulus); }

// The butterflies one forward() or inverse() of 2^log2_size values does.
inline uint64_t butterflies(unsigned log2_size) { return (uint64_t{1} << log2_size) / 2 * log2_size; }

class Transform {
public:
    // Transforms of up to 2^max_log2 values (max_log2 ≤ kMaxLog2).
    explicit Transform(unsigned max_log2);

    size_t max_size() const { return size_t{1} << max_log2_; }

    // In place, on a power of two (≤ max_size()) of values below
    // 2·kModulus: the transform, in bit-reversed order.
    void forward(std::span<uint32_t> a) const;
    // In place, from bit-reversed order: the inverse transform times
    // a.size(), as residues.
    void inverse(std::span<uint32_t> a) const;
    // `b` (residues, a power of two of them) made a kernel: after forward(a),
    // pointwise(a, kernel) and inverse(a) on a of the same size, `a` holds
    // the cyclic convolution of a and b exactly (the 1/size of the inverse is
    // in the kernel).
    std::vector<uint32_t> kernel_of(std::vector<uint32_t> b) const;
    // a[i] times the kernel's i-th value.
    static void pointwise(std::span<uint32_t> a, std::span<const uint32_t> kernel);

private:
    unsigned max_log2_;
    // ω_len^j (ω_len a primitive root of order 2·len) at [len, 2·len) for
    // each level len, with ⌊ω·2³²/kModulus⌋ beside each, which saves a
    // division a product.
    std::vector<uint32_t> roots_;
    std::vector<uint32_t> quotients_;
};

}  // namespace qv::ntt

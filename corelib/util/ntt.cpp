#include "corelib/util/ntt.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <utility>

namespace qv::ntt {

namespace {

constexpr uint32_t kP = kModulus;
constexpr uint32_t kTwoP = 2 * kP;  // 4·kP still fits in 32 bits, so sums reduce lazily
constexpr uint32_t kGenerator = 3;  // a primitive root modulo kP

uint32_t pow_mod(uint32_t base, uint64_t e) {
    uint32_t r = 1;
    while (e > 0) {
        if (e & 1) r = mul_mod(r, base);
        base = mul_mod(base, base);
        e >>= 1;
    }
    return r;
}

// x·w modulo kP, in [0, 2·kP), for any 32-bit x and a residue w with its
// quotient (Shoup's product: the quotient's estimate is off by at most one).
inline uint32_t mul_by(uint32_t x, uint32_t w, uint32_t quotient) {
    const auto q = static_cast<uint32_t>((uint64_t{x} * quotient) >> 32);
    return x * w - q * kP;
}
// x in [0, 4·kP) brought below 2·kP.
inline uint32_t reduce_twice(uint32_t x) { return std::min(x, x - kTwoP); }

// Calls butterfly(lo, hi, root, quotient) on every pair of a level whose
// pairs stand `len` apart, with the level's roots.
template <typename Butterfly>
void each_pair(std::span<uint32_t> a, size_t len, const uint32_t* roots, const uint32_t* quotients,
               Butterfly butterfly) {
    const uint32_t* w = roots + len;
    const uint32_t* wq = quotients + len;
    for (size_t i = 0; i < a.size(); i += 2 * len) {
        uint32_t* lo = a.data() + i;
        uint32_t* hi = lo + len;
        for (size_t j = 0; j < len; ++j) butterfly(lo[j], hi[j], w[j], wq[j]);
    }
}

}  // namespace

Transform::Transform(unsigned max_log2) : max_log2_(max_log2) {
    assert(max_log2 <= kMaxLog2);
    const size_t n = std::max<size_t>(max_size(), 2);
    roots_.assign(n, 0);
    quotients_.assign(n, 0);
    for (size_t len = 1; len < max_size(); len *= 2) {
        const uint32_t w = pow_mod(kGenerator, (kP - 1) / (2 * len));
        uint32_t x = 1;
        for (size_t j = 0; j < len; ++j) {
            roots_[len + j] = x;
            quotients_[len + j] = static_cast<uint32_t>((uint64_t{x} << 32) / kP);
            x = mul_mod(x, w);
        }
    }
}

// Decimation in frequency: natural order in, bit-reversed order out; every
// value stays below 2·kP.
void Transform::forward(std::span<uint32_t> a) const {
    assert(std::has_single_bit(a.size()) && a.size() <= max_size());
    for (size_t len = a.size() / 2; len >= 1; len /= 2) {
        each_pair(a, len, roots_.data(), quotients_.data(), [](uint32_t& lo, uint32_t& hi, uint32_t w, uint32_t wq) {
            const uint32_t u = lo;
            const uint32_t v = hi;
            lo = reduce_twice(u + v);
            hi = mul_by(u - v + kTwoP, w, wq);
        });
    }
}

// Decimation in time with the same roots: from the bit-reversed transform
// it gives size·a[−i mod size] at i, so a last pass turns the order round.
void Transform::inverse(std::span<uint32_t> a) const {
    assert(std::has_single_bit(a.size()) && a.size() <= max_size());
    for (size_t len = 1; len < a.size(); len *= 2) {
        each_pair(a, len, roots_.data(), quotients_.data(), [](uint32_t& lo, uint32_t& hi, uint32_t w, uint32_t wq) {
            const uint32_t u = lo;
            const uint32_t v = mul_by(hi, w, wq);
            lo = reduce_twice(u + v);
            hi = reduce_twice(u - v + kTwoP);
        });
    }
    for (uint32_t& x : a) x = x >= kP ? x - kP : x;
    std::reverse(a.begin() + 1, a.end());
}

std::vector<uint32_t> Transform::kernel_of(std::vector<uint32_t> b) const {
    forward(b);
    const uint32_t inverse_size = pow_mod(static_cast<uint32_t>(b.size() % kP), kP - 2);
    for (uint32_t& x : b) x = mul_mod(x, inverse_size);
    return b;
}

void Transform::pointwise(std::span<uint32_t> a, std::span<const uint32_t> kernel) {
    assert(a.size() == kernel.size());
    for (size_t i = 0; i < a.size(); ++i) a[i] = mul_mod(a[i], kernel[i]);
}

}  // namespace qv::ntt

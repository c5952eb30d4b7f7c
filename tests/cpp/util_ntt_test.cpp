// The transform convolves exactly, as the schoolbook sum modulo the prime.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "corelib/util/ntt.h"

namespace {

using qv::ntt::kModulus;
using qv::ntt::mul_mod;

// Every size from 1 to 2^10, by a transform of that size and by one of
// the largest size (its table serves them all), with residues drawn at
// random, the largest ones (where the lazily reduced sums come nearest to
// 32 bits) and zeros.
TEST(UtilNtt, ConvolvesAsTheSchoolbookSumDoes) {
    std::mt19937 random(5);
    std::uniform_int_distribution<uint32_t> residue(0, kModulus - 1);
    const qv::ntt::Transform largest(10);
    for (unsigned log2 = 0; log2 <= 10; ++log2) {
        const qv::ntt::Transform own(log2);
        const size_t n = size_t{1} << log2;
        for (int fill = 0; fill < 6; ++fill) {
            const qv::ntt::Transform& transform = fill % 2 ? largest : own;
            SCOPED_TRACE(testing::Message() << "size " << n << ", fill " << fill);
            std::vector<uint32_t> a(n), b(n);
            for (size_t i = 0; i < n; ++i) {
                a[i] = fill == 0   ? residue(random)
                       : fill == 1 ? kModulus - 1 - (i % 3)
                                   : (i % 4 == 0 ? residue(random) : 0);
                b[i] = fill == 1 ? kModulus - 1 : residue(random);
            }
            std::vector<uint32_t> want(n, 0);
            for (size_t i = 0; i < n; ++i) {
                for (size_t j = 0; j < n; ++j) {
                    const size_t k = (i + j) % n;
                    want[k] = static_cast<uint32_t>((uint64_t{want[k]} + mul_mod(a[i], b[j])) % kModulus);
                }
            }
            const auto kernel = transform.kernel_of(b);
            transform.forward(a);
            transform.pointwise(a, kernel);
            transform.inverse(a);
            EXPECT_EQ(a, want);
        }
    }
}

}  // namespace

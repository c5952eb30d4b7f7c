#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "corelib/store/near_codes.h"

namespace {

using qv::store::NearCodeIndex;
using qv::store::SparseCode;

SparseCode flip(SparseCode c, const std::vector<int>& bits) {
    for (int b : bits) {
        if (b < 64) {
            c.low ^= uint64_t{1} << b;
        } else {
            c.high ^= uint64_t{1} << (b - 64);
        }
    }
    return c;
}

std::vector<size_t> scan(const std::vector<SparseCode>& codes, const SparseCode& q) {
    std::vector<size_t> out;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (qv::store::hamming_distance(codes[i], q) <= 2) out.push_back(i);
    }
    return out;
}

TEST(StoreNearCodes, FindsExactlyWhatAScanFinds) {
    // Random signatures, each followed by neighbours one, two and three bits
    // away, the two-bit ones straddling the edges of the index's blocks (a
    // signature close to the query matches it on one whole block only).
    const std::vector<std::vector<int>> flips = {
        {5},      {127},     {42, 43}, {85, 86},   {0, 127},     {63, 64},     {42, 85},
        {43, 86}, {21, 100}, {1, 2},   {126, 127}, {42, 43, 86}, {0, 64, 127},
    };
    std::mt19937_64 rng(20);
    std::vector<SparseCode> codes;
    std::vector<SparseCode> queries;
    while (codes.size() < 3000) {  // past several growths of the index
        const SparseCode base{rng(), rng()};
        codes.push_back(base);
        for (const auto& f : flips) codes.push_back(flip(base, f));
        codes.push_back(base);  // an exact repeat
        queries.push_back(base);
        queries.push_back(flip(base, {42, 86}));
        queries.push_back(flip(base, {0, 43, 127}));
    }
    queries.push_back({rng(), rng()});
    queries.push_back({0, 0});

    NearCodeIndex index;
    for (int round = 0; round < 2; ++round) {  // again after clear()
        index.clear();
        for (const auto& c : codes) index.add(c);
        ASSERT_EQ(index.size(), codes.size());
        size_t found = 0;
        for (const auto& q : queries) {
            const auto want = scan(codes, q);
            ASSERT_EQ(index.within_two_bits(q), want) << q.low << " " << q.high;
            found += want.size();
        }
        EXPECT_GT(found, queries.size());  // the neighbours were there to find
    }
    EXPECT_TRUE(NearCodeIndex().within_two_bits({1, 2}).empty());
}

}  // namespace

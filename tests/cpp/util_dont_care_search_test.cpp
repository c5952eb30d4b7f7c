// The search by correlation finds the leftmost place a naive search finds,
// at every range and window boundary, in steps that grow as n log m.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "corelib/util/dont_care_search.h"

namespace {

using qv::DontCareScratch;
using qv::DontCareSearch;

constexpr uint32_t kAny = 0xD800;

size_t naive_find(const std::vector<uint32_t>& p, const std::vector<uint32_t>& t, size_t from, size_t to) {
    for (size_t i = from; i + p.size() <= to; ++i) {
        size_t j = 0;
        while (j < p.size() && (p[j] == kAny || p[j] == t[i + j])) ++j;
        if (j == p.size()) return i;
    }
    return DontCareSearch::npos;
}

// Texts over two or three values (places that nearly match everywhere) and
// a repeated line; patterns cut from the text with don't-cares and a few
// changed values, searched over ranges that start and end anywhere.
TEST(UtilDontCareSearch, FindsTheLeftmostPlaceANaiveSearchFinds) {
    std::mt19937 random(9);
    DontCareScratch scratch;
    int found = 0;
    for (int round = 0; round < 300; ++round) {
        const size_t n = 100 + random() % 3000;
        const uint32_t alphabet = round % 3 == 0 ? 2 : 3;
        std::vector<uint32_t> text(n);
        const size_t period = 1 + random() % 40;
        for (size_t i = 0; i < n; ++i)
            text[i] = round % 2 ? static_cast<uint32_t>(random() % alphabet) : text[i % period];
        if (round % 2 == 0) {
            for (size_t i = 0; i < period && i < n; ++i) text[i] = static_cast<uint32_t>(random() % alphabet);
            for (size_t i = period; i < n; ++i) text[i] = text[i - period];
        }
        const size_t m = 65 + random() % std::min<size_t>(n - 65, 400);
        const size_t at = random() % (n - m + 1);
        std::vector<uint32_t> pattern(text.begin() + static_cast<std::ptrdiff_t>(at),
                                      text.begin() + static_cast<std::ptrdiff_t>(at + m));
        for (auto& v : pattern) {
            const auto r = random() % 10;
            if (r < 2) v = kAny;
            if (r == 2 && round % 4 == 1) v = (v + 1) % alphabet;
        }
        if (round % 5 == 0) pattern.back() = 7;  // found nowhere
        DontCareSearch search(pattern, kAny);
        for (int range = 0; range < 4; ++range) {
            const size_t from = range == 0 ? 0 : random() % n;
            const size_t to = range == 0 ? n : from + random() % (n - from + 1);
            SCOPED_TRACE(testing::Message()
                         << "round " << round << ", n " << n << ", m " << m << ", [" << from << ", " << to << ")");
            uint64_t steps = 0;
            const size_t want = naive_find(pattern, text, from, to);
            EXPECT_EQ(search.find(text, from, to, scratch, steps), want);
            found += want != DontCareSearch::npos;
        }
    }
    EXPECT_GT(found, 100);  // the table holds places found as well as none
}

// Steps per text value grow with log m, not with m, on a text that repeats
// one line and misses the pattern only at its end (where a search that
// compares place by place pays m a place).
TEST(UtilDontCareSearch, StepsGrowAsNLogM) {
    DontCareScratch scratch;
    for (size_t m : {size_t{100}, size_t{1'000}, size_t{10'000}, size_t{100'000}}) {
        SCOPED_TRACE(m);
        const size_t n = 4 * m;
        std::vector<uint32_t> text(n);
        for (size_t i = 0; i < n; ++i) text[i] = static_cast<uint32_t>("abcab_cd\n"[i % 9]);
        std::vector<uint32_t> pattern(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(m));
        for (size_t j = 5; j < m; j += 9) pattern[j] = kAny;
        pattern.back() = 'z';
        DontCareSearch search(pattern, kAny);
        uint64_t steps = 0;
        EXPECT_EQ(search.find(text, 0, n, scratch, steps), DontCareSearch::npos);
        EXPECT_LE(steps, 8 * (n + m) * (std::log2(m) + 4));
    }
}

}  // namespace

/*
 * Covers the steps that turn texts into comparable word lists and find similar pairs among them:
 * tokenizing, set similarity, the shared-word key, and two ways of proposing candidate pairs. The
 * plain jaccard function serves as the reference for the one in TokenIndex. PrefixFilter is built
 * on an index and is checked against a full comparison of all pairs. Candidate lookups fill a
 * vector owned by the caller, which the tests reuse between calls, so stale entries would show up
 * as failures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "corelib/tokens/pattern_tokens.h"
#include "corelib/tokens/token_index.h"

namespace {

using namespace qv::patterns;
using Tokens = std::vector<std::string>;

TEST(PatternTokens, SideEffectToolNamesAreLeftOut) {
    const TokenSet side = side_effect_tools();
    const TokenSet expected = {"write", "search",   "replace",   "image",  "gen",    "edit",
                               "spawn", "subagent", "scheduler", "create", "delete", "notebookedit"};
    EXPECT_EQ(side, expected);
    EXPECT_EQ(pattern_tokens("Write cache patch via NotebookEdit", side), (Tokens{"cache", "patch", "via"}));
    EXPECT_EQ(pattern_tokens("Write cache patch via NotebookEdit", {}),
              (Tokens{"write", "cache", "patch", "via", "notebookedit"}));
    // "the" goes although it is not in the tool set, and "plan" stays twice: the tokenizer keeps
    // repeats, and it is the later set operations that ignore them.
    EXPECT_EQ(pattern_tokens("edit the edit plan plan", side), (Tokens{"plan", "plan"}));
}

TEST(PatternTokens, JaccardOfSetsAndPatternKey) {
    struct Case {
        Tokens a, b;
        double jaccard;
        const char* key;
    } cases[] = {
        {{}, {}, 0.0, ""},
        {{"x", "y", "y"}, {"y", "z"}, 1.0 / 3.0, "y"},
        {{"x"}, {}, 0.0, ""},
        {{"b", "a", "c"}, {"c", "a", "b", "a"}, 1.0, "a b c"},
        // Byte order: upper-case ASCII before lower-case, UTF-8 after ASCII.
        {{"z", "B", "é", "a"}, {"a", "é", "B", "z", "q"}, 0.8, "B a z é"},
    };
    // Similarity must not depend on argument order, and two empty lists give 0 rather than a
    // division by zero. Repeats don't count: {x, y, y} and {y, z} share one of three words. The
    // key is the shared words in byte order, joined by single blanks.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(jaccard(c.a, c.b), c.jaccard);
        EXPECT_DOUBLE_EQ(jaccard(c.b, c.a), c.jaccard);
        EXPECT_EQ(pattern_key(c.a, c.b), c.key);
    }
}

TEST(PatternTokens, IndexFindsLaterItemsThroughShortPostings) {
    // "common" occurs four times over all lists: with a cap of 3 it opens no
    // candidates, with a cap of 4 it does.
    const std::vector<Tokens> lists = {
        {"common", "rare", "rare"}, {"common", "other"}, {"rare", "other"}, {"common", "common"}, {}};
    const TokenIndex index(lists);
    std::vector<uint32_t> out;
    // For list 0, "rare" has three occurrences and passes the cap, leading to item 2. "common" has
    // four because list 3 holds it twice, so raising the cap to 4 adds items 1 and 3.
    index.later_candidates(0, 3, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{2}));
    index.later_candidates(0, 4, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 3}));
    index.later_candidates(3, 4, out);
    EXPECT_TRUE(out.empty());
    index.later_candidates(4, 100, out);
    EXPECT_TRUE(out.empty());
    // Without sorting: the same items, each once.
    CandidateScratch scratch;
    for (size_t cap : {3, 4, 100}) {
        for (uint32_t i = 0; i < lists.size(); ++i) {
            std::vector<uint32_t> sorted;
            index.later_candidates(i, cap, sorted);
            index.later_candidates_unordered(i, cap, out, scratch);
            std::sort(out.begin(), out.end());
            EXPECT_EQ(out, sorted) << i << " cap " << cap;
        }
    }
    // Earlier items too, never the item itself.
    index.candidates(2, 3, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{0, 1}));
    index.candidates(3, 4, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{0, 1}));
    for (uint32_t i = 0; i < lists.size(); ++i) {
        for (uint32_t j = 0; j < lists.size(); ++j) {
            EXPECT_DOUBLE_EQ(index.jaccard(i, j), jaccard(lists[i], lists[j])) << i << "," << j;
        }
    }
    // The order of the shared words is not part of the contract, hence the sort. "rare" comes back
    // once although list 0 holds it twice.
    auto shared = index.shared_tokens(0, 2);
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, (Tokens{"rare"}));
}

TEST(PatternTokens, PrefixFilterFindsEveryPairAtTheThreshold) {
    // Random lists over a small vocabulary, plus a pair at exactly 13/20.
    std::mt19937 rng(11);
    std::vector<Tokens> lists;
    for (int k = 0; k < 300; ++k) {
        Tokens list;
        const int words = 1 + static_cast<int>(rng() % 8);
        for (int w = 0; w < words; ++w) list.push_back("w" + std::to_string(rng() % 12));
        lists.push_back(list);
    }
    Tokens a, b;
    for (int w = 0; w < 13; ++w) a.push_back("s" + std::to_string(w));
    b = a;
    for (int w = 0; w < 3; ++w) a.push_back("a" + std::to_string(w));
    for (int w = 0; w < 4; ++w) b.push_back("b" + std::to_string(w));
    lists.push_back(a);
    lists.push_back(b);
    // An empty list has similarity 0 with everything, below even the 1e-6 threshold, so it only
    // has to be handled without trouble.
    lists.push_back({});
    const TokenIndex index(lists);
    for (double t : {0.65, 0.3, 0.5, 0.8, 1.0, 1e-6}) {
        const PrefixFilter filter(index, t);
        std::vector<uint32_t> found;
        size_t compared = 0;
        for (uint32_t i = 0; i < lists.size(); ++i) {
            filter.later_candidates(i, found);
            compared += found.size();
            for (uint32_t j = i + 1; j < lists.size(); ++j) {
                // The check runs one way: a pair at or above the threshold must be proposed, while
                // extra proposals are allowed. The binary search also requires the filter to
                // return its candidates in ascending order.
                if (index.jaccard(i, j) >= t) {
                    EXPECT_TRUE(std::binary_search(found.begin(), found.end(), j)) << t << ": " << i << "," << j;
                }
            }
        }
        // It is a filter: at 0.8 most pairs are never compared.
        if (t == 0.8) {
            // With 303 lists there are 45,753 pairs and the bound is about 22,952, so roughly half
            // of them must be skipped.
            EXPECT_LT(compared, lists.size() * lists.size() / 4);
        }
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>

#include "corelib/patterns/pattern_tokens.h"
#include "corelib/patterns/token_index.h"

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
    index.later_candidates(0, 3, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{2}));
    index.later_candidates(0, 4, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 3}));
    index.later_candidates(3, 4, out);
    EXPECT_TRUE(out.empty());
    index.later_candidates(4, 100, out);
    EXPECT_TRUE(out.empty());
    for (uint32_t i = 0; i < lists.size(); ++i) {
        for (uint32_t j = 0; j < lists.size(); ++j) {
            EXPECT_DOUBLE_EQ(index.jaccard(i, j), jaccard(lists[i], lists[j])) << i << "," << j;
        }
    }
    auto shared = index.shared_tokens(0, 2);
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, (Tokens{"rare"}));
}

}  // namespace

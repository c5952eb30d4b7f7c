/*
 * Checks that the cached, numbered tokens of the stored decisions can stand in for tokenizing
 * their texts again. Edges go into an in-memory store, a LiveEdgeSnapshot reads them, and
 * DecisionTokenCache turns that read into token lists whose numbers map back to text. One test
 * compares the lists, and an index built on them, with fresh ones; the other checks when the cache
 * reuses its result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corelib/pattern_mining/decision_tokens.h"
#include "corelib/store/live_edge_snapshot.h"
#include "corelib/tokens/token_index.h"
#include "corelib/tokens/tokenizer.h"
#include "tests/cpp/consolidate_util.h"
#include "tests/cpp/store_rows_util.h"

namespace {

using namespace qv;
using namespace qv::testing_consolidate;
using Tokens = std::vector<std::string>;

// Decision texts whose tokens take each path of the tokenizer: case,
// camel case (kept whole), stop words, repetitions, CJK runs, digits,
// separators, invalid UTF-8, nothing at all.
const std::vector<std::string> kDecisions = {
    "Use Redis CACHE for the session store",
    "retry the retry loop with backoff and retry",
    "call NotebookEdit then WriteFile on it",
    "切换到 缓存 方案 v2",
    "bump max_conns to 128; pool-size=64",
    std::string("bad \xff\xfe bytes here"),
    "",
    "Use Redis CACHE for the session store",
};

// The size check comes first because everything after it pairs rows by position; it also shows
// that the empty text and the repeated one each keep a row.
TEST(DecisionTokens, EqualAFreshTokenizationOfEachText) {
    auto s = testing_rows::open_mem();
    for (const auto& text : kDecisions) add_edge(s, {.decision = text});
    store::LiveEdgeSnapshot live(s);
    patterns::DecisionTokenCache cache;
    auto got = cache.of(live);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    const patterns::DecisionTokens& tokens = **got;
    const auto& edges = *tokens.edges();
    ASSERT_EQ(edges.size(), kDecisions.size());

    std::vector<Tokens> fresh;
    for (size_t i = 0; i < edges.size(); ++i) {
        Tokens shared;
        // Numbers are turned back into text before comparing, so order and repetitions within a
        // list must agree too.
        for (uint32_t t : tokens.tokens(i)) shared.emplace_back(tokens.numbering().text(t));
        fresh.push_back(patterns::tokenizer::tokenize(edges[i].from_text, false));
        EXPECT_EQ(shared, fresh.back()) << edges[i].from_text;
    }
    // An index over the numbered lists answers as one over the texts.
    const patterns::TokenIndex numbered(tokens.lists());
    const patterns::TokenIndex texts(fresh);
    for (uint32_t i = 0; i < edges.size(); ++i) {
        // With eight texts a cap of 100 leaves room for every candidate, while 1 and 2 are tight.
        // The results are compared unsorted, so both indexes must also agree on the order.
        for (size_t cap : {1, 2, 100}) {
            std::vector<uint32_t> a;
            std::vector<uint32_t> b;
            numbered.candidates(i, cap, a);
            texts.candidates(i, cap, b);
            EXPECT_EQ(a, b) << i << " cap " << cap;
        }
        // Runs over all ordered pairs, including a text with itself and the empty text with
        // itself, where the union of tokens is empty.
        for (uint32_t j = 0; j < edges.size(); ++j) {
            EXPECT_DOUBLE_EQ(numbered.jaccard(i, j), texts.jaccard(i, j)) << i << "," << j;
            auto x = numbered.shared_tokens(i, j);
            auto y = texts.shared_tokens(i, j);
            // Sorted first because only the set of shared tokens has to agree, not the order in
            // which each index lists them.
            std::sort(x.begin(), x.end());
            std::sort(y.begin(), y.end());
            EXPECT_EQ(x, y) << i << "," << j;
        }
    }
}

TEST(DecisionTokens, KeptWhileTheReadHoldsAndMadeAnewAfterACommit) {
    auto s = testing_rows::open_mem();
    add_edge(s, {.decision = "shard the queue by tenant"});
    store::LiveEdgeSnapshot live(s);
    patterns::DecisionTokenCache cache;
    auto first = cache.of(live);
    auto again = cache.of(live);
    ASSERT_TRUE(first.ok() && again.ok());
    // Compares addresses, not contents: an equal but rebuilt result would fail here.
    EXPECT_EQ(first->get(), again->get());

    add_edge(s, {.decision = "pin the worker threads"});
    auto after = cache.of(live);
    ASSERT_TRUE(after.ok()) << after.error().to_string();
    // The first result is still held at this point, so the address of the new one cannot match by
    // reuse of freed memory.
    EXPECT_NE(after->get(), first->get());
    ASSERT_EQ((*after)->edges()->size(), 2u);
    Tokens last;
    for (uint32_t t : (*after)->tokens(1)) last.emplace_back((*after)->numbering().text(t));
    // The second decision sits at index 1, and its stop word "the" is gone.
    EXPECT_EQ(last, (Tokens{"pin", "worker", "threads"}));
}

}  // namespace

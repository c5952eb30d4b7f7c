/*
 * Checks that LoweredTexts keeps the lowered form of each text and finds the nodes containing a
 * needle exactly as a plain substring scan does. scanned is that reference, and both tests compare
 * whole result lists with it. The first test uses a few hand-picked texts and varies how they are
 * put in, at each possible split between indexed and unindexed appends. The second uses thousands
 * of generated texts, so that needles made of common, rare, cut and absent words are tried on a
 * larger index.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/hippocampus/lowered_texts.h"
#include "corelib/util/text.h"

using namespace qv;
using qv::hippocampus::LoweredTexts;

namespace {

// Every node whose lowered text holds `needle`, by a plain scan.
std::vector<uint32_t> scanned(const std::vector<std::string>& texts, std::string_view needle) {
    // Results come out in ascending order without repeats, and nodes_containing has to match that
    // too. The needle is not lowered here, so needles must be written in lower case.
    std::vector<uint32_t> out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (text::to_lower(texts[i]).find(needle) != std::string::npos) out.push_back(static_cast<uint32_t>(i));
    }
    return out;
}

}  // namespace

// Appended one by one, or with the words of the texts from `split` on
// indexed apart (as the graph load does on a second worker): the same texts
// and the same answers as a plain scan.
TEST(LoweredTexts, LowersAsciiAndUnicodeAndFindsWhatAScanFinds) {
    const std::vector<std::string> texts = {
        "Deploy the CANARY", "ÉCOLE Straße", "", "canary-deploy v2", "İstanbul ÉCOLE", "x", "deployed canaryish"};
    for (size_t split = 0; split <= texts.size(); ++split) {
        SCOPED_TRACE(split);
        LoweredTexts lowered;
        for (size_t i = 0; i < split; ++i) lowered.append(texts[i]);
        // The texts go in without their words, so the append_words call below must cover exactly
        // the same range, from split to the end.
        for (size_t i = split; i < texts.size(); ++i) lowered.append_unindexed(texts[i]);
        lowered.append_words(LoweredTexts::words_of(texts, split, texts.size()));
        // Lookups run after the trim, which must not change what they find.
        lowered.trim_postings();
        // The empty text counts as a node as well; skipping it would shift the later positions.
        ASSERT_EQ(lowered.node_count(), texts.size());
        for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(lowered.at(i), text::to_lower(texts[i]));
        // Spaces and cut words matter: " canary" is in texts 0 and 6 but not in "canary-deploy
        // v2", while "ary-dep" is only in that one and crosses its hyphen.
        for (std::string_view needle : {"canary", "deploy", " canary", "école", "straße", "i̇stanbul", "x", "v2",
                                        "ary-dep", "missing", "deploy the canary", "ployed", "e"}) {
            SCOPED_TRACE(needle);
            EXPECT_EQ(lowered.nodes_containing(needle), scanned(texts, needle));
        }
    }
}

// Enough texts that a needle's words can be common or rare, whole or cut at
// either end: every needle finds what a plain scan finds.
TEST(LoweredTexts, NeedlesOfCommonAndRareWordsFindWhatAScanFinds) {
    const std::vector<std::string> words = {"Cache", "caches", "redis", "mutex", "mutexes", "precache",
                                            "re",    "dis",    "x1",    "École", "rare",    "rarer"};
    const std::vector<std::string> gaps = {" ", "-", ", ", "_", " "};
    std::vector<std::string> texts;
    uint32_t state = 7;
    // A small linear congruential generator with a fixed start, so each run gets the same texts.
    // Unsigned overflow wraps by definition, and the upper bits are used because the low bits of
    // such a generator repeat quickly. below must not be 0.
    const auto next = [&state](uint32_t below) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % below;
    };
    for (int t = 0; t < 3000; ++t) {
        std::string text;
        const uint32_t length = 1 + next(8);
        for (uint32_t k = 0; k < length; ++k) {
            // Gaps go only between words, so a generated text never starts or ends with one, and
            // "rare " must not match a text that ends in "rare".
            if (k > 0) text += gaps[next(static_cast<uint32_t>(gaps.size()))];
            // The last two words are rare: one text in about sixty holds one.
            const uint32_t pick = next(500) < 8 ? 10 + next(2) : next(10);
            // Eight of 500 draws pick index 10 or 11, the rare words; the others pick 0 to 9.
            text += words[pick];
        }
        texts.push_back(text);
    }
    // Two edge cases at the end, positions 3000 and 3001: a text with no words, and one that is a
    // single word with nothing around it.
    texts.push_back("");
    texts.push_back("cache");
    LoweredTexts lowered;
    for (const auto& text : texts) lowered.append(text);
    // Holding all the words of a needle is not enough: they must be adjacent, in order and with
    // the same gap, so "redis-mutex" and "redis_mutex" have different answers. "che re" cuts a
    // word at both ends, "redis redis" needs the word twice in a row, and needles with "missing"
    // must find nothing however common their other words are.
    for (std::string_view needle : {"cache",
                                    "ache",
                                    "caches",
                                    "redis",
                                    "mutex",
                                    "mute",
                                    "ex",
                                    "e",
                                    "1",
                                    "école",
                                    "cole",
                                    "rare",
                                    "rarer",
                                    "arer",
                                    "cache redis",
                                    "cache redis mutex",
                                    "s redis m",
                                    "redis-mutex",
                                    "redis_mutex",
                                    "redis, mutex",
                                    "che re",
                                    "rare ",
                                    " rare",
                                    "rare cache",
                                    "rarer redis",
                                    "x1 rare",
                                    "-",
                                    " ",
                                    ", ",
                                    "_re",
                                    "cache-",
                                    "-cache",
                                    "precache caches",
                                    "re dis",
                                    "redis redis",
                                    "rare rare",
                                    "missing",
                                    "cache missing",
                                    "re, d",
                                    "redis mutex redis mutex redis",
                                    "cache, cache, cache, cache",
                                    "rare cache rare cache rare",
                                    "cache missing cache missing"}) {
        SCOPED_TRACE(needle);
        EXPECT_EQ(lowered.nodes_containing(needle), scanned(texts, needle));
    }
}

// The log the keyword edge index keeps of what it followed: a version that
// no longer ends its log is copied whole into a new one, whatever its chunks
// hold.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelib/store/keyword_overlay.h"

namespace {

using namespace qv::store;

// A chunk text of `words` distinct words (prefixed by `prefix`), the first
// of them twice.
std::string text_of(const std::string& prefix, int words) {
    std::string text = prefix + "0";
    for (int w = 0; w < words; ++w) text += " " + prefix + std::to_string(w);
    return text;
}

TEST(KeywordOverlayLog, AVersionBehindTheLogsEndIsCopiedWithEveryPostingOfItsChunks) {
    struct Case {
        const char* name;
        int chunks;
        int words;  // distinct, per chunk
    };
    // Both hold far more postings per entry than a log makes room for.
    const Case cases[] = {
        {"one chunk of many distinct words", 1, 20000},
        {"many chunks of a few hundred distinct words", 100, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<const CountedChunk>> kept;
        size_t postings = 0;
        for (int i = 0; i < c.chunks; ++i) {
            kept.push_back(count_chunk("tkept" + std::to_string(i), text_of("k" + std::to_string(i) + "w", c.words)));
            postings += kept.back()->counts.size();
        }
        OverlayLog log(postings);  // room for every posting
        for (const auto& chunk : kept) log.add_chunk(chunk);
        log.add_edge({1, 0, 0, std::string("t1")});
        log.add_retired(0);
        const KeywordOverlay version{nullptr, log.chunk_count(), log.edge_count(), log.retired_count(),
                                     log.hint_count()};
        // Appended past the version: it no longer ends the log.
        log.add_chunk(count_chunk("tlater", "later words"));
        log.add_edge({2, 0, 1, std::nullopt});

        const auto copy = OverlayLog::copy(log, version.chunks, version.edges, version.retired, version.hints, 1024);
        EXPECT_EQ(copy->chunk_count(), version.chunks);
        EXPECT_EQ(copy->edge_count(), version.edges);
        EXPECT_EQ(copy->retired_count(), version.retired);
        EXPECT_TRUE(copy->room_for(0, 0, 0, 0));
        EXPECT_EQ(copy->edge(0).id, 1);
        EXPECT_EQ(copy->edge(0).tag, "t1");
        EXPECT_TRUE(copy->was_retired(0));
        EXPECT_EQ(copy->find_chunk("tlater", copy->chunk_count()), OverlayLog::kNone);
        EXPECT_EQ(copy->written_chunk("tlater"), OverlayLog::kNone);
        for (uint32_t o = 0; o < kept.size(); ++o) {
            EXPECT_EQ(copy->find_chunk(kept[o]->key, copy->chunk_count()), o);
            EXPECT_EQ(copy->written_chunk(kept[o]->key), o);
        }
        // Each token's postings: the chunks holding it, with its count.
        for (uint32_t o = 0; o < kept.size(); ++o) {
            for (const auto& [token, n] : kept[o]->counts) {
                std::map<uint32_t, uint32_t> found;
                copy->postings(token, copy->chunk_count(),
                               [&](uint32_t chunk, uint32_t count) { found[chunk] += count; });
                ASSERT_EQ(found, (std::map<uint32_t, uint32_t>{{o, n}})) << token;
            }
        }
        std::map<uint32_t, uint32_t> later;
        copy->postings("later", copy->chunk_count(), [&](uint32_t chunk, uint32_t count) { later[chunk] += count; });
        EXPECT_TRUE(later.empty());
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "corelib/store/vectors.h"
#include "corelib/util/clock.h"
#include "tests/cpp/store_rows_util.h"

namespace {

using namespace qv;
using namespace qv::testing_rows;
using Bytes = std::vector<uint8_t>;
using Vec = std::vector<float>;

TEST(StoreVectors, BlobEncodingRoundTrips) {
    struct Case {
        Vec vector;
        Bytes blob;
    };
    const Case cases[] = {
        {{1.0f, -2.0f}, {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}},
        {{}, {}},
        {{0.5f}, {0x00, 0x00, 0x00, 0x3F}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store::encode_vector(c.vector), c.blob);
        auto back = store::decode_vector(c.blob);
        ASSERT_TRUE(back.ok()) << back.error().to_string();
        EXPECT_EQ(*back, c.vector);
    }
}

TEST(StoreVectors, BlobOfBadLengthIsRefused) {
    for (size_t len : {1u, 3u, 10u}) {
        auto r = store::decode_vector(Bytes(len, 0));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), fmt::format("embedding blob length {} is not a multiple of 4", len));
    }
}

TEST(StoreVectors, CosineSimilarity) {
    struct Case {
        Vec a, b;
        double want;
    };
    const Case cases[] = {
        {{0.3f, -1.2f, 4.0f}, {0.3f, -1.2f, 4.0f}, 1.0},
        {{1, 0}, {0, 1}, 0.0},
        {{1, 0}, {-1, 0}, -1.0},
        {{1, 2}, {2, 4}, 1.0},
        {{0, 0}, {1, 2}, 0.0},
        {{1, 2}, {0, 0}, 0.0},
        {{1, 2, 3}, {1, 2, 3, 4}, 0.0},
        {{}, {}, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(store::cosine_similarity(c.a, c.b), c.want, 1e-12);
    }
}

TEST(StoreVectors, EdgeVectorIsReplacedInPlace) {
    auto s = open_mem();
    const int64_t edge = add_decision(s, "1", "D", "O");
    clock::set_now_for_tests(1000);
    ASSERT_TRUE(store::upsert_edge_embedding(s, edge, "shared", Vec{1, 2}).ok());
    clock::set_now_for_tests(2000);
    ASSERT_TRUE(store::upsert_edge_embedding(s, edge, "other-model", Vec{3}).ok());
    clock::reset_now();
    EXPECT_EQ(rows(s, "edge_embeddings"), 1);
    EXPECT_EQ(text_of(s, "SELECT model FROM edge_embeddings"), "other-model");
    EXPECT_EQ(scalar(s, "SELECT created_at FROM edge_embeddings"), 2000);
    EXPECT_EQ(scalar(s, "SELECT length(vector) FROM edge_embeddings"), 4);

    // A vector of an edge that does not exist is refused by the foreign key.
    EXPECT_FALSE(store::upsert_edge_embedding(s, 999, "shared", Vec{1}).ok());
}

TEST(StoreVectors, EdgesWithoutEmbedding) {
    auto s = open_mem();
    const int64_t e1 = add_decision(s, "1", "Use  pool", " it worked ");
    const int64_t e2 = add_decision(s, "2", "D2", "O2");
    const int64_t e3 = add_decision(s, "3", "D3", "O3");
    const int64_t retired = add_decision(s, "4", "D4", "O4");
    exec(s, fmt::format("UPDATE causal_edges SET valid_to = 5 WHERE id = {}", retired));
    ASSERT_TRUE(store::upsert_edge_embedding(s, e2, "shared", Vec{1}).ok());

    auto all = store::edges_without_embedding(s, std::nullopt);
    ASSERT_TRUE(all.ok()) << all.error().to_string();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, e1);
    EXPECT_EQ((*all)[0].text, "Use  pool  it worked ");  // one blank added, nothing trimmed
    EXPECT_EQ((*all)[1].id, e3);

    auto first = store::edges_without_embedding(s, 1);
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].id, e1);
}

TEST(StoreVectors, EdgesWithoutPolarity) {
    auto s = open_mem();
    const int64_t none1 = add_decision(s, "1", "D1", "O1");
    add_decision(s, "2", "D2", "O2", 100, "neutral");
    const int64_t none3 = add_decision(s, "3", "D3", "O3");
    add_decision(s, "4", "D4", "O4", 100, "positive");
    const int64_t retired = add_decision(s, "5", "D5", "O5");
    exec(s, fmt::format("UPDATE causal_edges SET valid_to = 5 WHERE id = {}", retired));

    auto r = store::edges_without_polarity(s, 100);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].edge_id, none1);
    EXPECT_EQ((*r)[0].decision, "D1");
    EXPECT_EQ((*r)[0].outcome, "O1");
    EXPECT_EQ((*r)[1].edge_id, none3);

    auto one = store::edges_without_polarity(s, 1);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->size(), 1u);
}

TEST(StoreVectors, ChunkVectorScan) {
    auto s = open_mem();
    add_chunk(s, "c1", "text");
    auto empty = store::chunk_vectors(s);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    exec(s, "INSERT INTO chunk_embeddings (chunk_id, model, vector, created_at) VALUES ('c1', 'm', X'0000803F', 1)");
    auto one = store::chunk_vectors(s);
    ASSERT_TRUE(one.ok()) << one.error().to_string();
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].chunk_id, "c1");
    EXPECT_EQ(store::decode_vector((*one)[0].blob).value(), Vec{1.0f});
}

}  // namespace

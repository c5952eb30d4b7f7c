/*
 * Holds two fast paths to their plain counterparts, down to the last bit. The batch scorer must
 * equal cosine_similarity called on each vector, and a limited search must equal the front of a
 * full ranking computed in the test. Random vectors come from fixed seeds and are mixed with zero,
 * non-finite, tied and wrongly sized ones, where a shortcut would most easily drift.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "corelib/retrieval/semantic_edges.h"
#include "corelib/store/vectors.h"
#include "tests/cpp/decision_util.h"
#include "tests/cpp/support/scoped_env.h"

using namespace qv;
using namespace qv::testing_causal;
using qv::testing::ScopedEnv;

TEST(StoreCosineScorer, MatchesCosineSimilarityBitForBit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<std::vector<float>> stored;
    for (int i = 0; i < 19; ++i) {  // more than two groups, the last one short
        std::vector<float> v(5);
        for (auto& x : v) x = n(rng);
        stored.push_back(v);
    }
    // Insert positions rise from call to call, so no later insert moves an earlier special vector.
    // The odd ones thus sit among ordinary vectors rather than at the end; with the last push
    // there are 25.
    stored.insert(stored.begin() + 3, std::vector<float>(5, 0.0f));
    stored.insert(stored.begin() + 7, std::vector<float>{1, nan, 0, 0, 0});
    stored.insert(stored.begin() + 9, std::vector<float>{inf, 1, 0, 0, 0});
    stored.insert(stored.begin() + 11, std::vector<float>{1, 2, 3});  // another dimension
    stored.insert(stored.begin() + 12, std::vector<float>{});
    // The square of 3e38f does not fit in a float, so this vector exposes sums kept in single
    // precision.
    stored.push_back(std::vector<float>{1e-30f, -1e30f, 3e38f, 0, 2});

    const std::vector<std::vector<float>> queries = {
        {0.3f, -1.2f, 2.5f, 0.01f, -0.7f}, {0, 0, 0, 0, 0}, {}, {1, 2, 3}, {1e38f, 1e38f, 0, 0, 1}};
    for (size_t qi = 0; qi < queries.size(); ++qi) {
        store::CosineScorer scorer(queries[qi]);
        for (const auto& v : stored) scorer.add(store::encode_vector(v));
        // Vectors are scored in groups, so the scores are read only after flush has dealt with a
        // last group that is not full.
        scorer.flush();
        ASSERT_EQ(scorer.scores().size(), stored.size());
        for (size_t i = 0; i < stored.size(); ++i) {
            const double want = store::cosine_similarity(queries[qi], stored[i]);
            // Comparing bits lets equal NaNs match, which == would refuse, and tells -0.0 from
            // 0.0.
            EXPECT_EQ(std::bit_cast<uint64_t>(scorer.scores()[i]), std::bit_cast<uint64_t>(want))
                << "query " << qi << " vector " << i;
        }
    }
}

// The ranked result equals the documented formula applied to every edge and
// stably sorted, whatever the limit, the boost and the entity words.
TEST(RetrievalSemanticRank, LimitedResultEqualsFullRanking) {
    auto s = open_mem();
    struct Edge {
        int64_t id;
        std::vector<float> v;
        size_t matches;  // of the query "compare Kafka and Redis"
    };
    std::vector<Edge> edges;
    const char* decisions[] = {"tuned the cache", "moved queue to Kafka", "we chose Redis over Kafka", "added an index",
                               "rolled back"};
    // Number of query entity words in the decision at the same index: "we chose Redis over Kafka"
    // holds both, so 2.
    const size_t matches_of[] = {0, 1, 2, 0, 0};
    std::mt19937 rng(11);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (int i = 0; i < 40; ++i) {
        std::vector<float> v = {n(rng), n(rng), n(rng)};
        // Copies the previous edge's vector at i = 4, 13, 22 and 31. Edges 3 and 4 match no entity
        // word, so they tie under any finite boost; the other pairs differ in matches and tie only
        // when the boost has no effect.
        if (i % 9 == 4) v = edges.empty() ? v : edges.back().v;  // exact ties
        if (i == 17) v = {0, 0, 0};
        const auto rec = record(s, decision(std::string(decisions[i % 5]) + " #" + std::to_string(i), "done"));
        ASSERT_TRUE(store::upsert_edge_embedding(s, rec.edge_id, "m", v).ok());
        edges.push_back({rec.edge_id, v, matches_of[i % 5]});
    }
    const std::vector<float> q = {0.5f, -0.25f, 1.0f};
    // An edge whose outcome chunk is gone ranks nowhere, even as the closest.
    exec(s,
         "PRAGMA foreign_keys=OFF;"
         "INSERT INTO causal_edges (from_id, to_id, relation, event_time, discovered_at)"
         " SELECT from_id, 'gone', 'caused', 1, 1 FROM causal_edges WHERE id = " +
             std::to_string(edges[2].id) +
             ";"
             "PRAGMA foreign_keys=ON");
    const int64_t dangling = scalar(s, "SELECT MAX(id) FROM causal_edges");
    // Using the query itself as the vector gives cosine 1, the highest there is. The edge is left
    // out of the edges list, so it must neither appear nor use up a place under the limit.
    ASSERT_TRUE(store::upsert_edge_embedding(s, dangling, "m", q).ok());
    // Negative boosts can shrink, cancel or flip a score: -0.5 with two matches gives factor 0,
    // and -4 with one match gives -3. At 1e308 two matches overflow to infinity, and the zero
    // vector at i = 17 then scores 0 times infinity, which is NaN.
    const std::optional<std::string> boosts[] = {std::nullopt, "-0.5", "3", "0", "nan", "1e308", "-4"};
    // The limits run from a single hit to below, at and above the 40 rankable edges.
    const uint64_t limits[] = {1, 3, 10, 39, 40, 100};
    for (const auto& boost : boosts) {
        ScopedEnv env{{"QUORVEL_ENTITY_BOOST", boost}};
        // Asking the library for the boost keeps the test on the formula; how the text is parsed
        // does not matter here.
        const double b = retrieval::entity_boost();
        std::vector<std::pair<double, int64_t>> want;
        for (const auto& e : edges) {
            want.emplace_back(store::cosine_similarity(q, e.v) * (1.0 + b * static_cast<double>(e.matches)), e.id);
        }
        // NaN compares false with everything, which would break the ordering stable_sort requires.
        // Mapping it to minus infinity puts such edges last, in read order.
        auto key = [](double x) { return std::isnan(x) ? -std::numeric_limits<double>::infinity() : x; };
        std::stable_sort(want.begin(), want.end(),
                         [&](const auto& x, const auto& y) { return key(x.first) > key(y.first); });
        for (uint64_t limit : limits) {
            auto got = retrieval::search_edges_semantic(s, q, "compare Kafka and Redis", std::nullopt, limit);
            ASSERT_TRUE(got.ok()) << got.error().to_string();
            ASSERT_EQ(got->size(), std::min<size_t>(limit, want.size()));
            for (size_t i = 0; i < got->size(); ++i) {
                EXPECT_EQ((*got)[i].edge.id, want[i].second)
                    << boost.value_or("<unset>") << " limit " << limit << " #" << i;
                EXPECT_EQ(std::bit_cast<uint64_t>((*got)[i].score), std::bit_cast<uint64_t>(want[i].first));
            }
        }
    }
}

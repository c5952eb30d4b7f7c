#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/bm25/bm25.h"
#include "tests/cpp/decision_util.h"

namespace {

using namespace qv;
using qv::bm25::Bm25Corpus;

Bm25Corpus corpus_of(std::initializer_list<std::pair<const char*, const char*>> docs) {
    Bm25Corpus c;
    for (const auto& [id, text] : docs) c.add_text(id, text);
    return c;
}

TEST(Bm25, WorkedExampleScoresAndOrder) {
    const auto c = corpus_of({{"1", "redis cache"}, {"2", "redis"}});
    EXPECT_EQ(c.doc_freqs.at("redis"), 2u);
    EXPECT_DOUBLE_EQ(c.avg_doc_length, 1.5);
    const auto got = bm25::score(c, {"redis"}, 10);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "2");
    EXPECT_NEAR(got[0].second, 0.2111092, 1e-7);
    EXPECT_EQ(got[1].first, "1");
    EXPECT_NEAR(got[1].second, 0.1604430, 1e-7);
}

TEST(Bm25, RankingEdgeCases) {
    const double one_doc_term = std::log(1 + 0.5 / 1.5) * 2.2 * 1 / (1.2 + 1);
    struct Case {
        const char* name;
        Bm25Corpus corpus;
        std::vector<std::string> query;
        size_t top_k;
        std::vector<std::pair<std::string, double>> want;  // NaN score: not checked
    };
    const double any = std::nan("");
    const Case cases[] = {
        {"equal scores by id bytes",
         corpus_of({{"9", "alpha"}, {"10", "alpha"}, {"100", "alpha"}}),
         {"alpha"},
         10,
         {{"10", any}, {"100", any}, {"9", any}}},
        {"single document, each token adds its term",
         corpus_of({{"c", "redis cache"}}),
         {"redis", "cache"},
         5,
         {{"c", 2 * one_doc_term}}},
        {"repeated query token adds twice",
         corpus_of({{"c", "redis"}}),
         {"redis", "redis"},
         5,
         {{"c", 2 * one_doc_term}}},
        {"document sharing no token is absent",
         corpus_of({{"a", "redis"}, {"b", "kafka"}}),
         {"redis"},
         5,
         {{"a", any}}},
        {"top_k cuts", corpus_of({{"a", "x y"}, {"b", "x"}}), {"x"}, 1, {{"b", any}}},
        {"top_k 0", corpus_of({{"a", "x"}}), {"x"}, 0, {}},
        {"no query tokens", corpus_of({{"a", "x"}}), {}, 5, {}},
        {"empty corpus", Bm25Corpus{}, {"x"}, 5, {}},
        {"unknown token", corpus_of({{"a", "x"}}), {"zzz"}, 5, {}},
    };
    for (const auto& c : cases) {
        const auto got = bm25::score(c.corpus, c.query, c.top_k);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.want[i].first) << c.name;
            EXPECT_GT(got[i].second, 0.0) << c.name;
            if (!std::isnan(c.want[i].second)) {
                EXPECT_NEAR(got[i].second, c.want[i].second, 1e-12) << c.name;
            }
        }
    }
}

using Ranked = std::vector<std::pair<std::string, double>>;

// The definition of a ranking: each document's sum over the query's places
// in turn, the documents that scored sorted by score, then by id bytes.
Ranked ranked_by_definition(const Bm25Corpus& corpus, const std::vector<std::string>& query) {
    const double n = static_cast<double>(corpus.size());
    Ranked want;
    for (size_t d = 0; d < corpus.size(); ++d) {
        double sum = 0.0;
        for (const auto& t : query) {
            const auto df = corpus.doc_freqs.find(t);
            const auto tf = corpus.term_freqs[d].find(t);
            if (df == corpus.doc_freqs.end() || tf == corpus.term_freqs[d].end()) continue;
            sum += bm25::term_score(static_cast<double>(tf->second),
                                    bm25::inverse_doc_freq(n, static_cast<double>(df->second)),
                                    static_cast<double>(corpus.doc_lengths[d]), corpus.avg_doc_length);
        }
        if (sum > 0.0) want.emplace_back(corpus.doc_ids[d], sum);
    }
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return want;
}

// A StreamRanker handed every document of `corpus` (decimal ids) with only
// its own counts of the query's distinct tokens: what it keeps, and how many
// documents it summed place by place.
std::pair<Ranked, uint64_t> ranked_by_stream(const Bm25Corpus& corpus, const std::vector<std::string>& query,
                                             size_t top_k) {
    std::vector<std::string_view> distinct(query.begin(), query.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<std::vector<bm25::TermCount>> counts(corpus.size());
    std::vector<uint64_t> doc_freqs(distinct.size(), 0);
    uint64_t total = 0;
    for (size_t d = 0; d < corpus.size(); ++d) {
        for (uint32_t k = 0; k < distinct.size(); ++k) {
            const auto tf = corpus.term_freqs[d].find(std::string(distinct[k]));
            if (tf == corpus.term_freqs[d].end()) continue;
            counts[d].push_back({k, tf->second});
            ++doc_freqs[k];
        }
        total += corpus.doc_lengths[d];
    }
    bm25::StreamRanker ranker(query, distinct, doc_freqs, corpus.size(), total, top_k);
    for (size_t d = 0; d < corpus.size(); ++d) {
        ranker.add(std::stoll(corpus.doc_ids[d]), corpus.doc_lengths[d], counts[d]);
    }
    const uint64_t summed = ranker.summed();
    return {ranker.take(), summed};
}

// The check of the test below for a query of `rounds` rounds of words.
void expect_summed_in_query_order(int rounds) {
    const std::vector<std::pair<std::string, std::string>> docs = {
        {"1", "alpha beta gamma alpha delta"},
        {"2", "beta beta epsilon"},
        {"3", "gamma zeta eta theta alpha"},
        {"4", "delta"},
        {"5", "nothing shared"},
        {"6", "eta eta eta beta gamma delta alpha"},
    };
    Bm25Corpus corpus;
    for (const auto& [id, text] : docs) corpus.add_text(id, text);
    std::vector<std::string> query;
    for (int i = 0; i < rounds; ++i) {
        for (const char* t : {"gamma", "absent", "alpha", "eta", "beta", "delta", "zeta"}) {
            if ((i + static_cast<int>(std::string_view(t).size())) % 3 != 0) query.emplace_back(t);
        }
    }
    const Ranked want = ranked_by_definition(corpus, query);
    ASSERT_EQ(want.size(), 5u);
    EXPECT_EQ(bm25::score(corpus, query, 10), want);
    EXPECT_EQ(ranked_by_stream(corpus, query, 10).first, want);
}

// Each place of the query adds its token's term, in the query's order (the
// sum of doubles depends on it): bm25::score and the StreamRanker give the
// sums of that loop bit for bit, however many tokens the query repeats or
// lacks, and the ranker is handed only each document's own counts; for a
// query of many places and one of few (which the ranker walks in order).
TEST(Bm25, TermsAreSummedInQueryOrderBitForBit) {
    for (int rounds : {60, 2}) {
        SCOPED_TRACE(rounds);
        expect_summed_in_query_order(rounds);
    }
}
// A query of many places (a pasted log) against many documents: the
// rankings keep the best top_k exactly as summing every document place by
// place and sorting them all would (equal scores by id bytes), while the
// ranker sums only the documents that could still be kept.
TEST(Bm25, DocumentsThatCannotBeKeptAreNotSummed) {
    std::mt19937 random(5);  // fixed: the same corpus every run
    std::uniform_int_distribution<int> word(0, 39), words(1, 8);
    Bm25Corpus corpus;
    for (int d = 1; d <= 2000; ++d) {
        std::string text;
        for (int i = words(random); i > 0; --i) text += fmt::format("w{} ", word(random));
        corpus.add_text(std::to_string(d), text);
    }
    std::vector<std::string> query;
    for (int p = 0; p < 6'000; ++p) query.push_back(fmt::format("w{}", word(random) + word(random) / 2));
    const Ranked want = ranked_by_definition(corpus, query);
    for (size_t top_k : {size_t{1}, size_t{3}, size_t{10}, size_t{500}}) {
        SCOPED_TRACE(top_k);
        const Ranked best(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(top_k));
        EXPECT_EQ(bm25::score(corpus, query, top_k), best);
        const auto [streamed, summed] = ranked_by_stream(corpus, query, top_k);
        EXPECT_EQ(streamed, best);
        if (top_k <= 10) {
            EXPECT_LE(summed, corpus.size() / 10);
        }
    }
}

TEST(Bm25, CountsOfTwoTextsMergeByIndex) {
    using C = std::vector<bm25::TermCount>;
    const auto merged = [](const C& a, const C& b) {
        C out;
        bm25::merge_counts(a, b, out);
        std::vector<std::pair<uint32_t, uint64_t>> pairs;
        for (const auto& c : out) pairs.emplace_back(c.index, c.count);
        return pairs;
    };
    using P = std::vector<std::pair<uint32_t, uint64_t>>;
    EXPECT_EQ(merged({{1, 2}, {4, 1}}, {{0, 3}, {4, 2}, {9, 1}}), (P{{0, 3}, {1, 2}, {4, 3}, {9, 1}}));
    EXPECT_EQ(merged({{2, 1}}, {{2, 1}}), (P{{2, 2}}));  // an edge whose two ends are one chunk
    EXPECT_EQ(merged({}, {{5, 1}}), (P{{5, 1}}));
    EXPECT_EQ(merged({}, {}), P{});
}

TEST(Bm25, PostingsOnePerDistinctToken) {
    auto s = testing_causal::open_mem();
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    auto& conn = **pc;
    ASSERT_TRUE(bm25::index_chunk(conn, "c1", "getUserName").ok());
    ASSERT_TRUE(bm25::index_chunk(conn, "c1", "getUserName").ok());         // again: nothing new
    ASSERT_TRUE(bm25::index_chunk(conn, "c2", "fix fix the FIX").ok());     // repeats: one posting
    ASSERT_TRUE(bm25::index_chunk(conn, "c3", "it is a ... of the").ok());  // no tokens: nothing
    ASSERT_TRUE(bm25::index_fact(conn, 7, "editor", "prefers vim").ok());

    std::set<std::pair<std::string, std::string>> got;
    auto stmt = conn.prepare("SELECT token, chunk_id FROM bm25_index");
    ASSERT_TRUE(stmt.ok());
    while (*stmt->step()) got.emplace(stmt->column_text(0), stmt->column_text(1));
    const std::set<std::pair<std::string, std::string>> want = {
        {"getusername", "c1"}, {"get", "c1"},        {"user", "c1"},        {"name", "c1"},
        {"fix", "c2"},         {"editor", "fact:7"}, {"prefers", "fact:7"}, {"vim", "fact:7"},
    };
    EXPECT_EQ(got, want);
}

TEST(Bm25, PostingsOfLongTextsAreAllWrittenOnce) {
    // Postings go in by statements of several rows: texts just below, at and
    // past each statement size, and with every word repeated, still post
    // each distinct token exactly once.
    auto s = testing_causal::open_mem();
    auto pc = s.conn();
    ASSERT_TRUE(pc.ok());
    auto& conn = **pc;
    const auto word = [](size_t i) { return std::string("tok") + char('a' + i / 26) + char('a' + i % 26); };
    std::set<std::pair<std::string, std::string>> want;
    for (size_t n : {1, 7, 8, 9, 16, 17, 32, 33, 64, 70}) {
        const std::string doc = "c" + std::to_string(n);
        std::string text;
        for (size_t i = n; i-- > 0;) {
            text += word(i) + " " + word(i) + " ";
            want.emplace(word(i), doc);
        }
        ASSERT_TRUE(bm25::index_chunk(conn, doc, text).ok()) << n;
    }
    using Postings = std::multiset<std::pair<std::string, std::string>>;
    Postings got;
    auto stmt = conn.prepare("SELECT token, chunk_id FROM bm25_index");
    ASSERT_TRUE(stmt.ok());
    while (*stmt->step()) got.emplace(stmt->column_text(0), stmt->column_text(1));
    EXPECT_EQ(got, Postings(want.begin(), want.end()));
}

}  // namespace

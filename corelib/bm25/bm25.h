// Keyword postings and BM25 ranking.
//
// Write half: one posting (token, document id) per distinct token of every
// chunk and fact text, in the table bm25_index; postings are only ever added.
// Read half: an in-memory Okapi BM25 ranking of a small candidate corpus that
// each search builds afresh from the documents the postings pointed it to.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/result.h"

namespace qv::bm25 {

// The candidate documents of one search. The three lists hold one entry per
// document, in the order the builder added them.
struct Bm25Corpus {
    std::vector<std::unordered_map<std::string, uint64_t>> term_freqs;  // token -> count, per document
    std::vector<std::string> doc_ids;
    std::vector<uint64_t> doc_lengths;                    // tokens per document, repeats included
    std::unordered_map<std::string, uint64_t> doc_freqs;  // token -> documents holding it
    double avg_doc_length = 0.0;                          // 0 when there is no document

    // Adds one document from its token list (tokenize(text, true)).
    void add_document(std::string id, const std::vector<std::string>& tokens);
    // The same, keeping term and document frequencies only for the tokens in
    // `only` (lengths still count every token): enough to score a query made
    // of those tokens, with the same results, at a fraction of the cost.
    void add_document(std::string id, const std::vector<std::string>& tokens, const std::vector<std::string>& only);
    // Adds one document, tokenizing `text` with camel-case parts.
    void add_text(std::string id, std::string_view text);
    size_t size() const { return doc_ids.size(); }

private:
    // Files one document: its term counts and its length in tokens.
    void append(std::string id, std::unordered_map<std::string, uint64_t> tf, uint64_t length);

    uint64_t total_length_ = 0;
};

// (document id, score), best first.
using ScoredDoc = std::pair<std::string, double>;

// Ranks the corpus against the query tokens (duplicates count once per
// occurrence) with k1 = 1.2, b = 0.75. Returns at most `top_k` documents
// whose score is above 0, highest first, equal scores by id bytes ascending.
// Never fails.
std::vector<ScoredDoc> score(const Bm25Corpus& corpus, const std::vector<std::string>& query_tokens, size_t top_k);

// The parts of a score, shared by every ranking here so that each gives
// bit-for-bit the same numbers (k1 = 1.2, b = 0.75): the idf of a token in
// `df` of `n` documents, and its term for `tf` occurrences in a document of
// `dl` tokens when documents average `avgdl` tokens.
inline double inverse_doc_freq(double n, double df) { return std::log((n - df + 0.5) / (df + 0.5) + 1.0); }
inline double term_score(double tf, double idf, double dl, double avgdl) {
    return ((tf * 2.2) * idf) / ((((dl * 0.75) / avgdl) + 0.25) * 1.2 + tf);
}

// A document's occurrences of one of a query's distinct tokens: `index`
// into the sorted distinct tokens, `count` above 0.
struct TermCount {
    uint32_t index = 0;
    uint64_t count = 0;
};

// The counts of a document made of two texts (an edge's decision and
// outcome), from each text's counts ascending by index: ascending, counts of
// one index summed. Appends to `out`.
void merge_counts(std::span<const TermCount> a, std::span<const TermCount> b, std::vector<TermCount>& out);

// The places of a query's tokens (its token list, repeats included), and
// the score of a document taken place by place in the query's order, as
// score() adds it: each place of a token the document holds adds that
// token's term. A document costs a logarithm per place of its own tokens;
// documents with the same terms and many places share one sum. A query of
// few places (the ordinary ones) walks them in order instead.
class QueryPlaces {
public:
    QueryPlaces() = default;
    // `token_of_place[p]`: the index, below `tokens`, of the token at place p.
    QueryPlaces(const std::vector<uint32_t>& token_of_place, size_t tokens);

    bool empty() const { return places_.empty(); }
    // Whether token k has a place.
    bool placed(uint32_t k) const { return first_[k + 1] != first_[k]; }
    // The sum for a document holding the tokens of `terms` (index and term,
    // ascending by index, each placed and once): the left-to-right sum over
    // the query's places.
    double sum(std::span<const std::pair<uint32_t, double>> terms);
    // A number no smaller than sum(terms) when every term is positive, at a
    // cost of one multiplication per term rather than an addition per place:
    // a ranking that keeps the best few sums works out the whole sum only
    // for the documents whose bound reaches the ones it keeps. NaN when a
    // term is.
    double upper_bound(std::span<const std::pair<uint32_t, double>> terms) const;

private:
    std::vector<uint32_t> first_{0};  // token k's places: places_[first_[k] .. first_[k + 1])
    std::vector<uint32_t> places_;
    std::vector<uint32_t> token_of_place_;             // kept for few places only
    std::vector<double> term_of_;                      // those few: per token, a document's term
    std::vector<uint8_t> held_;                        // and whether the document holds it
    std::vector<std::pair<uint32_t, uint32_t>> next_;  // merge heap: (place, term)
    std::vector<uint32_t> at_;                         // per term: its next place
    std::string key_;
    std::unordered_map<std::string, double> shared_;  // sums of documents with many places, by their terms
};

// score() of a corpus that is never held: documents come one at a time with
// integer ids (ranked by their decimal text on equal scores), after the
// caller has counted, over the whole corpus, the documents holding each
// distinct query token. Keeps only the best `top_k`. A document costs in
// proportion to its own tokens' places in the query, not to the query.
class StreamRanker {
public:
    // `distinct`: the query tokens sorted, each once; `doc_freqs[k]`: the
    // documents holding distinct[k]; `documents` of summed length
    // `total_length`.
    StreamRanker(const std::vector<std::string>& query_tokens, const std::vector<std::string_view>& distinct,
                 const std::vector<uint64_t>& doc_freqs, uint64_t documents, uint64_t total_length, size_t top_k);

    // The next document in corpus order: its counts of the distinct tokens
    // (ascending by index, each index once; those it lacks left out).
    void add(int64_t id, uint64_t length, std::span<const TermCount> counts);

    // The documents score() would return for the same corpus, best first.
    std::vector<ScoredDoc> take();
    // Documents added whose sum was worked out place by place (tests).
    uint64_t summed() const { return summed_; }

private:
    struct Kept {
        double score;
        int64_t id;
        uint64_t order;
    };
    static bool better(const Kept& a, const Kept& b);

    // Per distinct token held by some document: its idf, and its places in
    // the query.
    std::vector<double> idf_;
    QueryPlaces places_;
    double avgdl_ = 0.0;
    size_t top_k_;
    uint64_t added_ = 0;
    uint64_t summed_ = 0;
    std::vector<Kept> heap_;                          // worst kept document on top
    std::vector<std::pair<uint32_t, double>> terms_;  // one document's
};

// Counts a text's tokens (tokenize(text, true)) and its occurrences of each
// of a query's distinct tokens, without a string made for each token: what
// BM25 needs of a document for one query. A text costs in proportion to its
// own tokens, whatever the number of distinct query tokens.
class QueryTokenCounter final : public patterns::tokenizer::TokenVisitor {
public:
    // `distinct`: the query tokens sorted, each once; must outlive this.
    explicit QueryTokenCounter(const std::vector<std::string_view>& distinct);

    // Counts `text`: its occurrences of the distinct tokens are then taken
    // by take_counts().
    void count(std::string_view text) {
        const uint64_t sizes = long_tokens_ ? sizes_ | uint64_t{1} << 63 : sizes_;
        length_ = patterns::tokenizer::count_tokens(text, true, sizes, *this);
    }
    // Tokens of the last text counted, repeats included.
    uint64_t length() const { return length_; }
    // Appends the last text's counts to `out`, ascending by index, and
    // clears them for the next text.
    void take_counts(std::vector<TermCount>& out);

    void token(std::string_view raw, bool lower) override;

private:
    static constexpr size_t kLinear = 8;

    void hit(size_t k) {
        if (counts_[k]++ == 0) seen_.push_back(static_cast<uint32_t>(k));
    }

    const std::vector<std::string_view>& distinct_;
    uint64_t sizes_ = 0;  // bit s: some distinct token has s bytes
    bool long_tokens_ = false;
    uint64_t length_ = 0;
    std::vector<uint32_t> counts_;  // by index in distinct_
    std::vector<uint32_t> seen_;    // indexes counted in the last text
    std::string folded_;
};

// Writes the postings of one document (chunk id, or fact_doc_id for a fact)
// on the caller's connection, inside the caller's transaction when one is
// open. A text without tokens writes nothing. Error: the first failing
// statement's (postings written before it stay unless rolled back).
Status index_chunk(sqlite::Connection& conn, std::string_view doc_id, std::string_view text);
// The same from the text's tokens (tokenize(text, true)).
Status index_tokens(sqlite::Connection& conn, std::string_view doc_id, const std::vector<std::string>& tokens);

// Document id of a fact in the postings: "fact:" and the fact id.
std::string fact_doc_id(int64_t fact_id);

// Postings of a fact: its key and value joined by one blank, under
// fact_doc_id(fact_id).
Status index_fact(sqlite::Connection& conn, int64_t fact_id, std::string_view key, std::string_view value);

}  // namespace qv::bm25

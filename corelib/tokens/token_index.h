// Many token lists at once, for comparing each text with the others that
// share a word with it instead of with all of them: tokens interned to
// integers, each list's distinct tokens as a sorted set, and an inverted
// index with one entry per occurrence of a token. Lists, sets and postings
// each lie in one flat array, so comparing two items touches little memory.
// Namespace qv::patterns: built for pattern mining's pair search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qv::patterns {

// Token lists as numbers: item i's tokens in text order, repetitions kept,
// are ids[start[i] .. start[i + 1]), each a number into `vocabulary`.
struct TokenLists {
    std::vector<std::string> vocabulary;  // token number -> text
    std::vector<uint32_t> start{0};
    std::vector<uint32_t> ids;

    size_t size() const { return start.size() - 1; }
};

// The scratch of TokenIndex::later_candidates_unordered, kept by the
// caller from call to call.
struct CandidateScratch {
    std::vector<uint32_t> seen;  // per item: the call that last found it
    uint32_t call = 0;
};

class TokenIndex {
public:
    // `token_lists[i]` holds item i's tokens in text order, repetitions kept.
    explicit TokenIndex(const std::vector<std::vector<std::string>>& token_lists);
    // The same over lists already numbered; every id lies below
    // lists.vocabulary.size().
    explicit TokenIndex(TokenLists lists);

    size_t size() const { return set_start_.size() - 1; }

    // Items j > i that share a token with item i, ascending and each once,
    // reached only through tokens whose posting list holds at most `cap`
    // entries (occurrences, over all items). Replaces the contents of `out`.
    void later_candidates(uint32_t i, size_t cap, std::vector<uint32_t>& out) const;
    // The same items in no particular order, found without sorting.
    void later_candidates_unordered(uint32_t i, size_t cap, std::vector<uint32_t>& out,
                                    CandidateScratch& scratch) const;
    // The same as later_candidates for every other item, before i as well
    // as after it.
    void candidates(uint32_t i, size_t cap, std::vector<uint32_t>& out) const;

    // Distinct tokens of item i as sorted token numbers.
    std::span<const uint32_t> token_set(uint32_t i) const {
        return {set_tokens_.data() + set_start_[i], set_start_[i + 1] - set_start_[i]};
    }
    // The text of a token number.
    const std::string& token(uint32_t id) const { return tokens_[id]; }

    // Jaccard similarity of the token sets of two items (0.0 for two empty
    // sets): the same value as patterns::jaccard of their token lists.
    double jaccard(uint32_t i, uint32_t j) const;
    // The tokens of both items, each once, as texts.
    std::vector<std::string> shared_tokens(uint32_t i, uint32_t j) const;

private:
    // Calls visit(begin, end) with the posting list of each token occurrence
    // of item i whose list holds at most `cap` entries.
    template <class Visit>
    void visit_short_postings(uint32_t i, size_t cap, Visit&& visit) const;

    std::vector<std::string> tokens_;  // token number -> text
    // Item i's tokens in text order: list_tokens_[list_start_[i] .. list_start_[i + 1]).
    std::vector<uint32_t> list_start_;
    std::vector<uint32_t> list_tokens_;
    // Item i's sorted distinct tokens, laid out the same way.
    std::vector<uint32_t> set_start_;
    std::vector<uint32_t> set_tokens_;
    // Token t's items, one per occurrence, ascending: posting_items_[posting_start_[t] ..).
    std::vector<uint32_t> posting_start_;
    std::vector<uint32_t> posting_items_;
};

// The pairs of a TokenIndex whose Jaccard similarity can reach a threshold
// t > 0, found without comparing all pairs: order the tokens rarest first;
// two sets with similarity at least t share a token among the first
// |A| - ceil(t * |A|) + 1 tokens of each (their prefixes), so only items
// whose prefixes meet are candidates. Never misses such a pair.
class PrefixFilter {
public:
    PrefixFilter(const TokenIndex& index, double threshold);

    // Items j > i whose prefix shares a token with i's, ascending and each
    // once. Replaces the contents of `out`.
    void later_candidates(uint32_t i, std::vector<uint32_t>& out) const;

private:
    std::vector<std::vector<uint32_t>> prefixes_;  // per item, its prefix tokens
    std::vector<std::vector<uint32_t>> items_;     // per token, items whose prefix holds it (ascending)
};

}  // namespace qv::patterns

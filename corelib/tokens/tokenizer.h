// The one tokenizer of all keyword work (postings, BM25, keyword overlap,
// text signatures, graph terms, similarity). Postings written by one caller
// are matched against tokens of another, so every caller uses these rules.
//
// Runs of ASCII letters and digits form words: lowercased, stop words dropped,
// optionally followed by their camel-case parts. Runs of other alphabetic or
// numeric characters are emitted unchanged as one character (a run of one) or
// as overlapping pairs. Everything else separates. Duplicates stay, in text
// order. Stateless and thread-safe.
// Namespace qv::patterns::tokenizer: the tokenizer was first written for pattern
// comparison, and every caller names it so.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::patterns::tokenizer {

// The 24 stop words, matched exactly against a whole lowercased word or part.
inline constexpr std::array<std::string_view, 24> STOP_WORDS = {
    "a",  "i",  "an", "to",  "or",  "of",  "in",  "on",  "is",   "be",   "by",   "at",
    "as", "it", "we", "the", "and", "for", "are", "was", "with", "were", "this", "that"};

// True when the lowercase ASCII `word` is one of STOP_WORDS.
bool is_stop_word(std::string_view word);

// Tokens of `text` in text order. `split_camel` also emits the parts of a word
// cut at each lowercase-to-uppercase step (parts of 2+ characters, no stop
// words), after the whole word. Never fails; invalid UTF-8 separates.
std::vector<std::string> tokenize(std::string_view text, bool split_camel);

// The distinct entries of a token list, in byte order, as views of its
// strings (valid while they are): what a search looks up once per token.
// Costs a hash per entry and a sort of the distinct ones only, and beside
// them needs at most 32 bytes per distinct entry while it runs, so a list
// of many repeats is never copied or sorted whole.
std::vector<std::string_view> sorted_distinct(const std::vector<std::string>& tokens);
// A token of a text and the number of places it stands at.
struct TokenCount {
    std::string token;
    uint64_t count = 0;
};
// The distinct tokens of tokenize(text, split_camel) in byte order, each
// with its number of places; `places` is set to the number of all of them
// (the size of tokenize's list). No string is made per place: a pasted text
// repeats a few thousand words over hundreds of thousands of places.
std::vector<TokenCount> count_distinct(std::string_view text, bool split_camel, uint64_t& places);

// The entries sorted_distinct and count_distinct have sorted in this process, on every thread
// (tests count a search's work with it: one per distinct token, however
// often the token repeats).
uint64_t sorted_entries();

// Receives the tokens of a text one by one, without a string made for each.
class TokenVisitor {
public:
    // One token: `raw` as it stands in the text; when `lower` is set the
    // token is `raw` with ASCII letters lowercased, else `raw` itself.
    virtual void token(std::string_view raw, bool lower) = 0;

protected:
    ~TokenVisitor() = default;
};

// The token a TokenVisitor is handed, as tokenize spells it: `raw`, or its
// ASCII letters lowercased into `scratch` when `lower` is set.
std::string_view token_text(std::string_view raw, bool lower, std::string& scratch);

// Hands the tokens tokenize(text, split_camel) returns to `visitor`, in the
// same order.
void visit_tokens(std::string_view text, bool split_camel, TokenVisitor& visitor);

// The number of tokens tokenize(text, split_camel) returns; `visitor` is
// handed, in order, only those of s bytes with bit min(s, 63) of `sizes`
// set. An ASCII text is walked a block of bytes at a time, each token
// looked at only where a word ends.
uint64_t count_tokens(std::string_view text, bool split_camel, uint64_t sizes, TokenVisitor& visitor);

}  // namespace qv::patterns::tokenizer

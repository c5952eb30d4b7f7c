/*
 * Turns texts into word lists and compares such lists as sets. The set from side_effect_tools is
 * handed to pattern_tokens, whose lists then feed jaccard and pattern_key. Both hash their input
 * afresh on each call, so repeated words carry no extra weight and nothing is kept between calls.
 */
#include "corelib/tokens/pattern_tokens.h"

#include <algorithm>

#include "corelib/tokens/side_effect_tools.h"
#include "corelib/tokens/tokenizer.h"

namespace qv::patterns {

TokenSet side_effect_tools() {
    TokenSet out;
    for (std::string_view name : SIDE_EFFECT_TOOLS) {
        for (auto& token : tokenizer::tokenize(name, false)) out.insert(std::move(token));
    }
    return out;
}

std::vector<std::string> pattern_tokens(std::string_view text, const TokenSet& side_effect_set) {
    auto tokens = tokenizer::tokenize(text, false);
    if (side_effect_set.empty()) return tokens;
    std::erase_if(tokens, [&](const std::string& t) { return side_effect_set.count(t) != 0; });
    return tokens;
}

double jaccard(const std::vector<std::string>& tokens_a, const std::vector<std::string>& tokens_b) {
    const TokenSet a(tokens_a.begin(), tokens_a.end());
    const TokenSet b(tokens_b.begin(), tokens_b.end());
    size_t shared = 0;
    for (const auto& t : a) shared += b.count(t);
    // Shared words are counted in both sizes, so they come off once: {a, b, c} and {b, c, d} give
    // 3 + 3 - 2 = 4, and the result is 2 / 4 = 0.5.
    const size_t all = a.size() + b.size() - shared;
    if (all == 0) return 0.0;
    return static_cast<double>(shared) / static_cast<double>(all);
}

std::string join_sorted_distinct(std::vector<std::string> tokens) {
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    std::string out;
    for (const auto& t : tokens) {
        if (!out.empty()) out += ' ';
        out += t;
    }
    return out;
}

std::string pattern_key(const std::vector<std::string>& tokens_a, const std::vector<std::string>& tokens_b) {
    const TokenSet b(tokens_b.begin(), tokens_b.end());
    std::vector<std::string> shared;
    for (const auto& t : tokens_a) {
        if (b.count(t)) shared.push_back(t);
    }
    // A word repeated in tokens_a was pushed each time; sorting and dropping repeats here also
    // makes the key the same whichever list comes first.
    return join_sorted_distinct(std::move(shared));
}

}  // namespace qv::patterns

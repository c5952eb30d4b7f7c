// The words two texts are compared by when patterns are looked for: the
// tokenizer's tokens without the names of side-effecting tools (which say how
// a thing was done, not what was done), their Jaccard similarity, and the
// name of a pattern made of the words two texts share.
// Namespace qv::patterns, shared with pattern mining (corelib/pattern_mining),
// whose comparisons these tokens serve.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qv::patterns {

using TokenSet = std::unordered_set<std::string>;

// The tokens (camel-case parts off) of every name in SIDE_EFFECT_TOOLS:
// write, search, replace, image, gen, edit, spawn, subagent, scheduler,
// create, delete, notebookedit. Built afresh on each call.
TokenSet side_effect_tools();

// The tokens of `text` (camel-case parts off) in text order, repetitions
// kept, without those in `side_effect_set` (none removed when it is empty).
std::vector<std::string> pattern_tokens(std::string_view text, const TokenSet& side_effect_set);

// |A ∩ B| / |A ∪ B| of the sets of the two lists; 0.0 when both are empty.
double jaccard(const std::vector<std::string>& tokens_a, const std::vector<std::string>& tokens_b);

// The tokens present in both lists, each once, sorted as byte strings and
// joined with one blank ("" when they share none).
std::string pattern_key(const std::vector<std::string>& tokens_a, const std::vector<std::string>& tokens_b);

// Distinct `tokens` sorted as byte strings, joined with one blank.
std::string join_sorted_distinct(std::vector<std::string> tokens);

}  // namespace qv::patterns

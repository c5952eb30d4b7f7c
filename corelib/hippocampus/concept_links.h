// Concept links: a fact is joined to the chunk nodes whose texts share at
// least three specific words with it (one fact edge in each direction).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/hippocampus/graph.h"

namespace qv::hippocampus {

// A term held by more chunk nodes than this does not count.
inline constexpr size_t kMaxTermHolders = 20;
// A chunk needs more than this many shared qualifying terms.
inline constexpr size_t kMinSharedTerms = 2;
// Linked chunk nodes per fact, at most.
inline constexpr size_t kMaxLinksPerFact = 8;

// Words that never count as shared terms (on top of the tokenizer's stop words).
bool is_generic_word(std::string_view token);

// min(0.3 + 0.1 * shared, 0.8) in f32.
float concept_link_weight(size_t shared);

struct ConceptCandidate {
    uint32_t node = 0;    // chunk node position
    uint32_t shared = 0;  // distinct qualifying terms shared with the fact
};

// The chunk nodes a fact links to, best first (shared count descending, then
// position ascending), at most 8. `task_tag_of(pos)` gives a chunk's task tag
// for the scope filter (a scope holding ':' admits only chunks whose tag
// equals the part after its last ':').
std::vector<ConceptCandidate> concept_candidates(
    std::string_view fact_text, const std::optional<std::string>& fact_scope, const TermIndex& terms,
    const std::function<const std::optional<std::string>&(uint32_t)>& task_tag_of);
// The same over the chunk nodes of `terms` and, after them, those of `more`
// (each above every node of `terms`): a graph's index and the chunks added
// to it since.
std::vector<ConceptCandidate> concept_candidates(
    std::string_view fact_text, const std::optional<std::string>& fact_scope, const TermIndex& terms,
    const TermIndex& more, const std::function<const std::optional<std::string>&(uint32_t)>& task_tag_of);
// The terms of a fact's text that can join it to a chunk (distinct, not
// generic), sorted.
std::vector<std::string> qualifying_terms(std::string_view fact_text);

// The concept links of every fact at `fact_positions` among the first
// `node_count` nodes, as edge inputs (fact->chunk, chunk->fact per link).
std::vector<EdgeInput> index_node_terms(const std::vector<NodeInput>& nodes, size_t node_count,
                                        const std::vector<size_t>& fact_positions);
// Same over a term index already built by build_term_index(nodes).
std::vector<EdgeInput> index_node_terms(const std::vector<NodeInput>& nodes, const TermIndex& terms,
                                        const std::vector<size_t>& fact_positions);

}  // namespace qv::hippocampus

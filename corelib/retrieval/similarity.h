// Token-set similarity of texts and the neighbour lookups of one graph node
// over the compressed adjacency (overlay edges are not visited).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corelib/hippocampus/graph.h"

namespace qv::retrieval {

// Distinct tokens, as views into the caller's token strings.
using TokenSet = std::unordered_set<std::string_view>;

// The set of distinct tokens of `tokens` (views; `tokens` must outlive it).
TokenSet token_set(const std::vector<std::string>& tokens);
// Number of distinct tokens in either set.
size_t union_count(const TokenSet& a, const TokenSet& b);
// Jaccard index of the two texts' token sets (tokenizer without camel-case
// parts), in [0, 1]: 1 when both sets are empty, 0 when just one is.
float token_set_similarity(std::string_view a, std::string_view b);

// Every target of the node's forward row and source of its reverse row,
// active or not, each once, in no particular order. `node` < node_count.
std::vector<uint32_t> neighbour_set(const hippocampus::HippocampusGraph& graph, uint32_t node);
// (target, forward position) of each forward edge of the node, active or
// not, in row order.
std::vector<std::pair<uint32_t, uint32_t>> out_edges(const hippocampus::HippocampusGraph& graph, uint32_t node);
// Sources of the node's active incoming edges, in reverse-row order; a
// source repeats once per parallel active edge.
std::vector<uint32_t> in_edges(const hippocampus::HippocampusGraph& graph, uint32_t node);

}  // namespace qv::retrieval

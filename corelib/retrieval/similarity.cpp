/*
 * Scores how alike two texts are by their shared tokens, and lists the neighbours of a graph node
 * from its forward and reverse rows. A score tokenizes both texts, reduces each to a set of views
 * and divides the shared count by the union count. The row lookups only read the graph and do not
 * check the node index.
 */
#include "corelib/retrieval/similarity.h"

#include "corelib/tokens/tokenizer.h"

namespace qv::retrieval {

TokenSet token_set(const std::vector<std::string>& tokens) {
    TokenSet set;
    for (const auto& t : tokens) set.insert(std::string_view(t));
    return set;
}

size_t union_count(const TokenSet& a, const TokenSet& b) {
    size_t n = a.size();
    for (const auto& t : b)
        if (!a.count(t)) ++n;
    return n;
}

float token_set_similarity(std::string_view a, std::string_view b) {
    const auto ta = patterns::tokenizer::tokenize(a, false);
    const auto tb = patterns::tokenizer::tokenize(b, false);
    // The sets hold views into `ta` and `tb`, so both vectors must stay alive and unchanged until
    // the last lookup.
    const TokenSet sa = token_set(ta);
    const TokenSet sb = token_set(tb);
    // Two empty sets would divide 0 by 0 below; past this test the union is at least 1.
    if (sa.empty() && sb.empty()) return 1.0f;
    const TokenSet& small = sa.size() <= sb.size() ? sa : sb;
    const TokenSet& large = sa.size() <= sb.size() ? sb : sa;
    size_t shared = 0;
    // For {a, b} and {b, c, d} one token is shared out of four distinct ones, giving 0.25.
    for (const auto& t : small)
        if (large.count(t)) ++shared;
    return static_cast<float>(shared) / static_cast<float>(union_count(sa, sb));
}

std::vector<uint32_t> neighbour_set(const hippocampus::HippocampusGraph& g, uint32_t node) {
    std::unordered_set<uint32_t> set;
    for (uint32_t p = g.row_ptr[node]; p < g.row_ptr[node + 1]; ++p) set.insert(g.targets[p]);
    for (uint32_t p = g.row_ptr_rev[node]; p < g.row_ptr_rev[node + 1]; ++p) set.insert(g.rev_sources[p]);
    return {set.begin(), set.end()};
}

std::vector<std::pair<uint32_t, uint32_t>> out_edges(const hippocampus::HippocampusGraph& g, uint32_t node) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t p = g.row_ptr[node]; p < g.row_ptr[node + 1]; ++p) out.emplace_back(g.targets[p], p);
    return out;
}

std::vector<uint32_t> in_edges(const hippocampus::HippocampusGraph& g, uint32_t node) {
    std::vector<uint32_t> out;
    // The active flags are indexed by forward position, so the reverse position is first mapped
    // through `rev_edges`.
    for (uint32_t p = g.row_ptr_rev[node]; p < g.row_ptr_rev[node + 1]; ++p)
        if (g.active[g.rev_edges[p]]) out.push_back(g.rev_sources[p]);
    return out;
}

}  // namespace qv::retrieval

/*
 * Links facts to chunk nodes by counting the terms their texts share. A fact's text is cut into
 * terms, each is looked up in an inverted index from term to node positions, and the hits are
 * tallied per chunk, filtered by scope, ranked and cut to a limit. links_for then turns each
 * surviving candidate into a pair of opposite edges with equal weight. The index must hold
 * positions into the same node list that the edges' ids are read from.
 */
#include "corelib/hippocampus/concept_links.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace qv::hippocampus {

namespace {

// The match is exact, so only lowercase tokens are caught. The array size must grow with the list.
constexpr std::array<std::string_view, 24> kGenericWords = {
    "get",  "got",  "way",  "fix",   "use",   "user",  "code",  "used",  "want",  "like",   "make",    "made",
    "need", "work", "went", "build", "using", "thing", "stuff", "issue", "fixed", "worked", "project", "problem",
};

// An unset scope, or one without a colon, admits every chunk. Otherwise an untagged chunk fails,
// and "a:b:web" admits just the tag "web".
bool passes_scope(const std::optional<std::string>& scope, const std::optional<std::string>& tag) {
    if (!scope) return true;
    auto colon = scope->rfind(':');
    if (colon == std::string::npos) return true;
    if (!tag) return false;
    return std::string_view(*tag) == std::string_view(*scope).substr(colon + 1);
}

std::vector<EdgeInput> links_for(const std::vector<NodeInput>& nodes, const TermIndex& terms,
                                 const std::vector<size_t>& fact_positions) {
    std::vector<EdgeInput> out;
    // The spelled-out return type matters: without it the lambda would return a copy, and the
    // reference handed on by std::function would dangle.
    auto tag_of = [&](uint32_t pos) -> const std::optional<std::string>& { return nodes[pos].task_tag; };
    for (size_t f : fact_positions) {
        const auto& fact = nodes.at(f);
        for (const auto& c : concept_candidates(fact.text, fact.scope, terms, tag_of)) {
            float w = concept_link_weight(c.shared);
            const auto& chunk_id = nodes.at(c.node).id;
            out.push_back({fact.id, chunk_id, w, true, EdgeKind::Fact});
            out.push_back({chunk_id, fact.id, w, true, EdgeKind::Fact});
        }
    }
    return out;
}

}  // namespace

bool is_generic_word(std::string_view token) {
    return std::find(kGenericWords.begin(), kGenericWords.end(), token) != kGenericWords.end();
}

float concept_link_weight(size_t shared) {
    // Since a candidate shares at least 3 terms, links weigh 0.6 for 3, 0.7 for 4 and 0.8 from 5
    // on.
    float w = 0.3f + 0.1f * static_cast<float>(shared);
    return std::min(w, 0.8f);
}

std::vector<ConceptCandidate> concept_candidates(
    std::string_view fact_text, const std::optional<std::string>& fact_scope, const TermIndex& terms,
    const std::function<const std::optional<std::string>&(uint32_t)>& task_tag_of) {
    static const TermIndex kNone;
    return concept_candidates(fact_text, fact_scope, terms, kNone, task_tag_of);
}

std::vector<ConceptCandidate> concept_candidates(
    std::string_view fact_text, const std::optional<std::string>& fact_scope, const TermIndex& terms,
    const TermIndex& more, const std::function<const std::optional<std::string>&(uint32_t)>& task_tag_of) {
    static const std::vector<uint32_t> kNoHolders;
    std::unordered_map<uint32_t, uint32_t> counts;
    for (const auto& term : qualifying_terms(fact_text)) {
        auto it = terms.find(term);
        auto later = more.empty() ? more.end() : more.find(term);
        const auto& first = it == terms.end() ? kNoHolders : it->second;
        const auto& second = later == more.end() ? kNoHolders : later->second;
        // The limit applies to both indexes together and before the scope filter: 12 + 8 holders
        // still count, 12 + 9 drop the term.
        if (first.size() + second.size() > kMaxTermHolders) continue;
        for (const auto* holders : {&first, &second}) {
            for (uint32_t pos : *holders) {
                if (passes_scope(fact_scope, task_tag_of(pos))) ++counts[pos];
            }
        }
    }
    std::vector<ConceptCandidate> cands;
    for (auto [pos, n] : counts) {
        if (n > kMinSharedTerms) cands.push_back({pos, n});
    }
    // The map's iteration order is unspecified, so the position tie-break is what makes the
    // ranking, and the cut after it, repeatable.
    std::sort(cands.begin(), cands.end(), [](const ConceptCandidate& a, const ConceptCandidate& b) {
        if (a.shared != b.shared) return a.shared > b.shared;
        return a.node < b.node;
    });
    if (cands.size() > kMaxLinksPerFact) cands.resize(kMaxLinksPerFact);
    return cands;
}

std::vector<std::string> qualifying_terms(std::string_view fact_text) {
    auto terms = distinct_terms(fact_text);
    std::erase_if(terms, [](const std::string& t) { return is_generic_word(t); });
    return terms;
}

std::vector<EdgeInput> index_node_terms(const std::vector<NodeInput>& nodes, size_t node_count,
                                        const std::vector<size_t>& fact_positions) {
    node_count = std::min(node_count, nodes.size());
    TermIndex terms;
    terms.reserve(node_count);
    for (size_t i = 0; i < node_count; ++i) {
        // Positions are those in the full node list, with facts counted, so links_for can use them
        // directly.
        if (is_chunk_node_id(nodes[i].id)) add_term_postings(terms, nodes[i].text, static_cast<uint32_t>(i));
    }
    return links_for(nodes, terms, fact_positions);
}

std::vector<EdgeInput> index_node_terms(const std::vector<NodeInput>& nodes, const TermIndex& terms,
                                        const std::vector<size_t>& fact_positions) {
    return links_for(nodes, terms, fact_positions);
}

}  // namespace qv::hippocampus

#include "corelib/memory/shared_graph_edits.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "corelib/hippocampus/concept_links.h"
#include "corelib/hippocampus/patches.h"
#include "corelib/util/text.h"

namespace qv::memory {

namespace {

using hippocampus::EdgeKind;
using hippocampus::HippocampusGraph;
using hippocampus::InLink;
using hippocampus::LinkDelta;
using hippocampus::NodeRow;
using hippocampus::OutLink;

NodeRow row_of(hippocampus::NodeInput in) {
    NodeRow row;
    row.lowered = text::to_lower(in.text);
    row.id = std::move(in.id);
    row.text = std::move(in.text);
    row.q_value = in.q_value;
    row.created_at = in.created_at;
    row.task_tag = std::move(in.task_tag);
    row.scope = std::move(in.scope);
    return row;
}

// The concept links that end a forward row: a load lays them after every
// other link, and no other link has their kind.
size_t concept_tail(const std::vector<OutLink>& row) {
    size_t n = 0;
    while (n < row.size() && row[row.size() - 1 - n].kind == EdgeKind::Fact) ++n;
    return n;
}

// The link of `row` a co-occurrence row to `to` became, if any: a build lays
// a node's links after its causal edges (one of which may have the same
// kind), so it is the last of that kind to `to`.
std::optional<size_t> cooccurrence_link(const std::vector<OutLink>& row, uint32_t to) {
    std::optional<size_t> found;
    for (size_t k = 0; k < row.size(); ++k) {
        if (row[k].target == to && row[k].kind == EdgeKind::CoOccurrence) found = k;
    }
    return found;
}

// How many links of `row` before position `k` end at `to`: the reverse row
// of `to` lists a source's links in its forward order.
size_t links_to_before(const std::vector<OutLink>& row, uint32_t to, size_t k) {
    return static_cast<size_t>(std::count_if(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(k),
                                             [to](const OutLink& l) { return l.target == to; }));
}

// Position in the reverse row `in` of the `nth` link from `from`: sources
// ascend, a source's links keep their forward order.
size_t reverse_slot(const std::vector<InLink>& in, uint32_t from, size_t nth) {
    const auto first = std::lower_bound(in.begin(), in.end(), from,
                                        [](const InLink& l, uint32_t source) { return l.source < source; });
    return static_cast<size_t>(first - in.begin()) + nth;
}

// The entry of `in` from `source` of `kind` (a source has one such link).
std::optional<size_t> reverse_entry(const std::vector<InLink>& in, uint32_t source, EdgeKind kind) {
    for (size_t r = reverse_slot(in, source, 0); r < in.size() && in[r].source == source; ++r) {
        if (in[r].kind == kind) return r;
    }
    return std::nullopt;
}

// The concept link to `fact` in `row`'s concept links, if any.
std::optional<size_t> concept_link_to(const std::vector<OutLink>& row, uint32_t fact) {
    for (size_t k = row.size() - concept_tail(row); k < row.size(); ++k) {
        if (row[k].target == fact) return k;
    }
    return std::nullopt;
}

// Lays the concept links of `fact` a load of the edited state gives it (its
// candidates over the base's terms and the added chunks'), changing only
// what differs: the fact's row, and the link to it, the reverse entries and
// their weights of every chunk it gains, keeps or loses. A chunk's concept
// links are in fact order. False when a link is not where a load lays it.
bool lay_concept_links(RowEdits& edits, uint32_t fact, const ConceptTerms& terms) {
    const auto& g = edits.base();
    const NodeRow f = edits.view(fact);
    auto tag_of = [&](uint32_t pos) -> const std::optional<std::string>& { return edits.task_tag(pos); };
    const auto want = hippocampus::concept_candidates(f.text, f.scope, g.term_index, terms.added, tag_of);
    const std::vector<OutLink> row = edits.out_now(fact);
    const size_t tail = concept_tail(row);
    if (tail != row.size())
        return edits.refuse("concept links misplaced");  // a fact's only links are its concept links
    bool same = row.size() == want.size();
    for (size_t k = 0; same && k < want.size(); ++k) {
        same = row[k].target == want[k].node && row[k].base_weight == hippocampus::concept_link_weight(want[k].shared);
    }
    if (same) return true;

    auto& out = edits.out(fact);
    std::vector<std::pair<uint32_t, float>> before;
    for (const auto& l : out) before.emplace_back(l.target, l.base_weight);
    out.clear();
    for (const auto& c : want) {
        const float w = hippocampus::concept_link_weight(c.shared);
        out.push_back({c.node, hippocampus::edge_weight(EdgeKind::Fact, w), w, EdgeKind::Fact, 1});
    }
    auto weight_in = [&](const std::vector<std::pair<uint32_t, float>>& list, uint32_t node) -> std::optional<float> {
        for (const auto& [n, w] : list)
            if (n == node) return w;
        return std::nullopt;
    };
    std::vector<std::pair<uint32_t, float>> after;
    for (const auto& c : want) after.emplace_back(c.node, hippocampus::concept_link_weight(c.shared));

    // Chunks that lose the link, then those that keep or gain it.
    for (const auto& [chunk, w] : before) {
        if (weight_in(after, chunk)) continue;
        auto& chunk_out = edits.out(chunk);
        const auto k = concept_link_to(chunk_out, fact);
        if (!k) return edits.refuse("concept links misplaced");
        chunk_out.erase(chunk_out.begin() + static_cast<std::ptrdiff_t>(*k));
        auto& chunk_in = edits.in(chunk);
        const auto r = reverse_entry(chunk_in, fact, EdgeKind::Fact);
        if (!r) return edits.refuse("concept links misplaced");
        chunk_in.erase(chunk_in.begin() + static_cast<std::ptrdiff_t>(*r));
        auto& fact_in = edits.in(fact);
        const auto q = reverse_entry(fact_in, chunk, EdgeKind::Fact);
        if (!q) return edits.refuse("concept links misplaced");
        fact_in.erase(fact_in.begin() + static_cast<std::ptrdiff_t>(*q));
    }
    for (const auto& [chunk, w] : after) {
        const float weight = hippocampus::edge_weight(EdgeKind::Fact, w);
        const auto had = weight_in(before, chunk);
        if (had && *had == w) continue;
        auto& chunk_out = edits.out(chunk);
        auto& chunk_in = edits.in(chunk);
        auto& fact_in = edits.in(fact);
        if (had) {
            const auto k = concept_link_to(chunk_out, fact);
            const auto r = reverse_entry(chunk_in, fact, EdgeKind::Fact);
            const auto q = reverse_entry(fact_in, chunk, EdgeKind::Fact);
            if (!k || !r || !q) return edits.refuse("concept links misplaced");
            chunk_out[*k].base_weight = w;
            chunk_out[*k].weight = weight;
            chunk_in[*r].weight = weight;
            fact_in[*q].weight = weight;
            continue;
        }
        size_t k = chunk_out.size() - concept_tail(chunk_out);
        while (k < chunk_out.size() && chunk_out[k].target < fact) ++k;
        chunk_out.insert(chunk_out.begin() + static_cast<std::ptrdiff_t>(k),
                         OutLink{fact, weight, w, EdgeKind::Fact, 1});
        chunk_in.insert(chunk_in.begin() + static_cast<std::ptrdiff_t>(reverse_slot(chunk_in, fact, 0)),
                        InLink{fact, weight, EdgeKind::Fact, 1});
        fact_in.insert(fact_in.begin() + static_cast<std::ptrdiff_t>(
                                             reverse_slot(fact_in, chunk, links_to_before(chunk_out, fact, k))),
                       InLink{chunk, weight, EdgeKind::Fact, 1});
    }
    return true;
}

// Takes every link of `node` out of its rows and the rows at their other
// ends, and retires it: a load of the new state has no such node, and a
// retired node without links is never seeded, reached or shown.
void strip_node(RowEdits& edits, uint32_t node) {
    for (const auto& l : edits.out_now(node)) {
        std::erase_if(edits.in(l.target), [node](const InLink& e) { return e.source == node; });
    }
    edits.out(node).clear();
    const std::vector<InLink> in = edits.in(node);
    for (const auto& e : in) {
        std::erase_if(edits.out(e.source), [node](const OutLink& l) { return l.target == node; });
    }
    edits.in(node).clear();
    edits.node(node).retired = true;
}

// Retires the fact `id`'s node as strip_node does. False when the node is
// not there, or its scope keeps no live fact or would not come right before
// its first one (retired nodes between stand for none), where a load lays it.
bool retire_fact(RowEdits& edits, int64_t id, ConceptTerms& terms) {
    const HippocampusGraph& g = edits.base();
    const std::string fact_id = fmt::format("fact:{}", id);
    const auto node = edits.find(fact_id);
    if (!node || *node < g.gap_end) return edits.refuse("retired fact not held");
    const NodeRow fact = edits.view(*node);
    for (const auto& term : hippocampus::qualifying_terms(fact.text)) {
        if (auto it = terms.facts.find(term); it != terms.facts.end()) std::erase(it->second, *node);
    }
    strip_node(edits, *node);
    terms.dangling.insert(fact_id);
    if (!fact.scope) return edits.refuse("retired fact's scope not laid as a load lays it");
    const auto scope = edits.find(hippocampus::scope_node_input(*fact.scope).id);
    if (!scope || *scope < g.gap_end) return edits.refuse("retired fact's scope not laid as a load lays it");
    std::optional<uint32_t> first;
    for (const auto& l : edits.out_now(*scope)) {
        if (l.kind != EdgeKind::NoEffect || (first && l.target > *first)) continue;
        if (std::string_view(edits.view(l.target).id).starts_with("fact:")) first = l.target;
    }
    if (!first) return edits.refuse("retired fact's scope not laid as a load lays it");  // a load leaves the scope out
    for (uint32_t n = *scope + 1; n < *first; ++n) {
        if (!edits.retired_now(n)) return edits.refuse("retired fact's scope not laid as a load lays it");
    }
    return true;
}

// The fact nodes whose concept links a change of the text or tag of the
// chunk `node` could move: those sharing a term with it.
void facts_sharing_terms(const ConceptTerms& terms, std::string_view text, std::set<uint32_t>& facts) {
    for (const auto& term : hippocampus::distinct_terms(text)) {
        if (auto it = terms.facts.find(term); it != terms.facts.end())
            facts.insert(it->second.begin(), it->second.end());
    }
}

}  // namespace

// ---- ConceptTerms -----------------------------------------------------------

ConceptTerms ConceptTerms::of(const HippocampusGraph& g, const LinkDelta* delta) {
    ConceptTerms t;
    t.dangling = g.dangling_ids;
    for (uint32_t i = g.gap_end; i < g.node_count; ++i) {
        if (!std::string_view(hippocampus::node_id(g, delta, i)).starts_with("fact:") ||
            hippocampus::node_retired(g, delta, i))
            continue;
        for (auto& term : hippocampus::qualifying_terms(hippocampus::node_text(g, delta, i)))
            t.facts[std::move(term)].push_back(i);
    }
    t.reindex_added(g, delta);
    return t;
}

void ConceptTerms::reindex_added(const HippocampusGraph& g, const LinkDelta* delta) {
    added.clear();
    if (!delta) return;
    for (const uint32_t i : delta->added_nodes()) {
        const NodeRow* row = delta->node_row(i);
        if (i < g.gap_end && hippocampus::is_free_slot(g, i) && hippocampus::is_chunk_node_id(row->id))
            hippocampus::add_term_postings(added, row->text, i);
    }
}

// ---- RowEdits ---------------------------------------------------------------

std::vector<OutLink>& RowEdits::out(uint32_t node) {
    auto it = out_.find(node);
    if (it == out_.end()) it = out_.emplace(node, hippocampus::out_links(g_, delta_, node)).first;
    return it->second;
}

std::vector<InLink>& RowEdits::in(uint32_t node) {
    auto it = in_.find(node);
    if (it == in_.end()) it = in_.emplace(node, hippocampus::in_links(g_, delta_, node)).first;
    return it->second;
}

std::vector<OutLink> RowEdits::out_now(uint32_t node) const {
    if (auto it = out_.find(node); it != out_.end()) return it->second;
    return hippocampus::out_links(g_, delta_, node);
}

NodeRow RowEdits::held_row(uint32_t node) const {
    if (const auto* held = delta_ ? delta_->node_row(node) : nullptr) return *held;
    NodeRow row;
    row.id = g_.ids[node];
    row.text = g_.texts[node];
    row.q_value = g_.q_values[node];
    row.created_at = g_.created_at[node];
    row.task_tag = g_.task_tags[node];
    row.scope = g_.scopes[node];
    row.retired = g_.retired.count(node) > 0;
    return row;
}

NodeRow& RowEdits::node(uint32_t node) {
    auto it = nodes_.find(node);
    if (it != nodes_.end()) return it->second;
    views_.erase(node);
    return nodes_.emplace(node, held_row(node)).first->second;
}

const NodeRow& RowEdits::view(uint32_t node) {
    if (auto it = nodes_.find(node); it != nodes_.end()) return it->second;
    auto it = views_.find(node);
    if (it == views_.end()) it = views_.emplace(node, held_row(node)).first;
    return it->second;
}

const std::optional<std::string>& RowEdits::task_tag(uint32_t node) const {
    if (auto it = nodes_.find(node); it != nodes_.end()) return it->second.task_tag;
    return hippocampus::node_task_tag(g_, delta_, node);
}

void RowEdits::add_node(uint32_t node, NodeRow row) {
    row.added = true;
    added_.emplace(row.id, node);
    views_.erase(node);
    nodes_[node] = std::move(row);
}

std::optional<uint32_t> RowEdits::find(std::string_view id) const {
    std::optional<uint32_t> node;
    if (auto it = added_.find(std::string(id)); it != added_.end()) {
        node = it->second;
    } else {
        node = hippocampus::find_node(g_, delta_, id);
    }
    if (node && !hippocampus::is_chunk_node_id(id) && retired_now(*node)) return std::nullopt;
    return node;
}

bool RowEdits::retired_now(uint32_t node) const {
    if (auto it = nodes_.find(node); it != nodes_.end()) return it->second.retired;
    return hippocampus::node_retired(g_, delta_, node);
}

LinkDelta RowEdits::publish(uint64_t stamp) {
    LinkDelta next = delta_ ? *delta_ : LinkDelta();
    // Ascending, so that new nodes take their slots in order.
    std::vector<uint32_t> order;
    for (const auto& [node, row] : nodes_) order.push_back(node);
    std::sort(order.begin(), order.end());
    for (uint32_t node : order) {
        auto& row = nodes_[node];
        row.stamp = stamp;
        next.set_node_row(node, std::make_shared<const NodeRow>(std::move(row)));
    }
    for (auto& [node, links] : out_)
        next.set_out_row(node,
                         std::make_shared<const hippocampus::OutRow>(hippocampus::OutRow{stamp, std::move(links)}));
    for (auto& [node, links] : in_)
        next.set_in_row(node, std::make_shared<const hippocampus::InRow>(hippocampus::InRow{stamp, std::move(links)}));
    return next;
}

// ---- flushes ----------------------------------------------------------------

bool edit_rows(RowEdits& edits, const std::vector<store::CooccurrenceRow>& rows, ConceptTerms& terms) {
    struct Link {
        uint32_t from, to;
        float weight;
    };
    std::vector<Link> links;
    for (const auto& row : rows) {
        const auto from = edits.find(row.from_id);
        const auto to = edits.find(row.to_id);
        if (!from || !to) {  // a build leaves the link out as well
            terms.dangling.insert(from ? row.to_id : row.from_id);
            if (!from && !to) terms.dangling.insert(row.to_id);
            continue;
        }
        const float w = static_cast<float>(row.weight);
        if (!row.existed && row.appended) {
            links.push_back({*from, *to, w});
            continue;
        }
        if (!row.existed) return edits.refuse("co-occurrence row not where a load reads it");
        auto& out = edits.out(*from);
        const auto k = cooccurrence_link(out, *to);
        if (!k) return edits.refuse("co-occurrence row not where a load reads it");
        if (out[*k].base_weight == w) continue;
        out[*k].base_weight = w;
        out[*k].weight = hippocampus::edge_weight(EdgeKind::CoOccurrence, w);
        auto& in = edits.in(*to);
        in[reverse_slot(in, *from, links_to_before(out, *to, *k))].weight = out[*k].weight;
    }
    for (const auto& l : links) {
        // Before the concept links a build lays last.
        auto& out = edits.out(l.from);
        const size_t k = out.size() - concept_tail(out);
        const float weight = hippocampus::edge_weight(EdgeKind::CoOccurrence, l.weight);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(k),
                   OutLink{l.to, weight, l.weight, EdgeKind::CoOccurrence, 1});
        auto& in = edits.in(l.to);
        const size_t r = reverse_slot(in, l.from, links_to_before(out, l.to, k));
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(r), InLink{l.from, weight, EdgeKind::CoOccurrence, 1});
    }
    return true;
}

// ---- commits ----------------------------------------------------------------

bool edit_change(RowEdits& edits, const store::GraphChange& change, ConceptTerms& terms) {
    const HippocampusGraph& g = edits.base();
    if (!change.followable) return edits.refuse("change not followable");
    const LinkDelta* delta = edits.delta();
    // Chunks whose text or tag is new: the facts sharing a term with one
    // may link otherwise now.
    std::vector<uint32_t> touched;

    // A retired pattern edge leaves the rows it was laid in; the others
    // keep their order.
    for (const auto& l : change.meta_links) {
        const auto from = edits.find(l.from_id);
        const auto to = edits.find(l.to_id);
        if (!from || !to) continue;  // a load laid no link for it
        auto& out = edits.out(*from);
        std::optional<size_t> k;
        for (size_t i = 0, seen = 0; i < out.size() && !k; ++i) {
            if (out[i].target == *to && out[i].kind == EdgeKind::Meta && seen++ == l.nth) k = i;
        }
        if (!k || out[*k].base_weight != static_cast<float>(l.weight)) return edits.refuse("pattern link misplaced");
        auto& in = edits.in(*to);
        const size_t r = reverse_slot(in, *from, links_to_before(out, *to, *k));
        if (r >= in.size() || in[r].source != *from || in[r].kind != EdgeKind::Meta)
            return edits.refuse("pattern link misplaced");
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(*k));
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(r));
    }

    uint32_t slot = hippocampus::first_free_slot(g, delta);
    for (const auto& c : change.chunks) {
        if (slot >= g.gap_end || edits.find(c.id) || terms.dangling.count(c.id))
            return edits.refuse("chunk slot not free");
        // Chunks are laid by creation time, equal times in rowid order.
        if (slot > 0 && c.created_at < edits.view(slot - 1).created_at)
            return edits.refuse("chunk older than the newest held");
        NodeRow row;
        row.id = c.id;
        row.text = c.text;
        row.lowered = text::to_lower(c.text);
        row.q_value = static_cast<float>(c.q_value);
        row.created_at = c.created_at;
        edits.add_node(slot, std::move(row));
        if (hippocampus::is_chunk_node_id(c.id)) {
            hippocampus::add_term_postings(terms.added, c.text, slot);
            touched.push_back(slot);
        }
        ++slot;
    }
    for (const auto& e : change.edges) {
        const auto from = edits.find(e.from_id);
        const auto to = edits.find(e.to_id);
        if (!from || !to) return edits.refuse("edge end not held");
        const EdgeKind kind = hippocampus::edge_kind_from_relation(e.relation);
        const float conf = static_cast<float>(e.confidence);
        auto& out = edits.out(*from);
        if (e.retired) {
            const size_t k = e.position;
            if (k >= out.size() || out[k].target != *to || out[k].kind != kind)
                return edits.refuse("retired edge misplaced");
            out[k].active = 0;
            auto& in = edits.in(*to);
            const size_t r = reverse_slot(in, *from, links_to_before(out, *to, k));
            if (r >= in.size() || in[r].source != *from) return edits.refuse("retired edge misplaced");
            in[r].active = 0;
            continue;
        }
        if (e.task_tag) {
            for (uint32_t n : {*from, *to}) {
                if (edits.task_tag(n)) continue;
                edits.node(n).task_tag = e.task_tag;
                touched.push_back(n);
            }
        }
        if (edits.view(*from).q_value == 0.5f) edits.node(*from).q_value = conf;
        const size_t k = e.position;
        if (k > out.size()) return edits.refuse("edge position past its row");
        const float weight = hippocampus::edge_weight(kind, conf);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(k), OutLink{*to, weight, conf, kind, 1});
        auto& in = edits.in(*to);
        const size_t r = reverse_slot(in, *from, links_to_before(out, *to, k));
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(r), InLink{*from, weight, kind, 1});
    }
    for (const auto& end : change.ends) {
        const auto node = edits.find(end.id);
        if (!node) return edits.refuse("edge end not held");
        const bool retired = end.has_edge && !end.has_live_edge;
        if (edits.view(*node).retired != retired) edits.node(*node).retired = retired;
    }

    // Facts join the tail after every other node, each after its scope's
    // node (the scope's first live fact lays it), linked from it.
    std::set<uint32_t> relink;
    uint32_t tail = hippocampus::first_free_tail_slot(g, delta);
    for (const auto& f : change.facts) {
        auto scope_in = hippocampus::scope_node_input(f.scope);
        auto scope = edits.find(scope_in.id);
        if (scope && *scope < g.gap_end)
            return edits.refuse("fact scope named by a chunk");  // a chunk of that id stands for the scope
        if (!scope) {
            if (tail >= g.node_count || terms.dangling.count(scope_in.id)) return edits.refuse("no free tail slot");
            scope = tail++;
            edits.add_node(*scope, row_of(std::move(scope_in)));
        }
        auto fact_in = hippocampus::fact_node_input(f.id, f.key, f.value, f.scope, f.confidence);
        if (edits.find(fact_in.id) || tail >= g.node_count || terms.dangling.count(fact_in.id))
            return edits.refuse("fact not laid in the tail");
        const uint32_t node = tail++;
        for (auto& term : hippocampus::qualifying_terms(fact_in.text)) terms.facts[std::move(term)].push_back(node);
        edits.add_node(node, row_of(std::move(fact_in)));
        const float conf = static_cast<float>(f.confidence);
        const float weight = hippocampus::edge_weight(EdgeKind::NoEffect, conf);
        // After the scope's other links to facts, before the pattern and
        // co-occurrence links a load lays after them.
        auto& scope_out = edits.out(*scope);
        size_t k = scope_out.size();
        while (k > 0 && (scope_out[k - 1].kind == EdgeKind::Meta || scope_out[k - 1].kind == EdgeKind::CoOccurrence))
            --k;
        scope_out.insert(scope_out.begin() + static_cast<std::ptrdiff_t>(k),
                         {node, weight, conf, EdgeKind::NoEffect, 1});
        auto& in = edits.in(node);
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(reverse_slot(in, *scope, 0)),
                  InLink{*scope, weight, EdgeKind::NoEffect, 1});
        relink.insert(node);
    }
    for (const auto& f : change.fact_confidences) {
        const auto node = edits.find(fmt::format("fact:{}", f.id));
        if (!node) return edits.refuse("fact not held");
        const float conf = static_cast<float>(f.confidence);
        edits.node(*node).q_value = conf;
        const auto& scope_name = edits.view(*node).scope;
        const auto scope = scope_name ? edits.find(hippocampus::scope_node_input(*scope_name).id) : std::nullopt;
        if (!scope) return edits.refuse("fact's scope not held");
        auto& out = edits.out(*scope);
        const auto k = std::find_if(out.begin(), out.end(), [&](const OutLink& l) {
            return l.target == *node && l.kind == EdgeKind::NoEffect;
        });
        auto& in = edits.in(*node);
        const auto r = reverse_entry(in, *scope, EdgeKind::NoEffect);
        if (k == out.end() || !r) return edits.refuse("fact link misplaced");
        k->base_weight = conf;
        k->weight = hippocampus::edge_weight(EdgeKind::NoEffect, conf);
        in[*r].weight = k->weight;
    }

    for (const int64_t id : change.retired_facts) {
        if (!retire_fact(edits, id, terms)) return false;
    }

    for (const uint32_t n : touched) facts_sharing_terms(terms, edits.view(n).text, relink);
    for (const uint32_t fact : relink) {
        if (!lay_concept_links(edits, fact, terms)) return false;
    }
    return true;
}

}  // namespace qv::memory

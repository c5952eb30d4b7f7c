/*
 * Builds the graph's storage: parallel node columns, edge rows in compressed form for both
 * directions, and an inverted index from term to chunk positions. assemble_graph fills the id map
 * and columns first, resolves edge ends to positions through that map, and passes them to
 * build_adjacency, which lays out the forward rows and derives the reverse rows from them. The
 * term index is made separately, either text by text into one map or by ranges whose results can
 * be merged. Its node lists stay ascending as long as nodes are added in position order. A
 * process-wide atomic counter tallies look-ups made by add_term_postings.
 */
#include "corelib/hippocampus/graph.h"

#include <algorithm>
#include <atomic>

#include "corelib/tokens/tokenizer.h"

namespace qv::hippocampus {

namespace {

// Both tables are indexed by the numeric EdgeKind value, so their entries must stay in the enum's
// order and in step with each other. A negative factor, as for "prevented", flips the sign of what
// it scales.
constexpr float kFactors[] = {1.0f, 0.5f, -0.3f, 0.0f, 0.8f, 0.6f, 1.0f};
constexpr std::string_view kNames[] = {"caused", "enabled", "prevented", "no_effect", "fact", "meta", "co_occurrence"};

}  // namespace

EdgeKind edge_kind_from_relation(std::string_view r) {
    if (r == "caused") return EdgeKind::Caused;
    if (r == "enabled") return EdgeKind::Enabled;
    if (r == "prevented") return EdgeKind::Prevented;
    if (r == "fact") return EdgeKind::Fact;
    if (r == "meta") return EdgeKind::Meta;
    if (r == "co_occurrence" || r == "co-occurrence") return EdgeKind::CoOccurrence;
    // Unknown or differently cased relations end here, and their factor of 0 cancels whatever it
    // multiplies.
    return EdgeKind::NoEffect;
}

float edge_kind_factor(EdgeKind kind) {
    auto i = static_cast<size_t>(kind);
    return i < std::size(kFactors) ? kFactors[i] : 0.0f;
}

std::string_view edge_kind_name(EdgeKind kind) {
    auto i = static_cast<size_t>(kind);
    return i < std::size(kNames) ? kNames[i] : std::string_view("no_effect");
}

// lowered_texts is left out because it also needs a byte total, which assemble_graph supplies on
// its own.
void HippocampusGraph::reserve_nodes(size_t n) {
    id_index.reserve(n);
    texts.reserve(n);
    ids.reserve(n);
    q_values.reserve(n);
    last_activated_at.reserve(n);
    created_at.reserve(n);
    task_tags.reserve(n);
    scopes.reserve(n);
}

// Adds exactly one entry to every column, so that one position means the same node in all of them.
// The id map and node_count are the caller's to update. The lowered text must be taken before the
// next line moves the text away.
void HippocampusGraph::append_node_columns(NodeInput node) {
    lowered_texts.append(node.text);
    texts.push_back(std::move(node.text));
    ids.push_back(std::move(node.id));
    q_values.push_back(node.q_value);
    last_activated_at.push_back(node.last_activated_at);
    created_at.push_back(node.created_at);
    task_tags.push_back(std::move(node.task_tag));
    scopes.push_back(std::move(node.scope));
}

std::optional<uint32_t> HippocampusGraph::find(std::string_view id) const {
    auto it = id_index.find(id);
    if (it == id_index.end()) return std::nullopt;
    return it->second;
}

// Everything without one of the two prefixes counts as a chunk, an empty id included.
bool is_chunk_node_id(std::string_view id) { return !(id.starts_with("fact:") || id.starts_with("scope:")); }

std::vector<std::string> distinct_terms(std::string_view text) {
    // The same tokenizer setting as the index builders use, so that these terms match the index's
    // keys.
    const auto tokens = qv::patterns::tokenizer::tokenize(text, false);
    const auto distinct = qv::patterns::tokenizer::sorted_distinct(tokens);
    return std::vector<std::string>(distinct.begin(), distinct.end());
}

namespace {

// Adds one node's tokens, as tokenize(text, false) gives them, with no
// string made for a token already in the index.
class TermPostingsVisitor final : public qv::patterns::tokenizer::TokenVisitor {
public:
    TermPostingsVisitor(TermIndex& index, uint32_t node) : index_(index), node_(node) {}

    void token(std::string_view raw, bool lower) override {
        const std::string_view term = qv::patterns::tokenizer::token_text(raw, lower, scratch_);
        ++lookups_;
        auto it = index_.find(term);
        if (it == index_.end()) it = index_.emplace(std::string(term), std::vector<uint32_t>()).first;
        // A node's repeated token finds the node already at the back of its list.
        if (it->second.empty() || it->second.back() != node_) it->second.push_back(node_);
    }

    uint64_t lookups() const { return lookups_; }

private:
    TermIndex& index_;
    const uint32_t node_;
    std::string scratch_;
    uint64_t lookups_ = 0;
};

// The distinct tokens of a text in the order they first occur.
class FirstOccurrences final : public qv::patterns::tokenizer::TokenVisitor {
public:
    void token(std::string_view raw, bool lower) override {
        terms_.intern(qv::patterns::tokenizer::token_text(raw, lower, scratch_));
    }
    const IdIndex& terms() const { return terms_; }

private:
    IdIndex terms_;
    std::string scratch_;
};

// Texts longer than this are reduced to their distinct tokens before the
// index is asked: a pasted log repeats a few thousand words over hundreds of
// thousands of places, and each look-up in the graph's large index waits on
// memory.
constexpr size_t kDistinctFirstBytes = 16 * 1024;

// Relaxed order is enough, since the counter is a tally and no other data is published through it.
std::atomic<uint64_t> g_term_index_lookups{0};

}  // namespace

void add_term_postings(TermIndex& index, std::string_view text, uint32_t node) {
    TermPostingsVisitor visitor(index, node);
    // A text of exactly 16384 bytes still takes the direct path.
    if (text.size() <= kDistinctFirstBytes) {
        qv::patterns::tokenizer::visit_tokens(text, false, visitor);
    } else {
        // New terms enter the index in the same order either way (each at
        // its first occurrence), and a repeat only finds the node already
        // listed.
        FirstOccurrences first;
        qv::patterns::tokenizer::visit_tokens(text, false, first);
        // These terms already went through token_text in the first pass, hence no lowering here.
        // The look-up count then grows by one per distinct term, not per occurrence.
        for (size_t k = 0; k < first.terms().size(); ++k) visitor.token(first.terms().id(k), false);
    }
    // Added once per text, so that threads indexing at the same time don't contend on the counter
    // for every token.
    g_term_index_lookups.fetch_add(visitor.lookups(), std::memory_order_relaxed);
}

uint64_t term_index_lookups() { return g_term_index_lookups.load(std::memory_order_relaxed); }

// Lists are joined by appending, without sorting or removing duplicates. Every node in `later`
// must therefore lie above those in `index`: [2, 5] and [7, 9] become [2, 5, 7, 9].
void merge_term_postings(TermIndex& index, TermIndex&& later) {
    for (auto& [term, nodes] : later) {
        auto it = index.find(term);
        if (it == index.end()) {
            index.emplace(term, std::move(nodes));
        } else {
            it->second.reserve(it->second.size() + nodes.size());  // exactly: the lists are kept as they are
            it->second.insert(it->second.end(), nodes.begin(), nodes.end());
        }
    }
    // The lists were moved from or copied, so the leftover map is emptied rather than handed back
    // half used.
    later = {};
}

namespace {

// Terms numbered as first seen (an open-addressing table is cheaper to ask
// than the node-based map), each with its node list.
class TermLists final : public qv::patterns::tokenizer::TokenVisitor {
public:
    void add(std::string_view text, uint32_t node) {
        // Set before the visit, because token() reads it for each term it is called with.
        node_ = node;
        qv::patterns::tokenizer::visit_tokens(text, false, *this);
    }

    void token(std::string_view raw, bool lower) override {
        const uint32_t k = terms_.intern(qv::patterns::tokenizer::token_text(raw, lower, scratch_));
        if (k == IdIndex::kNone) return;  // past 2^32 - 1 distinct terms
        // Numbers are handed out in sequence, so a number equal to the list count marks a new
        // term: with 2 lists present, the third term gets k = 2 and its list lands at index 2.
        if (k == lists_.size()) lists_.emplace_back();
        auto& list = lists_[k];
        if (list.empty() || list.back() != node_) list.push_back(node_);
    }

    // Call it once, after the last add: lists_ is emptied but terms_ keeps its numbers, so the two
    // no longer line up.
    TermIndex take() {
        TermIndex out;
        out.reserve(lists_.size());
        for (size_t k = 0; k < lists_.size(); ++k) {
            // Drops the spare capacity left by growth, since these lists live on in the graph's
            // index.
            lists_[k].shrink_to_fit();
            out.emplace(std::string(terms_.id(k)), std::move(lists_[k]));
        }
        lists_ = {};
        return out;
    }

private:
    IdIndex terms_;
    std::vector<std::vector<uint32_t>> lists_;
    uint32_t node_ = 0;
    std::string scratch_;
};

}  // namespace

// Covers the positions from `begin` up to but not including `end`, which must lie within both
// columns. Nodes keep their absolute positions, so the indexes of adjoining ranges can be joined
// by merge_term_postings, lower range first.
TermIndex index_chunk_terms(const std::vector<std::string>& ids, const std::vector<std::string>& texts, size_t begin,
                            size_t end) {
    TermLists lists;
    for (size_t i = begin; i < end; ++i) {
        if (is_chunk_node_id(ids[i])) lists.add(texts[i], static_cast<uint32_t>(i));
    }
    return lists.take();
}

TermIndex build_term_index(const std::vector<NodeInput>& nodes) {
    TermIndex index;
    index.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (is_chunk_node_id(nodes[i].id)) add_term_postings(index, nodes[i].text, static_cast<uint32_t>(i));
    }
    return index;
}

HippocampusGraph assemble_graph(const std::vector<NodeInput>& nodes, const std::vector<EdgeInput>& edges) {
    // Built before the call below, which takes over a copy of the nodes and leaves the caller's
    // list as it was.
    TermIndex terms = build_term_index(nodes);
    return assemble_graph(std::vector<NodeInput>(nodes), edges, std::move(terms));
}

// The term index is stored unchecked, so it must come from these same nodes in this same order.
HippocampusGraph assemble_graph(std::vector<NodeInput> nodes, const std::vector<EdgeInput>& edges,
                                TermIndex term_index) {
    HippocampusGraph g;
    const size_t n = nodes.size();
    g.node_count = n;

    g.reserve_nodes(n);
    for (size_t i = 0; i < n; ++i) g.id_index.assign(nodes[i].id, static_cast<uint32_t>(i));

    // Summed while the texts are still in `nodes`; the loop after it moves them out.
    size_t text_bytes = 0;
    for (const auto& node : nodes) text_bytes += node.text.size();
    g.lowered_texts.reserve(n, text_bytes);
    for (auto& node : nodes) g.append_node_columns(std::move(node));  // the id map above holds its own copy

    // Resolve both ends once; edges with an unknown end are dropped.
    std::vector<ResolvedEdge> resolved;
    resolved.reserve(edges.size());
    // Dropping unresolved edges here is what guarantees build_adjacency valid positions. Inactive
    // edges stay, with their flag.
    for (const auto& e : edges) {
        auto f = g.id_index.find(e.from_id);
        if (f == g.id_index.end()) continue;
        auto t = g.id_index.find(e.to_id);
        if (t == g.id_index.end()) continue;
        resolved.push_back({f->second, t->second, e.confidence, e.kind, e.active});
    }
    build_adjacency(g, resolved);
    g.term_index = std::move(term_index);
    return g;
}

// Needs node_count set and both ends of every edge below it, as neither is checked. Repeated edges
// each keep their own slot.
void build_adjacency(HippocampusGraph& g, const std::vector<ResolvedEdge>& edges) {
    const size_t n = g.node_count;
    std::vector<uint32_t> out_deg(n, 0);
    for (const auto& e : edges) ++out_deg[e.from];

    // Forward rows: a counting sort by source keeps each source's edges in
    // edge-list order.
    const size_t m = edges.size();
    g.row_ptr.assign(n + 1, 0);
    // Running sums of the out-degrees: degrees 2, 0, 1 give row_ptr 0, 2, 2, 3, so node 0 owns
    // edges 0 and 1, node 1 none and node 2 edge 2.
    for (size_t i = 0; i < n; ++i) g.row_ptr[i + 1] = g.row_ptr[i] + out_deg[i];
    g.targets.resize(m);
    g.weights.resize(m);
    g.base_weights.resize(m);
    g.kinds.resize(m);
    g.active.resize(m);
    // A copy of the row starts that moves on as rows fill, so row_ptr itself stays intact. With no
    // nodes, row_ptr holds a single 0 and the cursor is empty.
    std::vector<uint32_t> cursor(g.row_ptr.begin(), g.row_ptr.end() - 1);
    for (const auto& in : edges) {
        uint32_t e = cursor[in.from]++;
        g.targets[e] = in.to;
        // The plain confidence is kept beside the weight derived from it and the kind.
        g.base_weights[e] = in.confidence;
        g.weights[e] = edge_weight(in.kind, in.confidence);
        g.kinds[e] = in.kind;
        g.active[e] = in.active ? 1 : 0;
    }

    lay_out_reverse_rows(g);
}

// Reads the finished forward rows, so targets, weights and row_ptr must be complete. rev_weights
// holds copies: a later change to a forward weight must be repeated here, and rev_edges names the
// forward edge behind each reverse slot.
void lay_out_reverse_rows(HippocampusGraph& g) {
    const size_t n = g.node_count, m = g.targets.size();
    std::vector<uint32_t> in_deg(n, 0);
    for (uint32_t t : g.targets) ++in_deg[t];
    g.row_ptr_rev.assign(n + 1, 0);
    for (size_t j = 0; j < n; ++j) g.row_ptr_rev[j + 1] = g.row_ptr_rev[j] + in_deg[j];
    g.rev_sources.resize(m);
    g.rev_weights.resize(m);
    g.rev_edges.resize(m);
    std::vector<uint32_t> cursor(g.row_ptr_rev.begin(), g.row_ptr_rev.end() - 1);
    // Walking sources in ascending order leaves each reverse row sorted by source. With edges 0 to
    // 2 and 1 to 2 among three nodes, row_ptr_rev is 0, 0, 0, 2 and node 2's row lists sources 0,
    // 1.
    for (size_t i = 0; i < n; ++i) {
        for (uint32_t e = g.row_ptr[i]; e < g.row_ptr[i + 1]; ++e) {
            const uint32_t r = cursor[g.targets[e]]++;
            g.rev_sources[r] = static_cast<uint32_t>(i);
            g.rev_weights[r] = g.weights[e];
            g.rev_edges[r] = e;
        }
    }
}

}  // namespace qv::hippocampus

#include "corelib/memory/graph_cache.h"

#include <malloc.h>
#include <algorithm>
#include <unordered_map>

#include "corelib/hippocampus/concept_links.h"
#include "corelib/util/text.h"

namespace qv::memory {

namespace {

using hippocampus::EdgeKind;
using hippocampus::HippocampusGraph;
using hippocampus::InLink;
using hippocampus::LinkDelta;
using hippocampus::OutLink;

// The rows one flush changes, read from the held graph on first use and
// published together as a new delta.
class RowEdits {
public:
    RowEdits(const HippocampusGraph& g, const LinkDelta* delta) : g_(g), delta_(delta) {}

    std::vector<OutLink>& out(uint32_t node) {
        auto it = out_.find(node);
        if (it == out_.end()) it = out_.emplace(node, hippocampus::out_links(g_, delta_, node)).first;
        return it->second;
    }
    std::vector<InLink>& in(uint32_t node) {
        auto it = in_.find(node);
        if (it == in_.end()) it = in_.emplace(node, hippocampus::in_links(g_, delta_, node)).first;
        return it->second;
    }
    // `node`'s entry, to change (copied from the held graph on first use).
    hippocampus::NodeRow& node(uint32_t node) {
        auto it = nodes_.find(node);
        if (it != nodes_.end()) return it->second;
        hippocampus::NodeRow row;
        if (const auto* held = delta_ ? delta_->node_row(node) : nullptr) {
            row = *held;
        } else {
            row.id = g_.ids[node];
            row.text = g_.texts[node];
            row.q_value = g_.q_values[node];
            row.created_at = g_.created_at[node];
            row.task_tag = g_.task_tags[node];
            row.scope = g_.scopes[node];
            row.retired = g_.retired.count(node) > 0;
        }
        return nodes_.emplace(node, std::move(row)).first->second;
    }
    // Gives the free slot `node` to a new node.
    void add_node(uint32_t node, hippocampus::NodeRow row) {
        row.added = true;
        added_.emplace(row.id, node);
        nodes_[node] = std::move(row);
    }
    // The node of `id` as these edits leave it.
    std::optional<uint32_t> find(std::string_view id) const {
        if (auto it = added_.find(std::string(id)); it != added_.end()) return it->second;
        return hippocampus::find_node(g_, delta_, id);
    }
    bool has_node(uint32_t node) const { return nodes_.count(node) > 0; }
    bool empty() const { return out_.empty() && in_.empty() && nodes_.empty(); }

    // The held delta with these rows in place, stamped `stamp`.
    LinkDelta publish(uint64_t stamp) {
        LinkDelta next = delta_ ? *delta_ : LinkDelta();
        // Ascending, so that new nodes take their slots in order.
        std::vector<uint32_t> order;
        for (const auto& [node, row] : nodes_) order.push_back(node);
        std::sort(order.begin(), order.end());
        for (uint32_t node : order) {
            auto& row = nodes_[node];
            row.stamp = stamp;
            next.set_node_row(node, std::make_shared<const hippocampus::NodeRow>(std::move(row)));
        }
        for (auto& [node, links] : out_)
            next.set_out_row(node,
                             std::make_shared<const hippocampus::OutRow>(hippocampus::OutRow{stamp, std::move(links)}));
        for (auto& [node, links] : in_)
            next.set_in_row(node,
                            std::make_shared<const hippocampus::InRow>(hippocampus::InRow{stamp, std::move(links)}));
        return next;
    }

private:
    const HippocampusGraph& g_;
    const LinkDelta* delta_;
    std::unordered_map<uint32_t, std::vector<OutLink>> out_;
    std::unordered_map<uint32_t, std::vector<InLink>> in_;
    std::unordered_map<uint32_t, hippocampus::NodeRow> nodes_;
    std::unordered_map<std::string, uint32_t> added_;
};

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

// Lays a flush's rows into `edits` as a build would read them: weights
// first, while every position is the one the graph had before, then the new
// links. False when a row is not where a build would read it.
bool edit_rows(const HippocampusGraph& g, RowEdits& edits, const std::vector<store::CooccurrenceRow>& rows) {
    struct Link {
        uint32_t from, to;
        float weight;
    };
    std::vector<Link> links;
    for (const auto& row : rows) {
        const auto from = edits.find(row.from_id);
        const auto to = edits.find(row.to_id);
        if (!from || !to) continue;  // a build leaves the link out as well
        const float w = static_cast<float>(row.weight);
        if (!row.existed && row.appended) {
            links.push_back({*from, *to, w});
            continue;
        }
        if (!row.existed) return false;
        auto& out = edits.out(*from);
        const auto k = cooccurrence_link(out, *to);
        if (!k) return false;
        if (out[*k].base_weight == w) continue;
        out[*k].base_weight = w;
        out[*k].weight = hippocampus::edge_weight(EdgeKind::CoOccurrence, w);
        auto& in = edits.in(*to);
        in[reverse_slot(in, *from, links_to_before(out, *to, *k))].weight = out[*k].weight;
    }
    for (const auto& l : links) {
        // Before the concept links a build lays last.
        auto& out = edits.out(l.from);
        const size_t k = out.size() - std::min<size_t>(g.concept_link_count(l.from), out.size());
        const float weight = hippocampus::edge_weight(EdgeKind::CoOccurrence, l.weight);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(k),
                   OutLink{l.to, weight, l.weight, EdgeKind::CoOccurrence, 1});
        auto& in = edits.in(l.to);
        const size_t r = reverse_slot(in, l.from, links_to_before(out, l.to, k));
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(r), InLink{l.from, weight, EdgeKind::CoOccurrence, 1});
    }
    return true;
}

// A node's value as `edits` leave it: the edited entry once there is one.
template <class Get>
auto current(RowEdits& edits, const HippocampusGraph& g, const LinkDelta* delta, uint32_t node, Get get) {
    if (edits.has_node(node)) return get(edits.node(node));
    hippocampus::NodeRow view;
    view.q_value = hippocampus::node_q_value(g, delta, node);
    view.task_tag = hippocampus::node_task_tag(g, delta, node);
    view.retired = hippocampus::node_retired(g, delta, node);
    return get(view);
}

// Whether a chunk text holds a word a fact's concept links are made of.
bool shares_fact_term(std::string_view text, const std::unordered_set<std::string>& fact_terms) {
    if (fact_terms.empty()) return false;
    for (const auto& term : hippocampus::distinct_terms(text)) {
        if (fact_terms.count(term)) return true;
    }
    return false;
}

// Lays a commit's change into `edits` as a load of the new state reads it
// (load.cpp): chunks in creation order after every chunk node, a causal
// link after the node's earlier causal links, the first tagged edge's tag,
// a decision's q-value from its first edge, retired when every causal edge
// of a chunk is. False when it cannot be laid exactly.
bool edit_change(const HippocampusGraph& g, const LinkDelta* delta, RowEdits& edits, const store::GraphChange& change,
                 const std::unordered_set<std::string>& fact_terms) {
    if (!change.followable) return false;
    uint32_t slot = hippocampus::first_free_slot(g, delta);
    for (const auto& c : change.chunks) {
        if (slot >= g.gap_end || edits.find(c.id)) return false;
        // Chunks are laid by creation time, equal times in table order.
        if (slot > 0) {
            const uint32_t last = slot - 1;
            const int64_t newest = edits.has_node(last)             ? edits.node(last).created_at
                                   : delta && delta->node_row(last) ? delta->node_row(last)->created_at
                                                                    : g.created_at[last];
            if (c.created_at < newest) return false;
        }
        if (shares_fact_term(c.text, fact_terms)) return false;
        hippocampus::NodeRow row;
        row.id = c.id;
        row.text = c.text;
        row.lowered = text::to_lower(c.text);
        row.q_value = static_cast<float>(c.q_value);
        row.created_at = c.created_at;
        edits.add_node(slot++, std::move(row));
    }
    for (const auto& e : change.edges) {
        const auto from = edits.find(e.from_id);
        const auto to = edits.find(e.to_id);
        if (!from || !to) return false;
        const EdgeKind kind = hippocampus::edge_kind_from_relation(e.relation);
        const float conf = static_cast<float>(e.confidence);
        auto& out = edits.out(*from);
        if (e.retired) {
            const size_t k = e.position;
            if (k >= out.size() || out[k].target != *to || out[k].kind != kind) return false;
            out[k].active = 0;
            auto& in = edits.in(*to);
            const size_t r = reverse_slot(in, *from, links_to_before(out, *to, k));
            if (r >= in.size() || in[r].source != *from) return false;
            in[r].active = 0;
            continue;
        }
        if (e.task_tag) {
            for (uint32_t n : {*from, *to}) {
                const bool tagged = current(edits, g, delta, n, [](const auto& r) { return r.task_tag.has_value(); });
                if (tagged) continue;
                // A tag takes a chunk in or out of a scoped fact's concept links.
                if (shares_fact_term(hippocampus::node_text(g, delta, n), fact_terms) ||
                    (edits.has_node(n) && shares_fact_term(edits.node(n).text, fact_terms)))
                    return false;
                edits.node(n).task_tag = e.task_tag;
            }
        }
        if (current(edits, g, delta, *from, [](const auto& r) { return r.q_value; }) == 0.5f) {
            edits.node(*from).q_value = conf;
        }
        const size_t k = e.position;
        if (k > out.size()) return false;
        const float weight = hippocampus::edge_weight(kind, conf);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(k), OutLink{*to, weight, conf, kind, 1});
        auto& in = edits.in(*to);
        const size_t r = reverse_slot(in, *from, links_to_before(out, *to, k));
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(r), InLink{*from, weight, kind, 1});
    }
    for (const auto& end : change.ends) {
        const auto node = edits.find(end.id);
        if (!node) return false;
        const bool retired = end.has_edge && !end.has_live_edge;
        if (current(edits, g, delta, *node, [](const auto& r) { return r.retired; }) != retired) {
            edits.node(*node).retired = retired;
        }
    }
    return true;
}

// The words of the facts of `g` that can make a concept link.
std::shared_ptr<const std::unordered_set<std::string>> fact_terms_of(const HippocampusGraph& g) {
    auto terms = std::make_shared<std::unordered_set<std::string>>();
    for (uint32_t i = g.gap_end; i < g.node_count; ++i) {
        if (!std::string_view(g.ids[i]).starts_with("fact:")) continue;
        for (auto& term : hippocampus::distinct_terms(g.texts[i])) {
            if (!hippocampus::is_generic_word(term)) terms->insert(std::move(term));
        }
    }
    return terms;
}

}  // namespace

HippocampusGraph SharedGraph::materialize() const {
    if (delta && !delta->empty()) return hippocampus::fold_delta(*base, *delta);
    return *base;
}

SharedGraph GraphCache::find(const store::WitnessMark& mark) {
    MutexLock lock(mu_);
    // A later step of the same epoch is a state the database went through
    // after `mark` was read, as a load begun now could read.
    if (!mark_ || mark_->epoch != mark.epoch || mark_->step < mark.step) return {};
    return {base_, delta_};
}

void GraphCache::offer(const store::WitnessMark& mark, std::shared_ptr<HippocampusGraph> graph) {
    std::vector<SharedGraph> dropped;  // freed after the lock
    auto fact_terms = fact_terms_of(*graph);
    MutexLock lock(mu_);
    dropped.push_back({std::move(base_), std::move(delta_)});
    base_ = std::move(graph);
    fact_terms_ = std::move(fact_terms);
    mark_ = mark;
    // The journal is in the order the witness followed the flushes, so a
    // chain from `mark` is met in order; a flush that does not follow on
    // from what is held (older than the load, or past a change the witness
    // did not follow) is not the state the held graph moves to.
    for (const auto& f : journal_) {
        if (!mark_) break;
        if (f.before == *mark_) (void)follow_locked(f, dropped);
    }
}

bool GraphCache::follow_locked(const Followed& f, std::vector<SharedGraph>& dropped) {
    std::optional<RowEdits> edits;
    if (mark_ && *mark_ == f.before) {
        edits.emplace(*base_, delta_.get());
        const bool laid = f.change ? edit_change(*base_, delta_.get(), *edits, *f.change, *fact_terms_)
                                   : edit_rows(*base_, *edits, f.rows);
        if (!laid) edits.reset();
    }
    if (!edits) {
        dropped.push_back({std::move(base_), std::move(delta_)});
        mark_.reset();
        return false;
    }
    if (!edits->empty()) {
        dropped.push_back({nullptr, std::move(delta_)});
        delta_ = std::make_shared<const LinkDelta>(edits->publish(++stamp_));
    }
    mark_ = f.after;
    return true;
}

void GraphCache::journal_locked(Followed followed, size_t rows) {
    if (!loading_ || journal_rows_ + rows > kLoadJournalRows) return;
    journal_.push_back(std::move(followed));
    journal_rows_ += rows;
}

void GraphCache::follow_cooccurrence(const store::WitnessMark& before, const store::WitnessMark& after,
                                     const std::vector<store::CooccurrenceRow>& rows) {
    std::vector<SharedGraph> dropped;  // freed after the lock
    MutexLock lock(mu_);
    Followed f{before, after, rows, std::nullopt};
    (void)follow_locked(f, dropped);
    journal_locked(std::move(f), rows.size());
}

void GraphCache::follow_change(const store::WitnessMark& before, const store::WitnessMark& after,
                               const store::GraphChange& change) {
    std::vector<SharedGraph> dropped;  // freed after the lock
    MutexLock lock(mu_);
    Followed f{before, after, {}, change};
    (void)follow_locked(f, dropped);
    journal_locked(std::move(f), change.chunks.size() + change.edges.size() + change.ends.size());
}

void GraphCache::write_pairs(const store::CausalStore& store, std::vector<std::pair<std::string, std::string>> pairs) {
    pair_writes_.flush(
        store, std::move(pairs),
        [this](const store::WitnessMark& before, const store::WitnessMark& after,
               const std::vector<store::CooccurrenceRow>& rows) { follow_cooccurrence(before, after, rows); });
}

void GraphCache::fold_if_due() {
    bool trim = false;
    {
        MutexLock lock(mu_);
        // The replaced base leaves free pages all over the heap when its
        // last holder drops it.
        if (trim_pending_ && replaced_.expired()) {
            trim_pending_ = false;
            trim = true;
        }
    }
    if (trim) malloc_trim(0);
    fold(false);
}

void GraphCache::fold_for_tests() { fold(true); }

void GraphCache::fold(bool forced) {
    std::shared_ptr<const HippocampusGraph> base;
    std::shared_ptr<const LinkDelta> delta;
    uint64_t stamp = 0;
    {
        MutexLock lock(mu_);
        if (folding_ || !mark_ || !delta_ || delta_->empty()) return;
        const size_t bound = std::max(kFoldLinksAtLeast, kFoldLinksPerItem * (base_->node_count + base_->edge_count()));
        if (!forced && delta_->links() <= bound && delta_->node_rows() <= kFoldNodeRows) return;
        folding_ = true;
        base = base_;
        delta = delta_;
        stamp = stamp_;
    }
    // Ends the fold however the copy leaves (it may run out of memory).
    struct EndFold {
        GraphCache& c;
        ~EndFold() {
            MutexLock lock(c.mu_);
            c.folding_ = false;
        }
    } end{*this};
    auto folded = std::make_shared<const HippocampusGraph>(hippocampus::fold_delta(*base, *delta));
    std::shared_ptr<const HippocampusGraph> old;  // freed after the lock
    std::shared_ptr<const LinkDelta> old_delta;
    MutexLock lock(mu_);
    // A base dropped or rebuilt meanwhile makes the fold useless; otherwise
    // the held delta's rows up to `stamp` are those folded (rows are never
    // changed, only replaced by later ones).
    if (!mark_ || base_ != base) return;
    old = std::move(base_);
    old_delta = std::move(delta_);
    base_ = std::move(folded);
    replaced_ = old;
    trim_pending_ = true;
    auto rest = old_delta->without_stamps_upto(stamp);
    if (!rest.empty()) delta_ = std::make_shared<const LinkDelta>(std::move(rest));
}

bool GraphCache::begin_load() {
    MutexLock lock(mu_);
    if (!loading_) {
        loading_ = true;
        journal_.clear();
        journal_rows_ = 0;
        return true;
    }
    loaded_.wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return !loading_; });
    return false;
}

void GraphCache::end_load() {
    std::vector<Followed> journal;  // freed after the lock
    {
        MutexLock lock(mu_);
        loading_ = false;
        journal.swap(journal_);
        journal_rows_ = 0;
    }
    loaded_.notify_all();
}

std::optional<store::WitnessMark> GraphCache::held_mark() {
    MutexLock lock(mu_);
    return mark_;
}

}  // namespace qv::memory

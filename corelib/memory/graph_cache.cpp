#include "corelib/memory/graph_cache.h"

#include <malloc.h>
#include <algorithm>
#include <unordered_map>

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
    bool empty() const { return out_.empty() && in_.empty(); }

    // The held delta with these rows in place, stamped `stamp`.
    LinkDelta publish(uint64_t stamp) {
        LinkDelta next = delta_ ? *delta_ : LinkDelta();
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
        const auto from = g.find(row.from_id);
        const auto to = g.find(row.to_id);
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
    MutexLock lock(mu_);
    dropped.push_back({std::move(base_), std::move(delta_)});
    base_ = std::move(graph);
    mark_ = mark;
    // The journal is in the order the witness followed the flushes, so a
    // chain from `mark` is met in order; a flush that does not follow on
    // from what is held (older than the load, or past a change the witness
    // did not follow) is not the state the held graph moves to.
    for (const auto& f : journal_) {
        if (!mark_) break;
        if (f.before == *mark_) (void)follow_locked(f.before, f.after, f.rows, dropped);
    }
}

bool GraphCache::follow_locked(const store::WitnessMark& before, const store::WitnessMark& after,
                               const std::vector<store::CooccurrenceRow>& rows, std::vector<SharedGraph>& dropped) {
    std::optional<RowEdits> edits;
    if (mark_ && *mark_ == before) {
        edits.emplace(*base_, delta_.get());
        if (!edit_rows(*base_, *edits, rows)) edits.reset();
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
    mark_ = after;
    return true;
}

void GraphCache::follow_cooccurrence(const store::WitnessMark& before, const store::WitnessMark& after,
                                     const std::vector<store::CooccurrenceRow>& rows) {
    std::vector<SharedGraph> dropped;  // freed after the lock
    MutexLock lock(mu_);
    if (loading_ && journal_rows_ + rows.size() <= kLoadJournalRows) {
        journal_.push_back({before, after, rows});
        journal_rows_ += rows.size();
    }
    (void)follow_locked(before, after, rows, dropped);
}

void GraphCache::write_pairs(const store::CausalStore& store, std::vector<std::pair<std::string, std::string>> pairs,
                             const store::ContentId& read_under) {
    pair_writes_.flush(
        store, std::move(pairs), read_under,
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
        if (!forced && delta_->links() <= bound) return;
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

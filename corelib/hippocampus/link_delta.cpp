/*
 * Layers replacement rows over a base graph and can merge the two into a new graph. Setters reach
 * a page through own_page, which clones it when another delta holds it too, then swap one row
 * pointer. Readers look for a delta row first and fall back to the base, so a row replaces the
 * base's answer whole. fold_delta copies the base, lays the node entries, then the forward rows,
 * and derives the reverse rows last. without_stamps_upto carries over the rows newer than such a
 * fold, to be read over the folded graph.
 */
#include "corelib/hippocampus/link_delta.h"

#include <algorithm>

namespace qv::hippocampus {

namespace {

const std::vector<uint32_t> kNoNodes;

// Lays the delta's node entries into `g`'s node table and indexes; the
// slots they took leave the gap.
void fold_node_rows(HippocampusGraph& g, const LinkDelta& delta) {
    if (delta.node_rows() == 0) return;
    for (uint32_t i = 0; i < g.node_count; ++i) {
        const NodeRow* row = delta.node_row(i);
        if (!row) continue;
        g.q_values[i] = row->q_value;
        g.task_tags.set(i, row->task_tag);
        // The row decides both ways: false takes out a mark copied from the base, which matches
        // how node_retired reads a row.
        if (row->retired) {
            g.retired.insert(i);
        } else {
            g.retired.erase(i);
        }
        // A row changed after an earlier fold laid its node stays marked
        // added: its node is in the tables already.
        if (!row->added || !is_free_slot(g, i)) continue;
        g.ids[i] = row->id;
        g.texts[i] = row->text;
        g.created_at[i] = row->created_at;
        g.scopes.set(i, row->scope);
        g.id_index.assign(row->id, i);
        if (is_chunk_node_id(row->id)) add_term_postings(g.term_index, row->text, i);
    }
    const auto& added = delta.added_nodes();
    // Without added nodes no text has changed, so the lowered texts copied from the base still
    // match.
    if (added.empty()) return;
    // Both bounds move only after the loop, because is_free_slot reads them from g to tell new
    // nodes from ones already laid. With a gap of [100, 110) and nodes 100 and 101 added,
    // gap_begin becomes 102; with 200 nodes, a tail gap of 8 and node 192 added, 7 tail slots
    // remain.
    g.gap_begin = first_free_slot(g, &delta);
    g.tail_gap = static_cast<uint32_t>(g.node_count) - first_free_tail_slot(g, &delta);
    // The lowered texts lie back to back: laid again with the new ones.
    LoweredTexts lowered;
    size_t bytes = 0;
    for (const auto& t : g.texts) bytes += t.size();
    lowered.reserve(g.texts.size(), bytes);
    for (const auto& t : g.texts) lowered.append(t);
    lowered.trim_postings();
    g.lowered_texts = std::move(lowered);
}

}  // namespace

LinkDelta::Page& LinkDelta::own_page(uint32_t node) {
    // The high bits pick the page and the low six the slot: node 200 is slot 8 of page 3.
    const size_t k = node >> kPageBits;
    if (pages_.size() <= k) pages_.resize(k + 1);
    auto& page = pages_[k];
    // Only this delta holds a page of count one: no published delta can
    // share it, and an unpublished one is not read elsewhere.
    if (!page) {
        page = std::make_shared<Page>();
    } else if (page.use_count() > 1) {
        page = std::make_shared<Page>(*page);
    }
    return *page;
}

// Takes the old row's links off the count before adding the new row's: replacing 5 links by 6
// raises links_ by 1. `row` must not be null, and its size is read before the move empties it.
template <class Row>
void LinkDelta::put(std::shared_ptr<const Row>& slot, std::shared_ptr<const Row> row) {
    if (slot) links_ -= slot->links.size();
    links_ += row->links.size();
    slot = std::move(row);
}

void LinkDelta::set_out_row(uint32_t node, std::shared_ptr<const OutRow> row) {
    put(own_page(node).out[node & kPageMask], std::move(row));
}

void LinkDelta::set_in_row(uint32_t node, std::shared_ptr<const InRow> row) {
    put(own_page(node).in[node & kPageMask], std::move(row));
}

void LinkDelta::set_node_row(uint32_t node, std::shared_ptr<const NodeRow> row) {
    auto& slot = own_page(node).node[node & kPageMask];
    if (!slot) ++node_rows_;
    // A second change to an added node skips this block, so its slot is listed once in nodes. The
    // lists are copied because other versions may share added_; upper_bound keeps nodes ascending
    // when a slot of the first gap is taken after a higher tail slot.
    if (row->added && !(slot && slot->added)) {
        auto added = added_ ? std::make_shared<Added>(*added_) : std::make_shared<Added>();
        added->ids.emplace(row->id, node);
        added->nodes.insert(std::upper_bound(added->nodes.begin(), added->nodes.end(), node), node);
        added_ = std::move(added);
    }
    slot = std::move(row);
}

std::optional<uint32_t> LinkDelta::added_node(std::string_view id) const {
    if (!added_) return std::nullopt;
    auto it = added_->ids.find(std::string(id));
    if (it == added_->ids.end()) return std::nullopt;
    return it->second;
}

const std::vector<uint32_t>& LinkDelta::added_nodes() const { return added_ ? added_->nodes : kNoNodes; }

LinkDelta LinkDelta::without_stamps_upto(uint64_t stamp) const {
    LinkDelta out;
    Added added;
    out.pages_.resize(pages_.size());
    for (size_t k = 0; k < pages_.size(); ++k) {
        if (!pages_[k]) continue;
        const Page& old = *pages_[k];
        std::shared_ptr<Page> kept;
        for (uint32_t i = 0; i < kPageSize; ++i) {
            // A node's three rows are judged apart, and a row of exactly `stamp` is dropped: with
            // stamp 7, rows of 7 go and rows of 8 stay.
            const bool out_newer = old.out[i] && old.out[i]->stamp > stamp;
            const bool in_newer = old.in[i] && old.in[i]->stamp > stamp;
            const bool node_newer = old.node[i] && old.node[i]->stamp > stamp;
            if (!out_newer && !in_newer && !node_newer) continue;
            if (!kept) kept = std::make_shared<Page>();
            if (out_newer) {
                kept->out[i] = old.out[i];
                out.links_ += old.out[i]->links.size();
            }
            if (in_newer) {
                kept->in[i] = old.in[i];
                out.links_ += old.in[i]->links.size();
            }
            if (node_newer) {
                kept->node[i] = old.node[i];
                ++out.node_rows_;
                if (old.node[i]->added) {
                    // Rebuilds the node number from page and slot: page 3, slot 8 gives 192 + 8 =
                    // 200. Both loops run upward, so push_back leaves nodes ascending without a
                    // sort.
                    const auto node = static_cast<uint32_t>((k << kPageBits) | i);
                    added.ids.emplace(old.node[i]->id, node);
                    added.nodes.push_back(node);
                }
            }
        }
        // Null when the page held no newer row. The loop below pops trailing nulls, so that
        // empty(), which looks only at the page table, is true when no row was kept.
        out.pages_[k] = std::move(kept);
    }
    while (!out.pages_.empty() && !out.pages_.back()) out.pages_.pop_back();
    if (!added.nodes.empty()) out.added_ = std::make_shared<const Added>(std::move(added));
    return out;
}

std::vector<OutLink> out_links(const HippocampusGraph& g, const LinkDelta* delta, uint32_t node) {
    if (const OutRow* row = delta ? delta->out_row(node) : nullptr) return row->links;
    std::vector<OutLink> out;
    // A node past the last base row has no links; this also covers a graph without edges laid,
    // whose row_ptr is just {0}.
    if (node + 1 >= g.row_ptr.size()) return out;
    out.reserve(g.row_ptr[node + 1] - g.row_ptr[node]);
    for (uint32_t e = g.row_ptr[node]; e < g.row_ptr[node + 1]; ++e)
        out.push_back({g.targets[e], g.weights[e], g.base_weights[e], g.kinds[e], g.active[e]});
    return out;
}

std::vector<InLink> in_links(const HippocampusGraph& g, const LinkDelta* delta, uint32_t node) {
    if (const InRow* row = delta ? delta->in_row(node) : nullptr) return row->links;
    std::vector<InLink> in;
    if (node + 1 >= g.row_ptr_rev.size()) return in;
    in.reserve(g.row_ptr_rev[node + 1] - g.row_ptr_rev[node]);
    for (uint32_t r = g.row_ptr_rev[node]; r < g.row_ptr_rev[node + 1]; ++r) {
        // The reverse columns hold no kind or active flag, so both are read from the forward edge
        // at e.
        const uint32_t e = g.rev_edges[r];
        in.push_back({g.rev_sources[r], g.rev_weights[r], g.kinds[e], g.active[e]});
    }
    return in;
}

const std::string& node_id(const HippocampusGraph& g, const LinkDelta* delta, uint32_t node) {
    const NodeRow* row = delta ? delta->node_row(node) : nullptr;
    return row ? row->id : g.ids[node];
}

const std::string& node_text(const HippocampusGraph& g, const LinkDelta* delta, uint32_t node) {
    const NodeRow* row = delta ? delta->node_row(node) : nullptr;
    return row ? row->text : g.texts[node];
}

float node_q_value(const HippocampusGraph& g, const LinkDelta* delta, uint32_t node) {
    const NodeRow* row = delta ? delta->node_row(node) : nullptr;
    return row ? row->q_value : g.q_values[node];
}

const std::optional<std::string>& node_task_tag(const HippocampusGraph& g, const LinkDelta* delta, uint32_t node) {
    const NodeRow* row = delta ? delta->node_row(node) : nullptr;
    return row ? row->task_tag : g.task_tags[node];
}

const std::optional<std::string>& node_scope(const HippocampusGraph& g, const LinkDelta* delta, uint32_t node) {
    const NodeRow* row = delta ? delta->node_row(node) : nullptr;
    return row ? row->scope : g.scopes[node];
}

bool node_retired(const HippocampusGraph& g, const LinkDelta* delta, uint32_t node) {
    const NodeRow* row = delta ? delta->node_row(node) : nullptr;
    return row ? row->retired : g.retired.count(node) > 0;
}

std::optional<uint32_t> find_node(const HippocampusGraph& g, const LinkDelta* delta, std::string_view id) {
    if (delta) {
        // Added nodes are tried first: an id added since the base was laid is not in the base's
        // index.
        if (auto added = delta->added_node(id)) return added;
    }
    return g.find(id);
}

bool no_node_ids(const HippocampusGraph& g, const LinkDelta* delta) {
    return g.id_index.empty() && (!delta || delta->added_nodes().empty());
}

namespace {
// The first slot of [begin, end) after every added node below `end` (a node
// entry changed after its slot was folded into the base stays marked added:
// the slots taken end after the last one either way).
uint32_t first_free_in(const LinkDelta* delta, uint32_t begin, uint32_t end) {
    if (!delta) return begin;
    const auto& added = delta->added_nodes();
    const auto below = std::lower_bound(added.begin(), added.end(), end);
    if (below == added.begin()) return begin;
    // The max keeps `begin` when the last taken slot lies before the range. For [100, 110) and
    // added nodes 100, 101 and 192, the last one below 110 is 101, giving 102; once 109 is taken
    // the result is 110, the range's end.
    return std::min(end, std::max(begin, *std::prev(below) + 1));
}
}  // namespace

uint32_t first_free_slot(const HippocampusGraph& g, const LinkDelta* delta) {
    return first_free_in(delta, g.gap_begin, g.gap_end);
}

uint32_t first_free_tail_slot(const HippocampusGraph& g, const LinkDelta* delta) {
    return first_free_in(delta, g.tail_begin(), static_cast<uint32_t>(g.node_count));
}

HippocampusGraph fold_delta(const HippocampusGraph& base, const LinkDelta& delta) {
    HippocampusGraph g;
    // The node table, indexes and overlay as they are; the edge columns are laid below.
    g.texts = base.texts;
    g.lowered_texts = base.lowered_texts;
    g.ids = base.ids;
    g.q_values = base.q_values;
    g.last_activated_at = base.last_activated_at;
    g.created_at = base.created_at;
    g.task_tags = base.task_tags;
    g.scopes = base.scopes;
    g.id_index = base.id_index;
    g.overlay_out = base.overlay_out;
    g.overlay_in = base.overlay_in;
    g.retired = base.retired;
    g.dangling_ids = base.dangling_ids;
    g.term_index = base.term_index;
    g.node_count = base.node_count;
    g.gap_begin = base.gap_begin;
    g.gap_end = base.gap_end;
    g.tail_gap = base.tail_gap;
    g.params = base.params;
    // Must follow the copies above, since it edits g's own tables and reads g's gap bounds.
    fold_node_rows(g, delta);

    const size_t n = base.row_ptr.size() - 1;
    size_t m = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const OutRow* row = delta.out_row(i);
        m += row ? row->links.size() : base.row_ptr[i + 1] - base.row_ptr[i];
    }
    g.row_ptr.assign(n + 1, 0);
    g.targets.reserve(m);
    g.weights.reserve(m);
    g.base_weights.reserve(m);
    g.kinds.reserve(m);
    g.active.reserve(m);
    for (uint32_t i = 0; i < n; ++i) {
        if (const OutRow* row = delta.out_row(i)) {
            for (const auto& l : row->links) {
                g.targets.push_back(l.target);
                g.weights.push_back(l.weight);
                g.base_weights.push_back(l.base_weight);
                g.kinds.push_back(l.kind);
                g.active.push_back(l.active);
            }
        } else {
            const auto b = static_cast<std::ptrdiff_t>(base.row_ptr[i]);
            const auto e = static_cast<std::ptrdiff_t>(base.row_ptr[i + 1]);
            g.targets.insert(g.targets.end(), base.targets.begin() + b, base.targets.begin() + e);
            g.weights.insert(g.weights.end(), base.weights.begin() + b, base.weights.begin() + e);
            g.base_weights.insert(g.base_weights.end(), base.base_weights.begin() + b, base.base_weights.begin() + e);
            g.kinds.insert(g.kinds.end(), base.kinds.begin() + b, base.kinds.begin() + e);
            g.active.insert(g.active.end(), base.active.begin() + b, base.active.begin() + e);
        }
        // Row i ends where the columns now stop: if a delta row of 3 links replaces one of 2 and
        // the next row keeps its 1, row_ptr is {0, 3, 4}.
        g.row_ptr[i + 1] = static_cast<uint32_t>(g.targets.size());
    }
    // Works from the finished forward rows. The delta's in rows are not read in a fold, so they
    // must agree with its out rows for readers to get the same links before and after.
    lay_out_reverse_rows(g);
    return g;
}

}  // namespace qv::hippocampus

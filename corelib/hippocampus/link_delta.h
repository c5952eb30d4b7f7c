// Rows that stand in for a shared base graph's rows of some nodes, so that
// new co-occurrence links and changed weights reach a recall without the
// base being copied or its reverse rows laid out again; and node entries
// that stand in for the base's node table entries (a node whose q-value,
// task tag or retired state changed, or a new node in a free slot of one of
// the base's gaps, graph.h), read through the node_* functions below.
//
// A delta row is a node's whole row as a load would lay it now (forward: the
// node's links in load order, new co-occurrence links after its other links
// and before its concept links; reverse: ascending source, forward order
// within a source), so that activation reads it in place of the base row
// and visits the links in the order a fresh load gives. Rows are immutable
// and shared between versions: a change makes a new row, and a version
// copies only the page table and the pages it changes.
//
// No locking: a delta is immutable once published (GraphCache builds a new
// one per change).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corelib/hippocampus/graph.h"

namespace qv::hippocampus {

// One forward link of a delta row.
struct OutLink {
    uint32_t target = 0;
    float weight = 0.0f;       // effective weight
    float base_weight = 0.0f;  // the input's confidence
    EdgeKind kind = EdgeKind::NoEffect;
    uint8_t active = 1;
    bool operator==(const OutLink&) const = default;
};

// One reverse entry of a delta row: the forward link source -> this node.
struct InLink {
    uint32_t source = 0;
    float weight = 0.0f;  // the forward link's effective weight
    EdgeKind kind = EdgeKind::NoEffect;
    uint8_t active = 1;
    bool operator==(const InLink&) const = default;
};

template <class Link>
struct DeltaRow {
    uint64_t stamp = 0;  // the change that made it (LinkDelta::without_stamps_upto)
    std::vector<Link> links;
};
using OutRow = DeltaRow<OutLink>;
using InRow = DeltaRow<InLink>;

// A node's entry as a load would lay it now.
struct NodeRow {
    uint64_t stamp = 0;  // as DeltaRow::stamp
    std::string id;
    std::string text;
    std::string lowered;  // text::to_lower(text), for the seed lookup
    float q_value = 0.5f;
    int64_t created_at = 0;
    std::optional<std::string> task_tag;
    std::optional<std::string> scope;
    bool retired = false;
    bool added = false;  // took a free slot of one of the base's gaps
};

class LinkDelta {
public:
    // Nodes per page of the page table.
    static constexpr uint32_t kPageBits = 6;

    // The rows standing in for `node`'s base rows, or null.
    const OutRow* out_row(uint32_t node) const {
        const Page* p = page(node);
        return p ? p->out[node & kPageMask].get() : nullptr;
    }
    const InRow* in_row(uint32_t node) const {
        const Page* p = page(node);
        return p ? p->in[node & kPageMask].get() : nullptr;
    }
    // The entry standing in for `node`'s base entry, or null.
    const NodeRow* node_row(uint32_t node) const {
        const Page* p = page(node);
        return p ? p->node[node & kPageMask].get() : nullptr;
    }
    // The node a slot of the gap was given for `id`, if any.
    std::optional<uint32_t> added_node(std::string_view id) const;
    // The nodes in slots of the gap, ascending.
    const std::vector<uint32_t>& added_nodes() const;
    // Node entries held.
    size_t node_rows() const { return node_rows_; }
    bool empty() const { return pages_.empty(); }
    // Links held across all rows (what a fold of the delta would copy).
    size_t links() const { return links_; }

    // Puts `row` in place of `node`'s forward or reverse row. A page this
    // delta shares with another is copied first, so a published delta never
    // changes: edit a copy, then publish it.
    void set_out_row(uint32_t node, std::shared_ptr<const OutRow> row);
    void set_in_row(uint32_t node, std::shared_ptr<const InRow> row);
    // Puts `row` in place of `node`'s entry; one with `added` set takes a
    // free slot (above every slot taken before) and its id maps to it.
    void set_node_row(uint32_t node, std::shared_ptr<const NodeRow> row);
    // The rows made after change `stamp` (older ones are in a base folded
    // from a delta as it stood at `stamp`).
    LinkDelta without_stamps_upto(uint64_t stamp) const;

private:
    static constexpr uint32_t kPageSize = 1u << kPageBits;
    static constexpr uint32_t kPageMask = kPageSize - 1;
    struct Page {
        std::shared_ptr<const OutRow> out[kPageSize];
        std::shared_ptr<const InRow> in[kPageSize];
        std::shared_ptr<const NodeRow> node[kPageSize];
    };
    struct Added {
        std::unordered_map<std::string, uint32_t> ids;
        std::vector<uint32_t> nodes;  // ascending
    };
    const Page* page(uint32_t node) const {
        const size_t k = node >> kPageBits;
        return k < pages_.size() ? pages_[k].get() : nullptr;
    }
    // The page of `node`, this delta's own (made or copied when needed).
    Page& own_page(uint32_t node);
    // Puts `row` in `slot`, keeping the count of links.
    template <class Row>
    void put(std::shared_ptr<const Row>& slot, std::shared_ptr<const Row> row);

    std::vector<std::shared_ptr<Page>> pages_;  // null: no row of its nodes
    size_t links_ = 0;
    size_t node_rows_ = 0;
    std::shared_ptr<const Added> added_;  // null: none; copied on change
};

// A node's entry as the base graph with `delta` (may be null) gives it.
const std::string& node_id(const HippocampusGraph& base, const LinkDelta* delta, uint32_t node);
const std::string& node_text(const HippocampusGraph& base, const LinkDelta* delta, uint32_t node);
float node_q_value(const HippocampusGraph& base, const LinkDelta* delta, uint32_t node);
const std::optional<std::string>& node_task_tag(const HippocampusGraph& base, const LinkDelta* delta, uint32_t node);
const std::optional<std::string>& node_scope(const HippocampusGraph& base, const LinkDelta* delta, uint32_t node);
bool node_retired(const HippocampusGraph& base, const LinkDelta* delta, uint32_t node);
// The node of `id`, or nullopt.
std::optional<uint32_t> find_node(const HippocampusGraph& base, const LinkDelta* delta, std::string_view id);
// Whether no node has an id.
bool no_node_ids(const HippocampusGraph& base, const LinkDelta* delta);
// Whether `node` is a slot of one of the base's gaps (free in the base;
// taken only through a delta).
inline bool is_free_slot(const HippocampusGraph& base, uint32_t node) {
    return (node >= base.gap_begin && node < base.gap_end) || node >= base.tail_begin();
}
// The first free slot of the gap after the chunks (gap_end when none is left).
uint32_t first_free_slot(const HippocampusGraph& base, const LinkDelta* delta);
// The first free slot of the tail gap (node_count when none is left).
uint32_t first_free_tail_slot(const HippocampusGraph& base, const LinkDelta* delta);

// `node`'s forward row as the base graph with `delta` (may be null) gives it.
std::vector<OutLink> out_links(const HippocampusGraph& base, const LinkDelta* delta, uint32_t node);
// `node`'s reverse row likewise.
std::vector<InLink> in_links(const HippocampusGraph& base, const LinkDelta* delta, uint32_t node);

// A graph of its own: `base` with the rows of `delta` laid into its forward
// rows and the reverse rows laid out again, as a load would lay them, and
// its node entries in the node table (the gap starts after the slots
// taken). The one full copy a delta costs.
HippocampusGraph fold_delta(const HippocampusGraph& base, const LinkDelta& delta);

}  // namespace qv::hippocampus

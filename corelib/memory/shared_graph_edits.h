// How a shared graph (graph_cache.h) follows a co-occurrence flush or a
// commit of this process's graph writes: the rows they change, laid as a
// load of the new state lays them, gathered over the held base and delta
// and published together as a new delta.
//
// No locking: the graph cache runs these under its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corelib/hippocampus/graph.h"
#include "corelib/hippocampus/link_delta.h"
#include "corelib/store/cooccurrence.h"
#include "corelib/store/graph_change.h"

namespace qv::memory {

// What laying concept links needs beside a held graph: its fact nodes by
// the terms that can join them to a chunk, and the chunk nodes its delta
// added by term (the base's term index holds the others).
struct ConceptTerms {
    std::unordered_map<std::string, std::vector<uint32_t>> facts;  // ascending nodes
    hippocampus::TermIndex added;                                  // ascending nodes
    // Ids that rows of the held state name but no node has (the graph's,
    // and those of the flushes followed since): a node of one cannot be laid.
    std::unordered_set<std::string> dangling;

    // Both, for `base` read through `delta` (may be null).
    static ConceptTerms of(const hippocampus::HippocampusGraph& base, const hippocampus::LinkDelta* delta);
    // `added` again, for the chunk nodes `delta` puts in free slots of
    // `base` (after a fold made a new base).
    void reindex_added(const hippocampus::HippocampusGraph& base, const hippocampus::LinkDelta* delta);
};

// The rows one flush or commit changes, read from the held graph on first
// use and published together as a new delta.
class RowEdits {
public:
    RowEdits(const hippocampus::HippocampusGraph& g, const hippocampus::LinkDelta* delta) : g_(g), delta_(delta) {}

    const hippocampus::HippocampusGraph& base() const { return g_; }
    const hippocampus::LinkDelta* delta() const { return delta_; }
    // `node`'s rows, to change (copied from the held graph on first use).
    std::vector<hippocampus::OutLink>& out(uint32_t node);
    std::vector<hippocampus::InLink>& in(uint32_t node);
    // `node`'s forward row as the edits leave it, without taking it to change.
    std::vector<hippocampus::OutLink> out_now(uint32_t node) const;
    // `node`'s entry, to change (copied from the held graph on first use).
    hippocampus::NodeRow& node(uint32_t node);
    // `node`'s entry as the edits leave it, not to change; valid until
    // node(`node`) takes it to change.
    const hippocampus::NodeRow& view(uint32_t node);
    // `node`'s task tag as the edits leave it.
    const std::optional<std::string>& task_tag(uint32_t node) const;
    // Gives the free slot `node` to a new node.
    void add_node(uint32_t node, hippocampus::NodeRow row);
    // The node of `id` as these edits leave it; none for a fact or scope
    // node retired (a fact no longer live), which stands for no row.
    std::optional<uint32_t> find(std::string_view id) const;
    // Whether `node` is retired as these edits leave it.
    bool retired_now(uint32_t node) const;
    bool has_node(uint32_t node) const { return nodes_.count(node) > 0; }
    bool empty() const { return out_.empty() && in_.empty() && nodes_.empty(); }
    // Notes why the change cannot be laid exactly (a fixed text), and
    // returns false for the caller to pass on.
    bool refuse(std::string_view why) {
        refused_ = why;
        return false;
    }
    // Why it could not be laid; empty while nothing was refused.
    std::string_view refused() const { return refused_; }

    // The held delta with these rows in place, stamped `stamp`.
    hippocampus::LinkDelta publish(uint64_t stamp);

private:
    hippocampus::NodeRow held_row(uint32_t node) const;

    const hippocampus::HippocampusGraph& g_;
    const hippocampus::LinkDelta* delta_;
    std::unordered_map<uint32_t, std::vector<hippocampus::OutLink>> out_;
    std::unordered_map<uint32_t, std::vector<hippocampus::InLink>> in_;
    std::unordered_map<uint32_t, hippocampus::NodeRow> nodes_;
    std::unordered_map<uint32_t, hippocampus::NodeRow> views_;  // read, not changed
    std::unordered_map<std::string, uint32_t> added_;
    std::string_view refused_;
};

// Lays a flush's rows into `edits`: weights first, while every position is
// the one the graph had before, then the new links (after a node's other
// links, before its concept links). False when a row is not where a load
// would read it (edits.refused() says why). A row naming an id no node has
// is noted in `terms`.
bool edit_rows(RowEdits& edits, const std::vector<store::CooccurrenceRow>& rows, ConceptTerms& terms);

// Lays a commit's change into `edits` as a load of the new state reads it:
// new chunks in the gap after the chunks (creation order), causal links
// after a node's earlier ones (event order), the first tagged edge's tag, a
// decision's q-value from its first edge, retired when every causal edge of
// a chunk is; new facts (and scopes) in the tail gap with their scope link;
// a fact's new confidence; retired pattern edges out of their rows; retired
// facts retired with every link taken out, when their scope still comes
// right before its first live fact; and the concept links of every fact a
// new chunk or a tag could change, laid again where they differ. `terms` is brought to
// the new state as it goes (the caller drops it with the graph when this
// fails). False when the change cannot be laid exactly (edits.refused()
// says why).
bool edit_change(RowEdits& edits, const store::GraphChange& change, ConceptTerms& terms);

}  // namespace qv::memory

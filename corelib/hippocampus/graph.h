// The in-memory hippocampus graph over chunks, facts and scopes: node table,
// forward and reverse compressed adjacency (struct of arrays), the overlay of
// edges added after assembly, retired nodes, the id map and the term index.
//
// The graph has no locking of its own: inside a Memory every read and change
// happens under the Memory's graph-slot lock; a graph moves between threads
// only by being moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corelib/hippocampus/label_column.h"
#include "corelib/hippocampus/lowered_texts.h"
#include "corelib/util/id_index.h"

namespace qv::hippocampus {

// Kind of a graph edge; the numeric codes are stable (activation relies on
// fact and co_occurrence being the two kinds with bit 2 set and bit 0 clear).
enum class EdgeKind : uint8_t {
    Caused = 0,
    Enabled = 1,
    Prevented = 2,
    NoEffect = 3,
    Fact = 4,
    Meta = 5,
    CoOccurrence = 6,
};

// Exact, case-sensitive: "caused", "enabled", "prevented", "fact", "meta",
// "co_occurrence"/"co-occurrence"; any other text gives NoEffect.
EdgeKind edge_kind_from_relation(std::string_view relation);
// Weight factor (f32): 1.0, 0.5, -0.3, 0.0, 0.8, 0.6, 1.0.
float edge_kind_factor(EdgeKind kind);
// "caused", "enabled", "prevented", "no_effect", "fact", "meta", "co_occurrence".
std::string_view edge_kind_name(EdgeKind kind);
// factor(kind) * base_weight in f32 arithmetic.
inline float edge_weight(EdgeKind kind, float base_weight) { return edge_kind_factor(kind) * base_weight; }

// Spreading-activation tuning, fixed at assembly.
struct GraphParams {
    size_t max_hops = 5;
    float hop_decay = 0.7f;
    float fire_threshold = 0.1f;
    bool enabled = true;
};

// One node before assembly (or for a live patch).
struct NodeInput {
    std::string id;
    std::string text;
    std::optional<std::string> task_tag;
    std::optional<std::string> scope;
    int64_t created_at = 0;
    int64_t last_activated_at = 0;
    float q_value = 0.5f;
};

// One edge before assembly; `confidence` is the base weight.
struct EdgeInput {
    std::string from_id;
    std::string to_id;
    float confidence = 0.0f;
    bool active = true;
    EdgeKind kind = EdgeKind::NoEffect;
};

// One overlay entry: `node` is the target in an out-list, the source in an
// in-list; `kind` is the kind the edge had when first added.
struct OverlayEdge {
    uint32_t node = 0;
    float weight = 0.0f;
    EdgeKind kind = EdgeKind::NoEffect;
    bool active = true;
};

// Looked up by std::string_view as well, so a token is found without a
// string made for it.
struct TermHash {
    using is_transparent = void;
    size_t operator()(std::string_view term) const { return std::hash<std::string_view>()(term); }
};
using TermIndex = std::unordered_map<std::string, std::vector<uint32_t>, TermHash, std::equal_to<>>;

// fold_delta (link_delta.cpp) copies every member but the rows one by one:
// a member added here is added there too.
struct HippocampusGraph {
    // Forward rows: CSR edges of node i are [row_ptr[i], row_ptr[i+1]).
    std::vector<uint32_t> row_ptr{0};
    std::vector<uint32_t> targets;
    std::vector<float> weights;       // effective weight
    std::vector<float> base_weights;  // the input's confidence
    std::vector<EdgeKind> kinds;
    std::vector<uint8_t> active;  // 1 = takes part in activation
    // Reverse rows: entries arriving at node j are [row_ptr_rev[j], row_ptr_rev[j+1]).
    std::vector<uint32_t> row_ptr_rev{0};
    std::vector<uint32_t> rev_sources;
    std::vector<float> rev_weights;   // forward weight at assembly
    std::vector<uint32_t> rev_edges;  // position of the forward edge
    // Node table.
    std::vector<std::string> texts;
    LoweredTexts lowered_texts;  // texts[i] lowered, for the seed lookup
    std::vector<std::string> ids;
    std::vector<float> q_values;
    std::vector<int64_t> last_activated_at;
    std::vector<int64_t> created_at;
    LabelColumn task_tags;
    LabelColumn scopes;
    IdIndex id_index;
    // Edges added after assembly.
    std::unordered_map<uint32_t, std::vector<OverlayEdge>> overlay_out;
    std::unordered_map<uint32_t, std::vector<OverlayEdge>> overlay_in;
    // Retired fact nodes, and chunk nodes whose every causal edge is retired:
    // never taken as seeds, never returned by activation.
    std::unordered_set<uint32_t> retired;
    // Ids that rows of the load name but no node has (their links were left
    // out): a node that later takes one gains those links on a load.
    std::unordered_set<std::string> dangling_ids;
    // Token -> chunk nodes holding it (ascending, each once).
    TermIndex term_index;
    size_t node_count = 0;
    // Free slots [gap_begin, gap_end) between the chunk nodes and the fact
    // and scope nodes, laid by a load for a graph that later chunks join in
    // place (GraphCache): a free slot has no id, no text and no links, so
    // it is never a seed, never reached and never returned, and the nodes
    // keep the order a load without the gap gives them.
    uint32_t gap_begin = 0;
    uint32_t gap_end = 0;
    // Free slots of the same kind [node_count - tail_gap, node_count) after
    // the fact and scope nodes, which later facts and scopes join.
    uint32_t tail_gap = 0;
    GraphParams params;

    size_t edge_count() const { return targets.size(); }
    // The first slot of the tail gap (node_count when there is none).
    uint32_t tail_begin() const { return static_cast<uint32_t>(node_count) - tail_gap; }
    // Room for `n` nodes in every column of the node table but the lowered
    // texts, which also need their byte count.
    void reserve_nodes(size_t n);
    // Appends `node` to every column of the node table; the id index, term
    // postings, rows and node_count are the caller's to update.
    void append_node_columns(NodeInput node);
    // Index of `id`, or nullopt.
    std::optional<uint32_t> find(std::string_view id) const;
};

// True for chunk node ids: neither "fact:" nor "scope:" prefixed.
bool is_chunk_node_id(std::string_view id);

// Distinct tokens of `text` (tokenizer without camel-case parts), sorted.
std::vector<std::string> distinct_terms(std::string_view text);

// Appends `node` once to the list of each token of `text` in `index`. Nodes
// must arrive in ascending order for the lists to stay ascending.
void add_term_postings(TermIndex& index, std::string_view text, uint32_t node);
// The look-ups add_term_postings has made in term indexes in this process,
// on every thread (tests count a write's work with it).
uint64_t term_index_lookups();
// The term index of the chunk nodes among nodes [begin, end), given every
// node's id and text: what add_term_postings gives for each such node in
// order, every list holding exactly the room it uses.
TermIndex index_chunk_terms(const std::vector<std::string>& ids, const std::vector<std::string>& texts, size_t begin,
                            size_t end);
// Appends the lists of `later`, whose nodes all follow those of `index`, to
// those of `index`.
void merge_term_postings(TermIndex& index, TermIndex&& later);

// The term index of the chunk nodes among `nodes` (positions ascending).
TermIndex build_term_index(const std::vector<NodeInput>& nodes);

// An edge whose ends are node indices of the graph being built.
struct ResolvedEdge {
    uint32_t from = 0;
    uint32_t to = 0;
    float confidence = 0.0f;
    EdgeKind kind = EdgeKind::NoEffect;
    bool active = true;
};

// Fills the forward and reverse rows of `g`, whose node table is complete and
// which has no edges yet, from `edges` in list order (the out-edges of a node
// keep that order; a reverse row lists its sources ascending).
void build_adjacency(HippocampusGraph& g, const std::vector<ResolvedEdge>& edges);

// Lays out the reverse rows of `g` again from its forward rows, as
// build_adjacency does: by ascending source, forward order within a source.
void lay_out_reverse_rows(HippocampusGraph& g);

// Builds a graph from node and edge inputs. Edges naming an unknown id are
// dropped; duplicate ids map to the later node. Never fails.
HippocampusGraph assemble_graph(const std::vector<NodeInput>& nodes, const std::vector<EdgeInput>& edges);
// Same, taking the nodes over, with a term index already built by
// build_term_index(nodes).
HippocampusGraph assemble_graph(std::vector<NodeInput> nodes, const std::vector<EdgeInput>& edges,
                                TermIndex term_index);

}  // namespace qv::hippocampus

// The part of the graph a q-value update reads, loaded by key: a few chunks
// with the q-values the whole load gives them, their active forward edges
// and the chunks those reach, beside the q-values that load gives every
// other chunk. The consolidation cycle updates the q-values of a few dozen
// decisions and would otherwise build the whole graph.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib/hippocampus/graph.h"
#include "corelib/store/live_edge_snapshot.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::hippocampus {

struct QNeighbourhood {
    HippocampusGraph graph;
    // Every chunk whose q-value in the whole load differs from its stored
    // value (a chunk at the default takes its first causal edge's
    // confidence; every value passes through a 32-bit float), with that
    // q-value: what a write-back of the whole graph changes besides the
    // nodes of `graph`. Empty unless asked for.
    std::vector<std::pair<std::string, float>> loaded_changes;
};

// A graph holding the chunks of `ids` (ids that name no chunk left out) and
// every node their active forward edges reach, with the q-values and active
// forward edges load_graph_from_store gives them; the reached nodes' own
// edges are left out. So retrieval::learn_q_value over the ids, in any
// order, computes what it computes on the whole graph. nullopt when the
// store holds rows only the whole load reads exactly (live facts, whose
// nodes and concept links need every chunk's text; a column the whole load
// would refuse). Read in one deferred transaction. With `live`, holding
// every live causal edge of the state that transaction reads, the check of
// those rows' types is left to that copy. `loaded_changes` is filled only
// `with_loaded_changes` (it reads every chunk and causal edge). Error: the
// database's.
Result<std::optional<QNeighbourhood>> load_q_neighbourhood(const store::CausalStore& store,
                                                           const std::vector<std::string>& ids,
                                                           const store::LiveEdgeSnapshot* live = nullptr,
                                                           bool with_loaded_changes = false);

}  // namespace qv::hippocampus

// The hybrid causal recall: the graph half of the unified search. Seeds from
// keywords and embeddings, spreading activation over the Memory's graph, then
// the live facts and causal edges of the activated nodes: what matched the
// query directly (a seed) first, the better match first, then what the
// spread only reached, by activation; the edges re-ordered by the query's
// relative-time window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/retrieval/prepared_query.h"
#include "corelib/retrieval/seeds.h"
#include "corelib/store/edges.h"
#include "corelib/store/facts.h"

namespace qv::memory {
class Memory;
}

namespace qv::retrieval {

// How activation reached a node: its hop; for a node reached through a link,
// the link's kind word ("caused", ..., "co_occurrence") and a copy of the
// sending node's text (both absent for a seed that kept its seed value).
struct SpreadTrace {
    std::optional<std::string> parent_text;
    std::optional<std::string_view> via;
    uint8_t hop = 0;
};

struct RecalledFact {
    store::AgentFact fact;
    SpreadTrace trace;
};

struct RecalledEdge {
    store::CausalEdge edge;
    SpreadTrace trace;
};

struct CausalRecall {
    std::vector<RecalledFact> facts;  // seeds by match, then by activation; at most `limit`
    std::vector<RecalledEdge> edges;  // by seed ends, then endpoint activation; at most `limit`
    std::vector<RecallSeed> seeds;    // de-duplicated, with sources
    uint64_t activated_nodes = 0;     // every kind of node the spread returned
    uint8_t max_hop = 0;
};

// Edge statement: at most this many chunk activations are bound.
inline constexpr size_t kMaxBoundActivations = 900;

// Runs the recall: probe for outside writes, rebuild policy, seeds, one
// coverage rebuild when a seed is missing from the graph (not repeated in the
// same graph epoch for the same missing ids), spread under the graph-slot
// lock (no SQL under it), co-occurrence pairs of every activated id, then the
// fact and edge reads (fetched edges queued as accessed) and the time-window
// re-ordering. Absent when no graph is installed, nothing activated, or
// neither a fact nor an edge came out. Blocks while embedding the query or
// building. Never fails; a failing stage contributes nothing.
std::optional<CausalRecall> causal_recall(memory::Memory& memory, std::string_view query,
                                          const std::optional<std::string>& task_tag,
                                          const std::optional<std::string>& scope, uint64_t limit);

// The same for a prepared query, keeping the seed stage's vector scans in
// `scans`.
std::optional<CausalRecall> causal_recall(memory::Memory& memory, PreparedQuery& query,
                                          const std::optional<std::string>& task_tag,
                                          const std::optional<std::string>& scope, uint64_t limit,
                                          SemanticScans& scans);

}  // namespace qv::retrieval

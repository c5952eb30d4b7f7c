// Graph-structural refutation of one edge X -> Y: five checks over the
// compressed adjacency (confounder, corroboration, placebo, backdoor,
// temporal) and a letter grade. Overlay edges are not seen; the `refute`
// command runs it on a freshly loaded graph.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "corelib/hippocampus/graph.h"

namespace qv::retrieval {

enum class RefutationVerdict : uint8_t {
    Pass = 0,  // the structure supports the edge
    Inconclusive = 1,
    Fail = 2,  // the structure speaks against it
};

struct RefutationCheck {
    const char* name = "";  // "confounder", "corroboration", "placebo", "backdoor", "temporal"
    std::string detail;
    float score = 0.0f;
    RefutationVerdict verdict = RefutationVerdict::Inconclusive;
};

struct EdgeRefutation {
    std::array<RefutationCheck, 5> checks;  // in the order of the names above
    char grade = 'C';                       // 'A', 'B', 'C', 'D' or 'F'
};

// Runs the five checks on the forward edge at position `edge` (below
// graph.edge_count()). Read only; no failure result.
EdgeRefutation refute_edge(const hippocampus::HippocampusGraph& graph, uint32_t edge);

// "A" for five passes; without a fail "B" for four passes, else "C"; "D" for
// one fail, "F" for two or more.
char refutation_grade(const std::array<RefutationCheck, 5>& checks);

// True when `goal` is `start` or lies within 3 active forward edges of it.
bool reachable(const hippocampus::HippocampusGraph& graph, uint32_t start, uint32_t goal);

// Adds to `count` the directed paths start -> goal of at most `depth` active
// edges that avoid the edge at position `skip` and repeat no node of
// `visited` (restored on return).
void count_alternative_paths(const hippocampus::HippocampusGraph& graph, uint32_t start, uint32_t goal, uint32_t skip,
                             uint32_t depth, std::unordered_set<uint32_t>& visited, uint64_t& count);

}  // namespace qv::retrieval

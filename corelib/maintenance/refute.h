// The grading of `refute`: every active edge of a freshly loaded graph put
// through the five structural refutation checks, and each causal edge's
// grade and check details written into its causal_edges row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corelib/retrieval/refutation.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

// Namespace commands: the name the refute command gives these functions,
// kept where every front end reaches them.
namespace qv::cli::commands {

// One active graph edge with its checks and grade.
struct GradedEdge {
    uint32_t edge = 0;  // position in the graph's forward edge array
    retrieval::EdgeRefutation result;
};

// Every active edge of `graph` in edge order with its checks and grade; the
// checks run on up to four threads (they only read the graph).
std::vector<GradedEdge> grade_active_edges(const hippocampus::HippocampusGraph& graph);

// The node whose forward row holds edge `edge`.
uint32_t source_node(const hippocampus::HippocampusGraph& graph, uint32_t edge);

// The check details as one compact JSON array in check order, each object
// with sorted keys: "detail", "name", "result" ("robust", "inconclusive",
// "refuted") and "score" (the 32-bit score widened, shortest round-trip
// text; null when not finite).
std::string refutation_detail_json(const retrieval::EdgeRefutation& result);

// Writes each graded causal edge's grade and details into its live row (the
// refutation_grade and refutation_detail columns are added when missing):
// the row with the same two chunk ids and a relation of the same graph kind
// (parallel edges take the rows in event order, as the graph holds them).
// Edges of other kinds have no row and are skipped. Writes
// kMaintenanceWriteBatch rows per committed transaction. Returns the rows
// updated. Error: the first failed query's or update's; the rows written
// before it stay.
Result<uint64_t> store_grades(const store::CausalStore& store, const hippocampus::HippocampusGraph& graph,
                              const std::vector<GradedEdge>& graded);

}  // namespace qv::cli::commands

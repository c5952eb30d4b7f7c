// Edges as the lesson judge of `judge` sees them: the strongest edges of the
// store, and a verdict written back onto one edge.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "corelib/store/edges.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

// Namespace commands: the name the judge command gives these functions,
// kept where every front end reaches them.
namespace qv::cli::commands {

// One edge up for judging: its id and its directory line.
struct JudgedEdge {
    int64_t edge_id = 0;
    store::DirectoryRow row;
};

// Up to `limit` edges, live or retired, highest confidence first, then the
// latest event (then the highest id). Texts cut as DirectoryRow cuts them.
// Takes one connection and gives it back before returning. Error: the
// database's, "Query failed: {}" for a row.
Result<std::vector<JudgedEdge>> strongest_edges(const store::CausalStore& store, int64_t limit);

// Writes a verdict onto edge `edge_id` alone, only while it is live:
// confidence (clamped to [0, 1]) and discovered_by, a guarded write
// (store/content_guard.h). Returns the rows changed: 0 for a retired or
// unknown edge, else 1. Error: the database's, or kContentReplaced.
Result<int64_t> write_edge_judgment(const store::CausalStore& store, int64_t edge_id, double confidence,
                                    std::string_view discovered_by);

}  // namespace qv::cli::commands

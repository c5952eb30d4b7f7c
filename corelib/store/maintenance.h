// Rows and writes of the maintenance commands (link, refute, polarity): the
// linker's edge rows and bridges, the refutation grade columns, and the
// polarity backfill. Each call takes its own pooled connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

// One live edge joined with its two chunk texts, as the linker scans it.
struct LinkEdgeRow {
    int64_t rowid = 0;
    std::string from_id;
    std::string to_id;
    std::string from_text;
    std::string to_text;
    std::optional<std::string> task_tag;
    double confidence = 0.0;
    int64_t event_time = 0;
};

// Every live edge whose two chunks exist, oldest event first (ties by row
// id). Error: "Query failed: {}" for a row that does not read.
Result<std::vector<LinkEdgeRow>> link_edge_rows(const CausalStore& store);

// Rows of causal_edges from `from_id` to `to_id`, live or retired.
Result<int64_t> count_edges_between(const CausalStore& store, std::string_view from_id, std::string_view to_id);

// Inserts a 'caused' edge discovered by "rule" with event and discovery time
// `now` and the given task tag; every other column keeps its default.
Status insert_bridge_edge(const CausalStore& store, std::string_view from_id, std::string_view to_id, double confidence,
                          int64_t now, std::string_view task_tag);

// The two ends and the relation of one live causal edge.
struct LiveEdgeEnds {
    int64_t id = 0;
    std::string from_id;
    std::string to_id;
    std::string relation;
};

// Every live causal edge's ends, oldest event first (ties by id).
Result<std::vector<LiveEdgeEnds>> live_edge_ends_by_time(const CausalStore& store);

// Adds the refutation_grade and refutation_detail columns when missing.
Status ensure_refutation_columns(const CausalStore& store);

// Sets the grade and detail of a live edge; true when a row changed.
Result<bool> store_refutation(const CausalStore& store, int64_t id, std::string_view grade, std::string_view detail);

// Sets outcome_polarity of an edge. Error: the database's (the column's
// check refuses a value outside the four words).
Status set_outcome_polarity(const CausalStore& store, int64_t id, std::string_view polarity);

}  // namespace qv::store

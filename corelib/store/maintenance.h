// Rows and writes of the maintenance commands (link, refute, polarity): the
// linker's edge rows and bridges, the refutation grade columns, and the
// polarity backfill. Each call takes its own pooled connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

// A bridge the linker would write: an outcome chunk to a decision chunk.
struct BridgeEdge {
    std::string_view from_id;
    std::string_view to_id;
    double confidence = 0.0;
};

// Rows written per committed transaction by the batched writers here.
inline constexpr size_t kMaintenanceWriteBatch = 1000;

// For each bridge in order: when no edge from `from_id` to `to_id` exists
// (live or retired, bridges written earlier in the list included), inserts a
// 'caused' edge discovered by "rule" with event and discovery time `now` and
// `task_tag`, every other column at its default. Writes kMaintenanceWriteBatch
// bridges per transaction. A failed insert is handed to `insert_failed` and
// skipped. Returns the number inserted. Error: the existing-edge check's;
// the bridges written before it stay.
Result<uint64_t> insert_missing_bridges(const CausalStore& store, std::span<const BridgeEdge> bridges, int64_t now,
                                        std::string_view task_tag,
                                        const std::function<void(const Error&)>& insert_failed);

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

// The grade and the check details of one edge.
struct RefutationRow {
    int64_t id = 0;
    std::string grade;
    std::string detail;
};

// Sets the grade and detail of each live edge, kMaintenanceWriteBatch rows per
// committed transaction; returns the rows changed. Error: the first failed
// update's; the rows written before it stay.
Result<uint64_t> store_refutations(const CausalStore& store, std::span<const RefutationRow> rows);

// Sets outcome_polarity of an edge. Error: the database's (the column's
// check refuses a value outside the four words).
Status set_outcome_polarity(const CausalStore& store, int64_t id, std::string_view polarity);

}  // namespace qv::store

// Reads and writes of the offline consolidation cycle that no other code
// needs: the newest chunk texts, bulk confidence and retirement writes of
// edges and facts, the live meta edges' discovery times, the task tags of
// two decisions, the reactivation mark and q-values.
//
// Bulk writers commit in transactions of at most kConsolidationWriteBatch
// rows, each on a pooled connection of its own: an error ends the call and
// rolls back only the batch it happened in; earlier batches stay committed.
// Each batch is a guarded write (content_guard.h): on a pinned store a batch
// after a replacement of the content writes nothing and fails with
// kContentReplaced. Every write to an edge or fact carries "valid_to IS
// NULL", so a row that another connection retired meanwhile keeps its
// retirement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

// Rows one transaction of a bulk writer holds at most.
inline constexpr size_t kConsolidationWriteBatch = 512;

// The texts of the `limit` newest chunks, newest created_at first.
// Error: the database's.
Result<std::vector<std::string>> newest_chunk_texts(const CausalStore& store, int64_t limit);

// Retires those of `ids` that are live (valid_to = `now`). Returns the rows
// changed. Error: the database's.
Result<int64_t> retire_live_edges(const CausalStore& store, std::span<const int64_t> ids, int64_t now);

// A new confidence for a live edge or fact; `retire` also sets valid_to.
struct ConfidenceWrite {
    int64_t id = 0;
    double confidence = 0.0;
    bool retire = false;
};

// Stores the confidences of live edges (and valid_to = `now` where
// `retire`), in `writes` order. Error: the database's.
Status write_edge_confidences(const CausalStore& store, std::span<const ConfidenceWrite> writes, int64_t now);
// The same for live facts.
Status write_fact_confidences(const CausalStore& store, std::span<const ConfidenceWrite> writes, int64_t now);

// What decay needs of one live fact.
struct FactDecayRow {
    int64_t id = 0;
    double confidence = 0.0;
    int64_t updated_at = 0;

    // Reads columns 0..2. Error: the first column whose type does not fit.
    static Result<FactDecayRow> from_row(const sqlite::Statement& row);
};

// Every live fact's id, confidence and updated_at, in database order.
// Error: "Query failed: {}" for row errors; no partial list.
Result<std::vector<FactDecayRow>> live_fact_decay_rows(const CausalStore& store);

// Steps "SELECT id, key, value, scope FROM agent_facts WHERE valid_to IS
// NULL" on one pooled connection, handing each row to `visit` in database
// order. Error: the database's, or the first error `visit` returns (which
// ends the walk).
Status visit_live_fact_rows(const CausalStore& store, const std::function<Status(const sqlite::Statement&)>& visit);

// Meta edge id -> discovered_at of every live meta edge. Error: the
// database's or the column's.
Result<std::unordered_map<int64_t, int64_t>> live_meta_edge_times(const CausalStore& store);

// The distinct task tags of the causal edges, live or retired, whose
// decision chunk is `a` or `b`. Error: the database's.
Result<std::vector<std::string>> decision_task_tags(const CausalStore& store, std::string_view a, std::string_view b);

// last_accessed_at = `now` on those of `ids` that are live. Returns the rows
// changed. Error: the database's.
Result<int64_t> mark_edges_accessed(const CausalStore& store, std::span<const int64_t> ids, int64_t now);

// Stores chunk q-values by chunk id (an unknown id changes nothing), in id
// order, which keeps the pages one transaction touches together; a row
// already holding its value is not rewritten. Error: the first failing
// write's; the values before it in id order stay written, those from it on
// are not.
Status write_chunk_q_values(const CausalStore& store, std::vector<std::pair<std::string, double>> values);

}  // namespace qv::store

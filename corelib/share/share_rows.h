// The rows that move between stores in the share format: causal edges and
// meta edges read with the texts and creation times of their chunks, and
// the writes of an import (chunks under a given id, edges and meta edges
// found by their chunk texts, aligned or inserted).
//
// Every function runs on the caller's connection and opens no transaction,
// so a caller may batch many calls in one of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

// Namespace store: the rows are the store's tables as the share format reads
// and writes them.
namespace qv::store {

// One causal edge with both chunk texts, as exported.
struct ShareEdgeRow {
    std::string from_text;
    int64_t from_created_at = 0;
    std::string to_text;
    int64_t to_created_at = 0;
    std::string relation;
    double confidence = 0.0;
    std::optional<std::string> task_tag;
    int64_t event_time = 0;
    int64_t discovered_at = 0;
    std::optional<int64_t> valid_to;
    std::string discovered_by;
    std::optional<std::string> outcome_polarity;
};

// One meta edge with both chunk texts, as exported.
struct ShareMetaEdgeRow {
    std::string from_text;
    int64_t from_created_at = 0;
    std::string to_text;
    int64_t to_created_at = 0;
    std::string relation;
    std::optional<std::string> pattern;
    double confidence = 0.0;
    int64_t discovered_at = 0;
    std::optional<int64_t> valid_to;
    std::optional<int64_t> strata_count;
    std::optional<std::string> strata;
    std::optional<bool> confounded;  // stored integer non-zero
    std::optional<bool> simpson;
    std::optional<int64_t> valid_from;
};

// Which causal edges an export reads; meta edges follow include_invalidated
// alone.
struct ShareEdgeFilter {
    double min_confidence = 0.0;          // confidence >= this
    int64_t since = 0;                    // event_time >= this
    bool include_invalidated = false;     // else valid_to IS NULL only
    std::optional<std::string> task_tag;  // task_tag = this exactly
};

using ShareEdgeSink = std::function<Status(ShareEdgeRow&&)>;
using ShareMetaEdgeSink = std::function<Status(ShareMetaEdgeRow&&)>;

// Hands every causal edge that passes `filter` and whose two chunk rows
// exist to `sink`, ascending edge id. Error: a column of an unexpected type
// ("Query failed: ..."), the database's, or the sink's; rows already handed
// over stay handed over.
Status for_each_share_edge(sqlite::Connection& conn, const ShareEdgeFilter& filter, const ShareEdgeSink& sink);

// The same for meta edges, live ones only unless `include_invalidated`.
Status for_each_share_meta_edge(sqlite::Connection& conn, bool include_invalidated, const ShareMetaEdgeSink& sink);

// What an export of every record (live and retired, no filter) holds:
// the causal and meta edges whose two chunk rows exist, and the distinct
// texts of the chunks they join.
struct ShareCounts {
    uint64_t edges = 0;
    uint64_t meta_edges = 0;
    uint64_t chunks = 0;
};

// Counts those rows from the chunk ids, texts and edge ends alone, without
// building the records; texts are told apart by the export's text hash.
// Error: the database's.
Result<ShareCounts> count_share_rows(sqlite::Connection& conn);

// "INSERT OR IGNORE" of a chunk row: a chunk that already has `id` keeps its
// row; other columns take their defaults. A row written here gets the
// postings of its text (bm25::index_chunk). Error: the database's.
Status insert_chunk_if_absent(sqlite::Connection& conn, std::string_view id, std::string_view text, int64_t created_at);

// The ids, ascending, of the causal edges, live or retired, whose decision
// chunk holds exactly `from_text`, whose outcome chunk holds exactly
// `to_text`, and whose relation and event time are these; empty when none.
Result<std::vector<int64_t>> edge_ids_by_texts(sqlite::Connection& conn, std::string_view from_text,
                                               std::string_view to_text, std::string_view relation, int64_t event_time);

// The ids, ascending, of the meta edges, live or retired, between chunks
// holding exactly these texts with this relation; empty when none.
Result<std::vector<int64_t>> meta_edge_ids_by_texts(sqlite::Connection& conn, std::string_view from_text,
                                                    std::string_view to_text, std::string_view relation);

// A new causal edge between two stored chunks; every column it does not
// name takes its default, the id the table's next unless `id` is given.
// Returns its id. Error: the database's (a CHECK error for a relation or
// polarity outside the allowed values, a UNIQUE one for a given id a row
// holds).
struct NewShareEdge {
    std::optional<int64_t> id;
    std::string_view from_id;
    std::string_view to_id;
    std::string_view relation;
    double confidence = 0.5;
    std::string_view discovered_by;
    int64_t event_time = 0;
    int64_t discovered_at = 0;
    std::optional<int64_t> valid_to;
    std::optional<std::string> task_tag;
    std::optional<std::string> outcome_polarity;
};
Result<int64_t> insert_share_edge(sqlite::Connection& conn, const NewShareEdge& edge);

// A new meta edge between two stored chunks, under `id` when given.
// Returns its id. Error: the database's (a CHECK error for a relation
// outside the four).
struct NewShareMetaEdge {
    std::optional<int64_t> id;
    std::string_view from_id;
    std::string_view to_id;
    std::string_view relation;
    std::optional<std::string> pattern;
    double confidence = 0.5;
    int64_t discovered_at = 0;
    std::optional<int64_t> valid_from;
    std::optional<int64_t> valid_to;
    std::optional<int64_t> strata_count;
    std::optional<std::string> strata;
    std::optional<bool> confounded;
    std::optional<bool> simpson;
};
Result<int64_t> insert_share_meta_edge(sqlite::Connection& conn, const NewShareMetaEdge& edge);

// Carries an edge's confidence and validity over from a share record. An
// edge made live again (valid_to absent) also loses its superseded_by, as
// every restore does. Error: the database's.
Status align_edge(sqlite::Connection& conn, int64_t id, double confidence, std::optional<int64_t> valid_to);

// Carries a meta edge's confidence, valid_from and valid_to over.
Status align_meta_edge(sqlite::Connection& conn, int64_t id, double confidence, std::optional<int64_t> valid_from,
                       std::optional<int64_t> valid_to);

// A larger page cache on `conn` while it lives, for a bulk write (an
// import): the postings' two indexes take keys in no useful order, and with
// the pool's small cache most inserts would read their pages back from the
// file. The pool's size comes back when it ends. Changes nothing stored.
class BulkWriteCache {
public:
    explicit BulkWriteCache(sqlite::Connection& conn);
    ~BulkWriteCache();
    BulkWriteCache(const BulkWriteCache&) = delete;
    BulkWriteCache& operator=(const BulkWriteCache&) = delete;

private:
    sqlite::Connection& conn_;
    std::optional<int64_t> previous_;
};

}  // namespace qv::store

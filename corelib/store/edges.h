// Causal edges read with the texts of their two chunks, and the edge queries.
//
// Every reader of edges selects EDGE_COLUMNS through kEdgeSelect (aliases:
// ce = causal_edges, cf = decision chunk, ct = outcome chunk; inner joins, so
// an edge whose chunk row is missing is never returned) and maps rows with
// CausalEdge::from_row. Each query takes its own pooled connection unless it
// takes one as an argument.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/graph_change.h"
#include "corelib/store/store.h"
#include "corelib/store/vectors.h"
#include "corelib/util/result.h"

namespace qv::store {

// One edge with its two chunk texts; fields in EDGE_COLUMNS order.
struct CausalEdge {
    int64_t id = 0;
    std::string from_id;
    std::string from_text;
    std::string to_id;
    std::string to_text;
    std::string relation;
    double confidence = 0.0;
    std::optional<std::string> task_tag;
    int64_t event_time = 0;
    std::optional<int64_t> valid_to;  // absent while live
    int64_t access_count = 0;
    std::optional<int64_t> last_accessed_at;
    std::string discovered_by;
    int64_t discovered_at = 0;
    std::optional<std::string> outcome_polarity;
    std::optional<int64_t> superseded_by;
    std::optional<std::string> context_fingerprint;
    std::optional<std::string> context_text;
    // Absent when the column is NULL or not a JSON array of integers.
    std::optional<std::vector<int64_t>> influenced_by;

    // Maps columns 0..18. Error: the first column whose type does not fit.
    static Result<CausalEdge> from_row(const sqlite::Statement& row);
    // Steps a bound statement to its end. Error: "Query failed: {}" with the
    // first step or mapping error; nothing of the list is returned.
    static Result<std::vector<CausalEdge>> collect_rows(sqlite::Statement& stmt);
};

// The select list of CausalEdge (nineteen columns).
extern const std::string_view EDGE_COLUMNS;
// "SELECT" EDGE_COLUMNS "FROM causal_edges ce JOIN chunks cf ... JOIN chunks ct ...",
// to be followed by the caller's own conditions.
extern const std::string_view kEdgeSelect;

// Parses an influenced_by column text: a JSON array of 64-bit integers
// (whitespace allowed around tokens). Anything else gives nullopt.
std::optional<std::vector<int64_t>> parse_influenced_by(std::string_view text);

// The influenced_by column text of `ids`: a JSON array of integers, no
// white space ("[12,45]").
std::string influenced_by_text(const std::vector<int64_t>& ids);

// A value bound to a caller-built query.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

// Two live edges of one decision chunk with different outcomes.
struct SupersededPair {
    int64_t old_id = 0;
    int64_t new_id = 0;
    std::string old_decision;
    std::string old_outcome;
    std::string new_decision;
    std::string new_outcome;
};

// One line of the decision directory; decision and outcome longer than 80
// characters are cut to 80 followed by "...".
struct DirectoryRow {
    std::string decision_id;
    std::optional<std::string> task_tag;
    std::string decision;
    std::string outcome;
    std::string relation;

    // Reads columns: chunk id, task tag, decision, outcome, relation.
    static Result<DirectoryRow> from_row(const sqlite::Statement& row);
};

// A live edge that names a given edge among its influences.
struct InfluenceRow {
    int64_t edge_id = 0;
    std::string decision;
    std::string outcome;
};

// Every live edge, ascending id. Error: "Query failed: {}" for row errors.
Result<std::vector<CausalEdge>> live_edges(const CausalStore& store);
Result<std::vector<CausalEdge>> live_edges(sqlite::Connection& conn);

// The edge with this id, live or not; nullopt when none (or a chunk row is
// missing). Error: the database's.
Result<std::optional<CausalEdge>> edge_by_id(const CausalStore& store, int64_t id);
Result<std::optional<CausalEdge>> edge_by_id(sqlite::Connection& conn, int64_t id);

// The edges with these ids, live or not, read in batches of
// kEdgeIdBatch ids, each batch in ascending id; unknown ids (and edges whose
// chunk row is missing) are left out. Error: "Query failed: {}" for row
// errors; nothing of the list is returned.
inline constexpr size_t kEdgeIdBatch = 500;
Result<std::vector<CausalEdge>> edges_by_ids(sqlite::Connection& conn, std::span<const int64_t> ids);
// The same read from the edge rows alone, for a caller that knows both chunk
// texts: from_text and to_text are empty, the ends are the edge's own
// columns, and an edge is listed whether or not its chunk rows exist.
Result<std::vector<CausalEdge>> edge_rows_by_ids(sqlite::Connection& conn, std::span<const int64_t> ids);

// Which live edges live_edges_touching returns, and in what order.
enum class Touching {
    kAny,              // every live edge, in id order
    kDistilledOnly,    // live edges discovered by "distill", in id order
    kAnyByConfidence,  // every live edge, highest confidence first
};

// Live edges whose decision or outcome chunk is one of `chunk_ids`, other
// than the `excluded` edges. Error: "Query failed: {}" for row errors.
Result<std::vector<CausalEdge>> live_edges_touching(sqlite::Connection& conn, std::span<const std::string> chunk_ids,
                                                    std::span<const int64_t> excluded, Touching which);

// The ends and confidence of an edge, without its texts.
struct EdgeEnds {
    int64_t id = 0;
    std::string from_id;
    std::string to_id;
    double confidence = 0.0;
};

// Live edges (of `task_tag` exactly, when given) whose decision or outcome
// chunk is one of `chunk_ids`, as small rows read loosely (NULL reads as 0 or
// ""), in storage order; found through the from/to indexes. The chunk rows
// are not checked: an edge whose chunk row is missing is listed here, and
// left out by edges_by_ids. One statement: at most 16383 chunk ids. Error:
// the database's.
Result<std::vector<EdgeEnds>> live_edge_ends_touching(sqlite::Connection& conn,
                                                      std::span<const std::string_view> chunk_ids,
                                                      const std::optional<std::string>& task_tag);

// One live edge as a view of the ends lookup needs it. An end or tag that is
// not TEXT (NULL, or a BLOB) is absent: an IN list or "=" of bound text
// never matches it.
struct LiveEdgeKey {
    int64_t id = 0;
    std::optional<std::string> from_id;
    std::optional<std::string> to_id;
    double confidence = 0.0;  // read loosely, as live_edge_ends_touching does
    std::optional<std::string> task_tag;
};

// Every live edge, in one statement over the edge table. Error: the
// database's.
Result<std::vector<LiveEdgeKey>> all_live_edge_keys(sqlite::Connection& conn);
// Calls `visit` with the id and text of every chunk whose id is TEXT (the
// only ids an edge's end can join), in one pass over the chunk table; the
// text is absent when it is not TEXT (a whole edge row, which reads it as
// text, then fails). Error: the database's.
Status visit_chunks(sqlite::Connection& conn,
                    const std::function<void(std::string_view, std::optional<std::string_view>)>& visit);

// The two chunk ids of a live edge (read loosely: a NULL reads as ""), or
// nullopt for an edge unknown or retired. Error: the database's.
Result<std::optional<std::pair<std::string, std::string>>> live_edge_ends(sqlite::Connection& conn, int64_t id);

// Live edges whose outcome text is LIKE `pattern` (SQLite's LIKE: "%" and "_"
// are wildcards, ASCII case ignored; a pattern of any length), highest
// confidence first. Error:
// "Query failed: {}" for row errors.
Result<std::vector<CausalEdge>> live_edges_outcome_like(sqlite::Connection& conn, std::string_view pattern);

// Highest edge id ever given out and still stored (0 for none). Error: the
// database's.
Result<int64_t> max_edge_id(sqlite::Connection& conn);

// Live edges with an id above `after`, ascending id. Error: "Query failed:
// {}" for row errors.
Result<std::vector<CausalEdge>> live_edges_after(sqlite::Connection& conn, int64_t after);

// What stays live around a retired edge (LiveAround, graph_change.h), read
// on the caller's connection. Error: the database's.
Result<LiveAround> live_around(sqlite::Connection& conn, std::string_view from_id, std::string_view to_id);

// The two ends (and relation) of a retired edge; `around` is filled by
// callers that need it (live_around).
struct RetiredEdge {
    std::string from_id;
    std::string to_id;
    std::optional<std::string> relation;
    LiveAround around{};
};

// The ends and relation of edge `id` with what stays live around its two
// chunks, read on `conn`: inside a write that retired the edge, what that
// write leaves. nullopt for an unknown id. Error: the database's or the
// column's.
Result<std::optional<RetiredEdge>> retired_edge_around(sqlite::Connection& conn, int64_t id);

// The same for each of `ids` (unknown ones left out), all retired by the
// write in progress on `conn`, its writes done: taken from `change` when the
// write describes itself (note_edge_ends read the same state there), else
// read. Error: the database's or the column's.
Result<std::vector<RetiredEdge>> retired_edges_around(sqlite::Connection& conn, const std::vector<int64_t>& ids,
                                                      const GraphChange* change);

// Edges whose valid_to is at or after `since`, in storage order (the
// relation tells parallel edges apart). Error: the database's or the
// column's.
Result<std::vector<RetiredEdge>> edges_retired_since(sqlite::Connection& conn, int64_t since);

// The decision and outcome texts of one edge, live or not; nullopt when the
// edge or a chunk row is missing. Error: the column's or the database's.
Result<std::optional<EdgeTexts>> edge_texts(sqlite::Connection& conn, int64_t id);

// Runs a caller-built statement selecting EDGE_COLUMNS in order on the
// caller's connection, binding `values` to ?1, ?2, ...
Result<std::vector<CausalEdge>> query_edges(sqlite::Connection& conn, std::string_view sql,
                                            const std::vector<SqlValue>& values);

// Binds `values` to ?1, ?2, ... of a prepared statement.
Status bind_values(sqlite::Statement& stmt, const std::vector<SqlValue>& values, int first_index = 1);

// Live edges whose influenced_by array holds `edge_id`, one row per
// occurrence, ascending id. Rows whose column is not a JSON array are
// skipped. Error: "Query failed: {}" for row errors.
Result<std::vector<InfluenceRow>> influenced_decisions(const CausalStore& store, int64_t edge_id);

// Rows of causal_edges, invalidated ones included; rows of chunks.
Result<int64_t> count_edges(const CausalStore& store);
Result<int64_t> count_chunks(const CausalStore& store);
// Rows of causal_edges with valid_to NULL, on the caller's connection.
Result<int64_t> live_edge_count(sqlite::Connection& conn);

// Retires a live edge (valid_to = now). True when a row changed; false for
// an edge already retired or unknown. A guarded write (content_guard.h):
// error kContentReplaced on a pinned store whose content was replaced.
Result<bool> invalidate_edge(const CausalStore& store, int64_t id);
// The same, its commit followed by `follow` (graph_change.h) when the
// store's witness is in use. With `told`, an edge retired fills it with
// its ends, relation and what stays live around them (retired_edge_around,
// read in the write, so a live graph is switched off without a read back).
Result<bool> invalidate_edge(const CausalStore& store, int64_t id, const GraphChangeFollower& follow,
                             RetiredEdge* told = nullptr);
// The same on the caller's connection with the caller's time.
Result<bool> invalidate_edge(sqlite::Connection& conn, int64_t id, int64_t now);

// Makes a retired edge live again (valid_to and superseded_by cleared).
// True when a row changed; false for an edge live or unknown.
Result<bool> restore_edge(const CausalStore& store, int64_t id);

// Pairs of live edges of one decision chunk whose outcome texts differ,
// the older edge first, newest event time of the newer edge first.
Result<std::vector<SupersededPair>> superseded_pairs(const CausalStore& store, int64_t limit);

// The decision directory: every edge (live or not), newest event first.
Result<std::vector<DirectoryRow>> recent_decisions(const CausalStore& store, int64_t limit);

// Decision and outcome texts of the newest live edges, newest discovered
// first (ties: higher id first).
struct LessonTexts {
    std::string decision;
    std::string outcome;
};
Result<std::vector<LessonTexts>> newest_live_lessons(const CausalStore& store, int64_t limit);

}  // namespace qv::store

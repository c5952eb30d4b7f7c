// The fact store: flat (key, value, scope) facts in agent_facts, unique on
// the three, retired (valid_to set) rather than deleted, with keyword
// postings under "fact:<id>" and at most one vector each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/graph_change.h"
#include "corelib/store/store.h"
#include "corelib/store/vectors.h"
#include "corelib/util/result.h"

namespace qv::store {

// The scopes the operations accept from callers ("name:..." scopes are the
// table's too, but only other modules write them).
inline constexpr std::string_view kFactScopes[] = {"user", "session", "agent"};
// True for one of kFactScopes.
bool is_fact_scope(std::string_view scope);

// One live fact row; fields in kFactSelect order.
struct AgentFact {
    int64_t id = 0;
    std::string key;
    std::string value;
    std::string scope;        // "user", "session", "agent" or "name:..." (table check)
    std::string source;       // who recorded it
    double confidence = 0.0;  // in [0, 1]
    int64_t created_at = 0;   // first recording
    int64_t updated_at = 0;   // latest recording

    // Maps the eight fact columns starting at `first`. Error: the first
    // column whose type does not fit (NULL included).
    static Result<AgentFact> from_columns(const sqlite::Statement& row, int first = 0);
    // Steps a bound statement to its end. Error: the first unreadable row's
    // (as "Query failed: {}"); nothing of the list is returned.
    static Result<std::vector<AgentFact>> collect_rows(sqlite::Statement& stmt);
};

// "SELECT id, key, value, scope, source, confidence, created_at, updated_at"
// "\nFROM agent_facts WHERE valid_to IS NULL": live facts, to be followed by
// further " AND ..." conditions.
extern const std::string_view kFactSelect;

// Retires the other live values of a key in a scope (every live row of
// `key` and `scope` whose value is not `value`): valid_to `now`,
// superseded_by `by`. Returns the number retired. Runs on the caller's
// connection inside its transaction. With `change`, the facts retired are
// noted in it. Error: the database's.
Result<int64_t> retire_other_values(sqlite::Connection& conn, std::string_view key, std::string_view scope,
                                    std::string_view value, int64_t by, int64_t now, GraphChange* change = nullptr);

// Ids of the facts retired in favour of fact `id`, in storage order. Error:
// the database's or the first row error.
Result<std::vector<int64_t>> facts_superseded_by(const CausalStore& store, int64_t id);

// The live facts among `ids`, in storage order (one statement: at most
// 32766 ids). Error: "Query failed: {}" for row errors.
Result<std::vector<AgentFact>> live_facts_by_ids(sqlite::Connection& conn, std::span<const int64_t> ids);

// Whether a keyword posting under a fact id (`id_text`, read as an integer
// by SQLite's CAST: leading digits, else 0) may seed a recall: no fact row
// has that id, or that fact is live and, when `scope` is given, of that
// scope. Error: the database's.
Result<bool> fact_posting_passes(sqlite::Connection& conn, std::string_view id_text,
                                 const std::optional<std::string>& scope);

// Number of live facts. Error: the database's.
Result<int64_t> count_live_facts(const CausalStore& store);

// Highest fact id still stored (0 for none). Error: the database's.
Result<int64_t> max_fact_id(sqlite::Connection& conn);

// Live facts with an id above `after`, ascending id. Error: "Query failed:
// {}" for row errors.
Result<std::vector<AgentFact>> live_facts_after(sqlite::Connection& conn, int64_t after);

// Ids of the facts whose valid_to is at or after `since`, in storage order.
// Error: the database's or the column's.
Result<std::vector<int64_t>> facts_retired_since(sqlite::Connection& conn, int64_t since);

// Records a fact, or refreshes the row with the same key, value and scope
// (live or retired: it keeps its id and created_at, takes the new time,
// confidence and source, and becomes live again), then writes its postings
// (key + " " + value under "fact:<id>"). Confidence is clamped to [0, 1].
// Returns the fact id. Atomic: runs in its own transaction, or in a savepoint
// of the caller's. With `change`, what the write changed of the graph rows
// is noted in it (note_upserted_fact). Error: the database's (a CHECK error
// for a bad scope).
Result<int64_t> upsert_fact(sqlite::Connection& conn, std::string_view key, std::string_view value,
                            std::string_view scope, std::string_view source, double confidence,
                            GraphChange* change = nullptr);
// The same on a checkout, a guarded write (content_guard.h).
Result<int64_t> upsert_fact(const CausalStore& store, std::string_view key, std::string_view value,
                            std::string_view scope, std::string_view source, double confidence);
// The same, committed through the store's witness when it is in use, which
// tells `follow` what the write changed of the graph rows when it followed
// the commit.
Result<int64_t> upsert_fact(const CausalStore& store, std::string_view key, std::string_view value,
                            std::string_view scope, std::string_view source, double confidence,
                            const GraphChangeFollower& follow);

// Retires a live fact (valid_to = now). True when a live fact was retired,
// false when none has this id or it was retired already. A guarded write
// (content_guard.h).
Result<bool> invalidate_fact(const CausalStore& store, int64_t id);

// Live facts, optionally of one scope, newest updated_at first, at most
// `limit`.
Result<std::vector<AgentFact>> facts_by_scope(const CausalStore& store, std::optional<std::string_view> scope,
                                              uint64_t limit);

// Stores (or replaces) the vector of a fact, whatever its length, and names
// the model in the fact's embedding_model. Atomic. Error: the database's
// (a foreign-key error for an unknown fact).
Status upsert_fact_embedding(sqlite::Connection& conn, int64_t id, std::string_view model,
                             std::span<const float> vector);
// The same on a checkout, a guarded write that keeps the graph copies
// (write_guarded_beside_graph, content_guard.h).
Status upsert_fact_embedding(const CausalStore& store, int64_t id, std::string_view model,
                             std::span<const float> vector);

// Live facts without a vector, ascending id, at most `limit` (none: all);
// the text is key, one blank, value. Error: "Query failed: {}" for rows.
Result<std::vector<EmbeddingCandidate>> facts_without_embedding(const CausalStore& store,
                                                                std::optional<uint64_t> limit);

}  // namespace qv::store

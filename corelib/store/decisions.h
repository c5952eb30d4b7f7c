// Recording a decision: two chunks, the causal edge between them, retirement
// of the decision's earlier negative outcomes, influences and decision forks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/edges.h"
#include "corelib/store/graph_change.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

// Direction read from an outcome text by its signal words.
enum class OutcomeSignal { None, Positive, Negative };

// Success words ("ok", "passed", "fixed", "success…", "成功", ...) win over
// failure substrings ("fail", "error", "crash", "timeout", "失败", ...).
// Pure.
OutcomeSignal outcome_polarity(std::string_view text);

// The polarity the signal words of an outcome text give: "positive",
// "negative", or "neutral" when neither kind of word is there. Pure.
std::string_view signal_word_polarity(std::string_view outcome);

// Class of a stored edge outcome: "positive"/"negative" exactly, any other
// stored value none, NULL the signal words of the outcome text.
OutcomeSignal edge_outcome_class(const std::optional<std::string>& stored_polarity, std::string_view outcome_text);

// Values the causal_edges CHECK constraints accept.
bool is_valid_relation(std::string_view relation);
bool is_valid_outcome_polarity(std::string_view polarity);

struct DecisionRecord {
    std::string decision;
    std::string outcome;
    std::string relation;  // caused, enabled, prevented, no_effect, co_occurrence
    std::optional<std::string> task_tag;
    double confidence = 0.5;
    std::string discovered_by = "llm_inferred";
    int64_t event_time = 0;                       // also created_at of new chunks
    std::optional<std::string> outcome_polarity;  // positive, negative, mixed, neutral
    std::optional<std::string> context;           // recorded world state
    std::optional<std::vector<int64_t>> influenced_by;
};

struct RecordedDecision {
    std::string decision_id;
    int64_t edge_id = 0;
    // Earlier negative edges of the same decision retired by this write, in
    // retirement order; live graphs must switch them off.
    std::vector<int64_t> retired_edge_ids;
    // Their ends and relations, in the same order, as the write read them,
    // with what stays live around each once the write is in.
    std::vector<RetiredEdge> retired_edges;
    // The new edge as its row reads back at commit (chunk texts included),
    // so that callers need no second read.
    CausalEdge edge;
};

// A live edge with a stored vector, as the contradiction pass of a new
// decision weighs it: the outcome, its stored polarity, the vector blob, and
// what switching the edge off in a live graph needs.
struct EmbeddedEdge {
    int64_t id = 0;
    std::string outcome;
    std::optional<std::string> outcome_polarity;
    std::vector<uint8_t> vector;  // blob as stored
    std::string from_id;
    std::string to_id;
    std::string relation;
};

// Live edges with a stored vector whose decision text is not `decision`, in
// storage order. Rows whose id, outcome, polarity or vector column has
// another type are skipped (chunk ids and relation read loosely). Error: the
// database's.
Result<std::vector<EmbeddedEdge>> live_embedded_edges_of_other_decisions(sqlite::Connection& conn,
                                                                         std::string_view decision);

// Retires a live edge in favour of another: valid_to `now`, superseded_by
// `by`. True when a row changed. Error: the database's.
Result<bool> retire_edge_superseded(sqlite::Connection& conn, int64_t id, int64_t by, int64_t now);
// The same for each of `ids`, in one transaction, committed through the
// store's witness (when it is in use), which tells the keyword index and
// `follow` (when set). Returns the edges whose row changed, in `ids` order,
// each with its ends, relation and what stays live around them once all are
// retired (read in the write, so live graphs need no read back). Error: the
// first failure (nothing retired).
Result<std::vector<RetiredEdge>> retire_edges_superseded(const CausalStore& store, const std::vector<int64_t>& ids,
                                                         int64_t by, int64_t now, const GraphChangeFollower& follow);

// The fingerprint of a recorded context: normalize_text(task tag or ""),
// U+001F, normalize_text(context). Absent without a context.
std::optional<std::string> context_fingerprint(const std::optional<std::string>& task_tag,
                                               const std::optional<std::string>& context);

// Records the decision as one atomic write: both chunks (with postings),
// retirement of live edges of the same decision text whose outcome was
// negative when the new outcome is positive, the edge with its influences
// (ids of missing edges dropped), and forks with up to 10 of the most
// recently discovered live edges of the same fingerprint but another
// decision chunk. A relation or polarity the table refuses is rejected
// before anything is written. Takes its own connection. Error: the refusal
// or the database's; nothing is left written. While the store's witness is
// in use, the commit is told to the store's followers (CausalStore::follower).
Result<RecordedDecision> record_decision_full(const CausalStore& store, const DecisionRecord& rec);
// The same, its commit followed by `follow` (graph_change.h) too.
Result<RecordedDecision> record_decision_full(const CausalStore& store, const DecisionRecord& rec,
                                              const GraphChangeFollower& follow);

// The same with `rec`'s event_time the time now, read once the write lock
// is held, inside the store's timed write turn (CausalStore::timed_write_turn),
// so that such records of every process of this system reach the file in
// the order of their times.
Result<RecordedDecision> record_decision_now(const CausalStore& store, DecisionRecord rec,
                                             const GraphChangeFollower& follow);

// The same on the caller's connection: inside the caller's transaction as a
// savepoint when one is open, else in its own immediate transaction.
Result<RecordedDecision> record_decision_full(sqlite::Connection& conn, const DecisionRecord& rec);

}  // namespace qv::store

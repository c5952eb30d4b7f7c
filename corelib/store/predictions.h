// Readers of the prediction ledger (pending_predictions) and of the decision
// forks (pairs of live edges recorded in the same context).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

// Counts of one group of resolved predictions. Wrong ones are
// resolved - correct - ambiguous.
struct PredictionTally {
    int64_t resolved = 0;
    int64_t correct = 0;    // correct = 1
    int64_t ambiguous = 0;  // correct IS NULL
    bool operator==(const PredictionTally&) const = default;
};

// The whole ledger at one moment.
struct PredictionStats {
    std::map<std::string, PredictionTally> by_method;  // method text as stored
    std::map<std::string, PredictionTally> by_task;    // NULL and "" both under "(none)"
    int64_t resolved = 0;
    int64_t correct = 0;
    int64_t ambiguous = 0;
    int64_t pending = 0;  // resolved_at IS NULL

    // The tally under `key` (exact text), created with zero counts.
    static PredictionTally& tally_for(std::map<std::string, PredictionTally>& map, const std::string& key);
};

// Key of by_task for predictions without a task tag.
inline constexpr std::string_view kNoTaskKey = "(none)";

// One open prediction.
struct PendingPrediction {
    int64_t id = 0;
    int64_t created_at = 0;
    std::string option_a;
    std::string option_b;
    std::string task_tag;  // "" when NULL
    std::string method;

    // Reads id, created_at, option_a, option_b, COALESCE(task_tag, ''), method.
    static Result<PendingPrediction> from_row(const sqlite::Statement& row);
};

// One fork with both of its edges.
struct DecisionForkPair {
    int64_t id = 0;
    int64_t edge_id_a = 0;  // smaller edge id
    int64_t edge_id_b = 0;
    std::string context_fingerprint;
    std::string decision_a;
    std::string outcome_a;
    std::string relation_a;
    std::optional<std::string> outcome_polarity_a;
    std::string decision_b;
    std::string outcome_b;
    std::string relation_b;
    std::optional<std::string> outcome_polarity_b;

    // Reads the twelve columns in field order; a NULL fingerprint is a row error.
    static Result<DecisionForkPair> from_row(const sqlite::Statement& row);
};

// A new open prediction.
struct PredictionWrite {
    int64_t created_at = 0;
    std::string option_a;
    std::string option_b;
    std::optional<std::string> task_tag;
    std::string verdict;  // "prefer_a", "prefer_b" or "no_difference"
    std::string method;
    double confidence = 0.0;
};

// Records an open prediction (no evidence yet) in a write of its own,
// committed as changing no row a graph or the keyword index is built from
// (write_guarded_beside_graph); returns its id. Error: the database's.
Result<int64_t> record_prediction(const CausalStore& store, const PredictionWrite& p);

// An open prediction naming an option.
struct OpenPrediction {
    int64_t id = 0;
    std::string verdict;
    std::string option_a;
};

// Open predictions whose option A or option B is exactly `option`, in
// storage order. Error: the database's or the first row error.
Result<std::vector<OpenPrediction>> open_predictions_naming(sqlite::Connection& conn, std::string_view option);

// Resolves an open prediction: the time, the option taken ("a" or "b"), the
// polarity seen and whether the verdict held (1, 0, or NULL when it cannot
// tell). An already resolved prediction is left alone. Error: the database's.
Status resolve_prediction(sqlite::Connection& conn, int64_t id, int64_t resolved_at, std::string_view option,
                          std::string_view polarity, std::optional<int64_t> correct);

// Forks whose two edges are both live and either of which is one of
// `edge_ids`, in storage order. Error: the database's, or the first row
// error.
Result<std::vector<DecisionForkPair>> live_forks_of_edges(const CausalStore& store, std::span<const int64_t> edge_ids);

// Pending count and resolved tallies per method and task, both read in one
// read transaction. Takes its own connection. Error: the database's.
Result<PredictionStats> prediction_stats(const CausalStore& store);

// Open predictions, newest created_at first (ties: larger id first), at most
// `limit`. Error: the database's, or the first row error.
Result<std::vector<PendingPrediction>> pending_predictions(const CausalStore& store, int64_t limit);

// Forks whose two edges are both live, newest fork first, at most `limit`.
// Error: the database's, or the first row error.
Result<std::vector<DecisionForkPair>> live_decision_forks(const CausalStore& store, int64_t limit);

}  // namespace qv::store

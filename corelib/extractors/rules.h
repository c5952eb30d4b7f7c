// The rule-based decision extractor: turns the tool calls of a parsed agent
// session into decision → outcome edges without a language model.
//
// A call of a tool that changes something (a name containing a word of
// patterns::SIDE_EFFECT_TOOLS) is a decision; a call of a command, reading or
// planning tool counts only when the head of its output shows an error. The
// edge's confidence and discovery label follow from the failure signals of
// the result and the step log; its time is the matched step's. Deterministic:
// only edges without a readable step time take the current time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/session/parsed_session.h"
#include "corelib/store/store.h"
#include "corelib/util/json.h"

namespace qv::extractors {

struct RuleExtractionStats {
    uint64_t tool_calls = 0;       // all tool calls of the session
    uint64_t decisions = 0;        // calls for which an edge write was attempted
    uint64_t edges_inserted = 0;   // edge writes that succeeded
    uint64_t skipped = 0;          // calls set aside by the tool rules
    uint64_t high_confidence = 0;  // attempted edges of confidence >= 0.7
    uint64_t inferred = 0;         // attempted edges labelled "llm_inferred"
};

// Writes one "caused" edge per decision through store::record_decision_full
// (each write on its own connection). Never fails: a failed write is logged
// ("Failed to insert edge: {}") and left out of edges_inserted. `session`
// is not changed.
RuleExtractionStats extract_from_session_rules(const store::CausalStore& store, const session::ParsedSession& session);

// The text of a tool result: a string's contents; an array's string
// elements joined by one space; any other value as compact JSON.
std::string value_text(const json::Json& value);

// Whether a result refers back to its decision: a piece (of at least 4
// bytes) of the lower-cased text between the decision's first "(" and last
// ")", split at characters other than letters, digits, "-", "." and "_",
// occurs in the lower-cased result; or the result holds a confirmation word
// of a tool the decision names ("written", "replaced", "stdout", ...).
bool result_mentions_decision(std::string_view decision, std::string_view result);

}  // namespace qv::extractors

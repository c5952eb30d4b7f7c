// The decisions pattern mining takes about one pair of similar items: which
// of the four pattern relations joins them, in which direction, with which
// note and confidence; and whether the task tags behind a pattern make it
// confounded (seen under one tag only) or a Simpson reversal. Pure functions
// of the items (outcomes are judged by their signal words, never by the
// stored polarity column).
// Namespace qv::patterns, as the pattern relations it decides are named.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/store/edges.h"

namespace qv::patterns {

// One decision (the live edge standing for its wording) or one fact.
struct PatternItem {
    std::string id;    // decision chunk id, or "fact:" and the fact's id
    std::string text;  // decision text, or "key: value"
    // The live edge standing for the decision, shared with the rows it was
    // read with (mining holds 100k of them); absent for a fact.
    std::shared_ptr<const store::CausalEdge> edge;

    bool is_fact() const { return !edge; }
};

}  // namespace qv::patterns

namespace qv::patterns::classify {

// Relations, as stored in meta_causal_edges.relation.
inline constexpr std::string_view kSimilarTo = "similar_to";
inline constexpr std::string_view kRepeated = "repeated";
inline constexpr std::string_view kContradicts = "contradicts";
inline constexpr std::string_view kRefines = "refines";

struct Classification {
    std::string relation;
    std::string from_id;
    std::string to_id;
    std::string note;         // stored in meta_causal_edges.pattern
    double confidence = 0.0;  // similarity times the relation's factor
};

// Classifies a pair whose Jaccard similarity is `similarity`; `a` is the
// item with the lower index. A fact pair runs from the fact (similar_to,
// ×0.8); two decisions of one tag that failed and later succeeded refine
// (×0.85); exactly one failure contradicts (×0.8); two like definite
// outcomes under different tags repeat (×0.9); anything else is similar_to
// (×1.0).
Classification classify_pair(const PatternItem& a, const PatternItem& b, double similarity);

// Outcomes seen under one stratum (task tag, or "untagged") of a pattern.
struct StratumFlags {
    bool seen_positive = false;
    bool seen_negative = false;
};
// Stratum name -> flags, names in byte order.
using StratumRecord = std::map<std::string, StratumFlags>;

// The stratum name of a decision edge: its task tag, or "untagged" without
// one (an empty tag is a stratum of its own).
std::string stratum_name(const store::CausalEdge& edge);

// Adds a decision's edge to a pattern's record: its stratum exists
// afterwards, with the flag of its outcome's polarity set.
void record_stratum(StratumRecord& record, const store::CausalEdge& edge);

struct StrataVerdict {
    std::vector<std::string> strata;  // byte order
    bool confounded = false;          // at most one stratum
    bool simpson = false;             // a purely positive stratum beside one with a failure
};

StrataVerdict strata_verdict(const StratumRecord& record);

}  // namespace qv::patterns::classify

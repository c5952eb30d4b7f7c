// The update resolver of `resolve-updates`: pairs of live edges of one
// decision with different outcomes, each judged by the model (does the newer
// outcome supersede the older?), and with apply the superseded edges retired.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "corelib/llm/settings.h"
#include "corelib/store/edges.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

// Namespace commands: the name the resolve-updates command gives these
// functions, kept where every front end reaches them.
namespace qv::cli::commands {

// Candidate pairs, the older edge first, at most `limit` (negative: all).
Result<std::vector<store::SupersededPair>> supersession_candidates(const store::CausalStore& store, int64_t limit);

// What became of one judged pair.
struct PairResolution {
    enum class Verdict { NoModel, JudgeFailed, Keep, WouldSupersede, Superseded };
    Verdict verdict = Verdict::NoModel;
    std::string detail;  // the judge's error for JudgeFailed, else its reasoning (may be empty)
};

// Where resolve_pairs tells of each pair not skipped: `pair` before it is
// judged, `verdict` after.
struct ResolveReport {
    std::function<void(const store::SupersededPair&)> pair;
    std::function<void(const PairResolution&)> verdict;
};

// Judges each pair in order, one model call at a time (none without
// `settings`), skipping pairs whose older edge this run retired; with
// `apply` a superseding verdict retires the older edge. Returns the edges
// retired (a row another writer retired first does not count). Error: a
// retire's; the edges retired before it stay.
Result<uint64_t> resolve_pairs(const store::CausalStore& store, const llm::LlmSettings* settings,
                               const std::vector<store::SupersededPair>& pairs, bool apply,
                               const ResolveReport& report);

}  // namespace qv::cli::commands

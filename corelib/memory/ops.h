// The seventeen memory operations: the one layer every front end (Python class,
// command line, MCP tools) calls. Each takes the shared Memory and its argument
// record, and returns display text in every case its code foresees: failures
// and refusals are lines beginning with "❌", warnings with "⚠", empty results
// with "📭", successful writes with "✅". None throws outward.
//
// Each record declares its operation's arguments once (params.h): the members
// with their initial values, and the field table front ends walk to bind and
// describe them. An empty std::optional means "not given": the operation
// applies its own default. Two plain members carry the default the front ends
// used to fill in themselves: `apply` of ResolveUpdatesParams (false) and
// `limit` of CounterfactualParams (5). Front ends pass values unchanged.
//
// Operations are safe to call from several threads on one Memory at once;
// each takes the Memory's own locks as it needs them (callers hold none).
// Front ends call them through kOperations, which holds the fork gate for
// the call (run_gated).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corelib/memory/params.h"
#include "corelib/util/fork_gate.h"

namespace qv::memory {
class Memory;
}

namespace qv::memory::ops {

using MemoryPtr = std::shared_ptr<qv::memory::Memory>;

// Records a decision, its outcome and the causal edge between them.
// confidence_source: "rule" 0.7, "user_feedback" 0.95, "temporal" 0.4, else 0.6
// (absent stored as "llm_inferred"). influenced_by ids naming no edge are
// skipped and reported. "✅ Recorded: …" or "❌ Failed to record: {}".
struct RecordDecisionParams {
    std::string decision;
    std::string outcome;
    std::string relation;
    std::string task_tag;
    std::optional<std::string> confidence_source{};
    std::optional<std::string> context{};
    std::optional<std::vector<int64_t>> influenced_by{};

    static constexpr auto fields() {
        using R = RecordDecisionParams;
        using enum Presence;
        return table<R>({
            {"decision", kRequired, &R::decision, "What you decided to do"},
            {"outcome", kRequired, &R::outcome, "What actually happened as a result"},
            {"relation", kRequired, &R::relation, "Relationship: caused, enabled, prevented, or no_effect"},
            {"task_tag", kRequired, &R::task_tag, "Task category for future retrieval"},
            {"confidence_source", kOptional, &R::confidence_source,
             "Confidence source. Use: temporal, rule, llm_inferred, or user_feedback"},
            {"context", kOptional, &R::context,
             "Short description of the situation the decision was made in (environment, constraints, key parameters). Same task_tag + context ⇒ comparable branch (fork)"},
            {"influenced_by", kOptional, &R::influenced_by,
             "Edge IDs from search results / record responses (the #N values) that influenced this decision — builds the influence chain for error-propagation tracing"},
        });
    }
};
std::string record_decision(const MemoryPtr& m, const RecordDecisionParams& args);

// Extracts memories from conversation text (one turn per non-blank line);
// without a model stores the text raw. date: the session day, its first ten
// characters ("YYYY-MM-DD"); none when absent or shorter.
struct RememberParams {
    std::string messages;
    std::optional<std::string> date{};

    static constexpr auto fields() {
        using R = RememberParams;
        using enum Presence;
        return table<R>({
            {"messages", kRequired, &R::messages, "Conversation text to extract memories from"},
            {"date", kOptional, &R::date, "Session date (YYYY-MM-DD), defaults to today"},
        });
    }
};
std::string remember(const MemoryPtr& m, const RememberParams& args);

// Ranked causal episodes. limit 5, detail_level "l2", max_tokens 0 (no
// budget), explain false when absent. "❌ Search failed: {}" on failure.
struct SearchCausalParams {
    std::optional<std::string> task_tag{};
    std::optional<std::string> query{};
    std::optional<uint64_t> limit{};
    std::optional<std::string> detail_level{};
    std::optional<uint64_t> max_tokens{};
    std::optional<bool> explain{};

    static constexpr auto fields() {
        using R = SearchCausalParams;
        using enum Presence;
        return table<R>({
            {"task_tag", kOptional, &R::task_tag, "Task category to search within"},
            {"query", kOptional, &R::query, "Text to match against past decisions and outcomes"},
            {"limit", kOptional, &R::limit, "Maximum results to return (default 5)"},
            {"detail_level", kOptional, &R::detail_level,
             "Detail level: l0 (summary), l1 (overview), l2 (full, default)"},
            {"max_tokens", kOptional, &R::max_tokens, "Max output tokens (0 = unlimited, default 0)"},
            {"explain", kOptional, &R::explain, "Explain recall provenance per result (default false)"},
        });
    }
};
std::string search_causal(const MemoryPtr& m, const SearchCausalParams& args);

// Upserts a flat fact. scope "user", confidence 0.8 (held to 0..1),
// replace_same_key false when absent. A scope other than user/session/agent
// is refused before anything is written.
struct RecordFactParams {
    std::string key;
    std::string value;
    std::optional<std::string> scope{};
    std::optional<double> confidence{};
    std::optional<bool> replace_same_key{};

    static constexpr auto fields() {
        using R = RecordFactParams;
        using enum Presence;
        return table<R>({
            {"key", kRequired, &R::key, "Fact category: 'preference', 'tech_stack', 'config', 'project', ..."},
            {"value", kRequired, &R::value, "The fact itself"},
            {"scope", kOptional, &R::scope, "Scope: user (default), session, or agent"},
            {"confidence", kOptional, &R::confidence, "Confidence 0.0-1.0 (default 0.8)"},
            {"replace_same_key", kOptional, &R::replace_same_key,
             "If true, invalidate other valid facts with the same key and scope"},
        });
    }
};
std::string record_fact(const MemoryPtr& m, const RecordFactParams& args);

// Searches facts (semantic, else keyword); without a query lists the most
// recently updated ones. limit 5 when absent; scope absent = every scope.
struct SearchFactsParams {
    std::optional<std::string> query{};
    std::optional<std::string> scope{};
    std::optional<uint64_t> limit{};

    static constexpr auto fields() {
        using R = SearchFactsParams;
        using enum Presence;
        return table<R>({
            {"query", kOptional, &R::query, "Text to match against fact keys and values"},
            {"scope", kOptional, &R::scope, "Only return facts of this scope"},
            {"limit", kOptional, &R::limit, "Maximum results to return (default 5)"},
        });
    }
};
std::string search_facts(const MemoryPtr& m, const SearchFactsParams& args);

// Unified search over facts and causal episodes fused by RRF; writes one
// recall audit row. limit 10, detail_level "l2", max_tokens 0, explain false.
struct SearchMemoryParams {
    std::string query;
    std::optional<std::string> task_tag{};
    std::optional<std::string> scope{};
    std::optional<uint64_t> limit{};
    std::optional<std::string> detail_level{};
    std::optional<uint64_t> max_tokens{};
    std::optional<bool> explain{};

    static constexpr auto fields() {
        using R = SearchMemoryParams;
        using enum Presence;
        return table<R>({
            {"query", kRequired, &R::query, "Text matched against ALL memory layers at once"},
            {"task_tag", kOptional, &R::task_tag, "Task category filter applied to causal episodes"},
            {"scope", kOptional, &R::scope, "Scope filter applied to facts"},
            {"limit", kOptional, &R::limit, "Maximum fused results to return (default 10)"},
            {"detail_level", kOptional, &R::detail_level,
             "Detail level: l0 (pointer), l1 (overview), l2 (full, default)"},
            {"max_tokens", kOptional, &R::max_tokens, "Max output tokens (0 = unlimited, default 0)"},
            {"explain", kOptional, &R::explain, "Explain recall provenance per result (default false)"},
        });
    }
};
std::string search_memory(const MemoryPtr& m, const SearchMemoryParams& args);

// Single-hop reverse lookup of the decisions that may have caused an outcome.
struct TraceCauseParams {
    std::string outcome_description;

    static constexpr auto fields() {
        using R = TraceCauseParams;
        using enum Presence;
        return table<R>({
            {"outcome_description", kRequired, &R::outcome_description, "Description of what went wrong"},
        });
    }
};
std::string trace_cause(const MemoryPtr& m, const TraceCauseParams& args);

// Multi-hop cause chains. max_depth 3, min_confidence 0.5, limit 5 when absent.
struct TraceCauseChainParams {
    std::string outcome_description;
    std::optional<uint64_t> max_depth{};
    std::optional<double> min_confidence{};
    std::optional<uint64_t> limit{};

    static constexpr auto fields() {
        using R = TraceCauseChainParams;
        using enum Presence;
        return table<R>({
            {"outcome_description", kRequired, &R::outcome_description, "Description of what went wrong"},
            {"max_depth", kOptional, &R::max_depth, "Maximum hops to trace backward (default 3)"},
            {"min_confidence", kOptional, &R::min_confidence,
             "Minimum confidence threshold for each hop (default 0.5)"},
            {"limit", kOptional, &R::limit, "Maximum causal chains to return (default 5)"},
        });
    }
};
std::string trace_cause_chain(const MemoryPtr& m, const TraceCauseChainParams& args);

// Soft-invalidates a causal edge. "✅ Invalidated edge #…" or a "❌" line.
struct InvalidateDecisionParams {
    int64_t edge_id = 0;
    std::optional<std::string> reason{};

    static constexpr auto fields() {
        using R = InvalidateDecisionParams;
        using enum Presence;
        return table<R>({
            {"edge_id", kRequired, &R::edge_id, "ID of the causal edge to invalidate"},
            {"reason", kOptional, &R::reason, "Reason for invalidation (optional, for confirmation only)"},
        });
    }
};
std::string invalidate_decision(const MemoryPtr& m, const InvalidateDecisionParams& args);

// Supersession pass judged by the model. limit 20 when absent; apply false
// (also when left out; Python callers may not pass None) previews only.
struct ResolveUpdatesParams {
    std::optional<uint64_t> limit{};
    bool apply = false;

    static constexpr auto fields() {
        using R = ResolveUpdatesParams;
        using enum Presence;
        return table<R>({
            {"limit", kOptional, &R::limit, "Max candidates to judge this call (default 20)"},
            {"apply", kDefault, &R::apply, "Preview by default; set true to actually write the supersession marks"},
        });
    }
};
std::string resolve_updates(const MemoryPtr& m, const ResolveUpdatesParams& args);

// Mined cross-task patterns. limit 10 when absent.
struct SearchPatternsParams {
    std::optional<std::string> query{};
    std::optional<std::string> task_tag{};
    std::optional<uint64_t> limit{};

    static constexpr auto fields() {
        using R = SearchPatternsParams;
        using enum Presence;
        return table<R>({
            {"query", kOptional, &R::query, "Text to match against patterns or endpoint decisions"},
            {"task_tag", kOptional, &R::task_tag, "Task category filter (matches either endpoint)"},
            {"limit", kOptional, &R::limit, "Maximum results to return (default 10)"},
        });
    }
};
std::string search_patterns(const MemoryPtr& m, const SearchPatternsParams& args);

// Soft-invalidates a pattern (meta) edge. "✅ Invalidated pattern edge #…" or a "❌" line.
struct InvalidatePatternParams {
    int64_t edge_id = 0;
    std::optional<std::string> reason{};

    static constexpr auto fields() {
        using R = InvalidatePatternParams;
        using enum Presence;
        return table<R>({
            {"edge_id", kRequired, &R::edge_id, "ID of the meta-causal (pattern) edge to invalidate"},
            {"reason", kOptional, &R::reason, "Reason for invalidation (optional, for confirmation only)"},
        });
    }
};
std::string invalidate_pattern(const MemoryPtr& m, const InvalidatePatternParams& args);

// Compact directory of recent decisions. limit 20 when absent. Never "❌".
struct CausalDirectoryParams {
    std::optional<uint64_t> limit{};

    static constexpr auto fields() {
        using R = CausalDirectoryParams;
        using enum Presence;
        return table<R>({
            {"limit", kOptional, &R::limit, "Maximum directory entries to return (default 20)"},
        });
    }
};
std::string causal_directory(const MemoryPtr& m, const CausalDirectoryParams& args);

// Predicted effects of an action with a verdict. max_depth 3, limit 5.
struct InterventionQueryParams {
    std::string action;
    std::optional<std::string> task_tag{};
    std::optional<uint64_t> max_depth{};
    std::optional<uint64_t> limit{};

    static constexpr auto fields() {
        using R = InterventionQueryParams;
        using enum Presence;
        return table<R>({
            {"action", kRequired, &R::action, "Description of the action you are about to take"},
            {"task_tag", kOptional, &R::task_tag,
             "Task category to restrict reported chains to (stratified summary still covers all chains)"},
            {"max_depth", kOptional, &R::max_depth, "Maximum hops to trace forward (default 3)"},
            {"limit", kOptional, &R::limit, "Maximum predicted-effect chains to return (default 5)"},
        });
    }
};
std::string intervention_query(const MemoryPtr& m, const InterventionQueryParams& args);

// Contrastive comparison of two options; logs one pending prediction.
// limit: recorded episodes per side, 5 when left out or None/null.
struct CounterfactualParams {
    std::string decision;
    std::string alternative;
    std::optional<std::string> task_tag{};
    uint64_t limit = 5;

    static constexpr auto fields() {
        using R = CounterfactualParams;
        using enum Presence;
        return table<R>({
            {"decision", kRequired, &R::decision, "The decision that was (or would be) taken"},
            {"alternative", kRequired, &R::alternative, "The alternative option to compare against"},
            {"task_tag", kOptional, &R::task_tag, "Task category to restrict both sides to"},
            {"limit", kOptional, &R::limit, "Maximum recorded episodes per side (default 5)"},
        });
    }
};
std::string counterfactual_query(const MemoryPtr& m, const CounterfactualParams& args);

// Accuracy of the prediction ledger and the newest pending predictions.
std::string prediction_report(const MemoryPtr& m, const NoParams& args = {});

// Causal subgraph around a topic, narrated by the model when one is
// configured. max_edges 20, calibrate 0 (off; 2 or more to compare runs).
struct ReconstructLessonParams {
    std::string query;
    std::optional<uint64_t> max_edges{};
    std::optional<uint64_t> calibrate{};

    static constexpr auto fields() {
        using R = ReconstructLessonParams;
        using enum Presence;
        return table<R>({
            {"query", kRequired, &R::query, "Topic or past decision text to reconstruct the lesson for"},
            {"max_edges", kOptional, &R::max_edges, "Maximum edges in the causal subgraph (default 20)"},
            {"calibrate", kOptional, &R::calibrate,
             "Generate N independent reconstructions and report their agreement (default 0 = off; needs >= 2)"},
        });
    }
};
std::string reconstruct_lesson(const MemoryPtr& m, const ReconstructLessonParams& args);

// The answer of every operation on a memory opened before the process forked
// (util/fork_gate.h): its connections were the parent's, and the child has
// neither them nor the memory's threads.
inline constexpr std::string_view kMsgForkedMemory =
    "❌ This memory was opened before the process forked; open it again in this process";
// True for such a memory.
bool opened_before_fork(const MemoryPtr& m);

// Operation F as front ends run it: holding the fork gate for the whole call
// (a fork waits for it to end), and refusing a memory opened before a fork.
template <class R, std::string (*F)(const MemoryPtr&, const R&)>
std::string run_gated(const MemoryPtr& m, const R& args) {
    const fork::Hold hold;
    if (opened_before_fork(m)) return std::string(kMsgForkedMemory);
    return F(m, args);
}

// Whether an operation writes the memory, and so may wait its turn for the
// write lock (which a stopped or slow holder may hold for the whole bound).
// A search's own side writes (audit row, access counts, co-occurrence pairs)
// never make it a write: they wait in the process, never in the call.
// Servers run writes apart, so that waiting writes never hold a search.
enum class Access { kReads, kWrites };

// One operation as front ends offer it: its name, its function and whether
// it writes.
template <class R>
struct Operation {
    static_assert(well_formed<R>(), "a record's members and its field table must agree (params.h)");
    using Params = R;
    const char* name;  // a literal
    std::string (*run)(const MemoryPtr&, const R&);
    Access access;
};

template <class R, std::string (*F)(const MemoryPtr&, const R&)>
constexpr Operation<R> operation(const char* name, Access access) {
    return {name, &run_gated<R, F>, access};
}

// Every operation, in the order front ends register them. Each record type
// names one operation.
inline constexpr std::tuple kOperations{
    operation<RecordDecisionParams, &record_decision>("record_decision", Access::kWrites),
    operation<RememberParams, &remember>("remember", Access::kWrites),
    operation<SearchCausalParams, &search_causal>("search_causal", Access::kReads),
    operation<RecordFactParams, &record_fact>("record_fact", Access::kWrites),
    operation<SearchFactsParams, &search_facts>("search_facts", Access::kReads),
    operation<SearchMemoryParams, &search_memory>("search_memory", Access::kReads),
    operation<TraceCauseParams, &trace_cause>("trace_cause", Access::kReads),
    operation<TraceCauseChainParams, &trace_cause_chain>("trace_cause_chain", Access::kReads),
    operation<InvalidateDecisionParams, &invalidate_decision>("invalidate_decision", Access::kWrites),
    operation<ResolveUpdatesParams, &resolve_updates>("resolve_updates", Access::kWrites),
    operation<SearchPatternsParams, &search_patterns>("search_patterns", Access::kReads),
    operation<InvalidatePatternParams, &invalidate_pattern>("invalidate_pattern", Access::kWrites),
    operation<CausalDirectoryParams, &causal_directory>("causal_directory", Access::kReads),
    operation<InterventionQueryParams, &intervention_query>("intervention_query", Access::kReads),
    operation<CounterfactualParams, &counterfactual_query>("counterfactual_query", Access::kWrites),
    operation<NoParams, &prediction_report>("prediction_report", Access::kReads),
    operation<ReconstructLessonParams, &reconstruct_lesson>("reconstruct_lesson", Access::kReads),
};

inline constexpr size_t kOperationCount = std::tuple_size_v<decltype(kOperations)>;

// The operations' names, in order.
inline constexpr auto kOperationNames =
    std::apply([](const auto&... op) { return std::array<std::string_view, sizeof...(op)>{op.name...}; }, kOperations);

// Whether the operation named `name` writes the memory (Access::kWrites);
// false for a name of no operation.
constexpr bool writes_memory(std::string_view name) {
    return std::apply([name](const auto&... op) { return ((op.name == name && op.access == Access::kWrites) || ...); },
                      kOperations);
}

// A front end's own text per operation (tool descriptions, doc strings),
// listed by operation name.
using OperationText = std::pair<std::string_view, std::string_view>;

// The text listed for `name`; evaluated at compile time, an operation
// without one fails to compile.
template <size_t N>
constexpr std::string_view text_for(const OperationText (&texts)[N], std::string_view name) {
    for (const auto& [n, text] : texts)
        if (n == name) return text;
    throw "an operation without its text";
}

// True when `texts` lists each operation once and nothing else.
template <size_t N>
constexpr bool names_every_operation(const OperationText (&texts)[N]) {
    if (N != kOperationCount) return false;
    for (std::string_view name : kOperationNames) {
        size_t found = 0;
        for (const auto& t : texts) found += t.first == name ? 1 : 0;
        if (found != 1) return false;
    }
    return true;
}

}  // namespace qv::memory::ops

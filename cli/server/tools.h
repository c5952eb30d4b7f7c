// The seventeen MCP tools: their input records, the catalogue (names,
// descriptions, JSON Schemas draft 2020-12) and the seam through which the
// call wrappers reach the memory operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cli/server/jsonrpc.h"
#include "corelib/memory/ops.h"

namespace qv::server {

class MemoryServer;

// ---- input records (field names = the tools' argument names) ----

struct RecordDecisionParams {
    std::string decision;
    std::string outcome;
    std::string relation;
    std::string task_tag;
    std::optional<std::string> confidence_source;
    std::optional<std::string> context;
    std::optional<std::vector<int64_t>> influenced_by;
};
struct RememberParams {
    std::string messages;
    std::optional<std::string> date;
};
struct SearchCausalParams {
    std::optional<std::string> task_tag;
    std::optional<std::string> query;
    std::optional<uint64_t> limit;
    std::optional<std::string> detail_level;
    std::optional<uint64_t> max_tokens;
    std::optional<bool> explain;
};
struct RecordFactParams {
    std::string key;
    std::string value;
    std::optional<std::string> scope;
    std::optional<double> confidence;
    std::optional<bool> replace_same_key;
};
struct SearchFactsParams {
    std::optional<std::string> query;
    std::optional<std::string> scope;
    std::optional<uint64_t> limit;
};
struct SearchMemoryParams {
    std::string query;
    std::optional<std::string> task_tag;
    std::optional<std::string> scope;
    std::optional<uint64_t> limit;
    std::optional<std::string> detail_level;
    std::optional<uint64_t> max_tokens;
    std::optional<bool> explain;
};
struct TraceCauseParams {
    std::string outcome_description;
};
struct TraceCauseChainParams {
    std::string outcome_description;
    std::optional<uint64_t> max_depth;
    std::optional<double> min_confidence;
    std::optional<uint64_t> limit;
};
struct InvalidateDecisionParams {
    int64_t edge_id = 0;
    std::optional<std::string> reason;
};
struct ResolveUpdatesParams {
    std::optional<uint64_t> limit;
    std::optional<bool> apply;
};
struct SearchPatternsParams {
    std::optional<std::string> query;
    std::optional<std::string> task_tag;
    std::optional<uint64_t> limit;
};
struct InvalidatePatternParams {
    int64_t edge_id = 0;
    std::optional<std::string> reason;
};
struct CausalDirectoryParams {
    std::optional<uint64_t> limit;
};
struct InterventionQueryParams {
    std::string action;
    std::optional<std::string> task_tag;
    std::optional<uint64_t> max_depth;
    std::optional<uint64_t> limit;
};
struct CounterfactualParams {
    std::string decision;
    std::string alternative;
    std::optional<std::string> task_tag;
    std::optional<uint64_t> limit;
};
struct ReconstructLessonParams {
    std::string query;
    std::optional<uint64_t> max_edges;
    std::optional<uint64_t> calibrate;
};

// ---- the operations the wrappers call ----

// One member per operation, defaulting to qv::memory::ops. Tests and
// benchmarks replace members to run the server without a store.
struct Operations {
    template <class F>
    using Fn = std::function<std::remove_pointer_t<F>>;
    Fn<decltype(&memory::ops::record_decision)> record_decision = &memory::ops::record_decision;
    Fn<decltype(&memory::ops::remember)> remember = &memory::ops::remember;
    Fn<decltype(&memory::ops::search_causal)> search_causal = &memory::ops::search_causal;
    Fn<decltype(&memory::ops::record_fact)> record_fact = &memory::ops::record_fact;
    Fn<decltype(&memory::ops::search_facts)> search_facts = &memory::ops::search_facts;
    Fn<decltype(&memory::ops::search_memory)> search_memory = &memory::ops::search_memory;
    Fn<decltype(&memory::ops::trace_cause)> trace_cause = &memory::ops::trace_cause;
    Fn<decltype(&memory::ops::trace_cause_chain)> trace_cause_chain = &memory::ops::trace_cause_chain;
    Fn<decltype(&memory::ops::invalidate_decision)> invalidate_decision = &memory::ops::invalidate_decision;
    Fn<decltype(&memory::ops::resolve_updates)> resolve_updates = &memory::ops::resolve_updates;
    Fn<decltype(&memory::ops::search_patterns)> search_patterns = &memory::ops::search_patterns;
    Fn<decltype(&memory::ops::invalidate_pattern)> invalidate_pattern = &memory::ops::invalidate_pattern;
    Fn<decltype(&memory::ops::causal_directory)> causal_directory = &memory::ops::causal_directory;
    Fn<decltype(&memory::ops::intervention_query)> intervention_query = &memory::ops::intervention_query;
    Fn<decltype(&memory::ops::counterfactual_query)> counterfactual_query = &memory::ops::counterfactual_query;
    Fn<decltype(&memory::ops::prediction_report)> prediction_report = &memory::ops::prediction_report;
    Fn<decltype(&memory::ops::reconstruct_lesson)> reconstruct_lesson = &memory::ops::reconstruct_lesson;
};

// The process-wide default (every member the real operation).
std::shared_ptr<const Operations> default_operations();

// ---- the catalogue ----

// A tool's call wrapper: decodes `arguments` (an object; absent or null
// reads as {}) into the tool's record, runs the operation, records the
// request metric and the "tool call" event, and returns the text as the one
// text content with isError false. A decoding failure is error -32602
// "failed to deserialize parameters: {reason}" and leaves no trace.
using ToolCall = jsonrpc::Reply (*)(const MemoryServer& server, const jsonrpc::Json& arguments);

struct Tool {
    std::string_view name;
    std::string_view description;
    std::shared_ptr<const jsonrpc::OJson> input_schema;  // shared, read-only
    ToolCall call = nullptr;
};

class Catalogue {
public:
    explicit Catalogue(std::vector<Tool> tools);
    // The tool of that exact name (case-sensitive), or null.
    const Tool* find(std::string_view name) const;
    // Every tool, sorted by name in byte order.
    const std::vector<Tool>& tools() const { return tools_; }

private:
    std::vector<Tool> tools_;
};

// The seventeen tools. Schemas are generated once per thread and shared by
// every catalogue built on it; never fails.
std::shared_ptr<const Catalogue> tool_router();

// Renders a JSON value the way decoding errors name what was found:
// "null", "boolean `true`", "integer `5`", "floating point `2.5`",
// "string \"yes\"", "sequence", "map".
std::string describe_found(const jsonrpc::Json& v);

}  // namespace qv::server

#include "cli/server/tools.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "cli/server/memory_server.h"
#include "cli/server/record_json.h"
#include "corelib/observability/metrics.h"
#include "corelib/util/log.h"
#include "corelib/util/test_steps.h"
#include "corelib/util/work_label.h"

namespace qv::server {

using jsonrpc::Json;
using jsonrpc::OJson;
using jsonrpc::Reply;

namespace {

std::shared_ptr<const OJson> empty_input_schema() {
    // Created once and never destroyed: catalogues may outlive static destruction.
    static const auto* kSchema = new std::shared_ptr<const OJson>(
        std::make_shared<const OJson>(OJson{{"properties", OJson::object()}, {"type", "object"}}));
    return *kSchema;
}

// The schema of a record's field table; the empty-input schema for a
// record without fields.
template <class R>
std::shared_ptr<const OJson> input_schema() {
    if constexpr (R::fields().empty()) {
        return empty_input_schema();
    } else {
        // Sorted members carried over into insertion order.
        return std::make_shared<const OJson>(OJson(record_schema<R>()));
    }
}

// ---- the call wrapper's common steps ----

Reply finish_call(const MemoryServer& server, std::string_view tool, std::chrono::steady_clock::time_point start,
                  std::string text) {
    using namespace std::chrono;
    // Status looks only at the first three bytes: U+274C.
    std::string_view status = text.rfind("\xE2\x9D\x8C", 0) == 0 ? "error" : "ok";
    auto elapsed = steady_clock::now() - start;
    uint64_t latency_ms = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(duration_cast<milliseconds>(elapsed).count());
    auto elapsed2 = steady_clock::now() - start;
    double seconds = elapsed2.count() < 0 ? 0.0 : duration<double>(elapsed2).count();
    observability::record_request(server.transport(), tool, status, seconds);
    if (log::enabled(log::Level::Info, kServerLogTarget))
        log::info(kServerLogTarget, "tool call",
                  {{"tool", std::string(tool)},
                   {"status", std::string(status)},
                   {"latency_ms", latency_ms},
                   {"server", std::string(server.transport())}});
    OJson content = OJson::object();
    content["type"] = "text";
    content["text"] = std::move(text);
    OJson result = OJson::object();
    result["content"] = OJson::array({std::move(content)});
    result["isError"] = false;
    return Reply::ok(std::move(result));
}

// Operation I of memory::ops::kOperations as a tool.
template <size_t I>
Reply call_tool(const MemoryServer& server, const Json& args) {
    constexpr const auto& op = std::get<I>(memory::ops::kOperations);
    using R = typename std::remove_cvref_t<decltype(op)>::Params;
    R rec{};
    // A record without fields never reads what was sent.
    if constexpr (!R::fields().empty()) {
        Status decoded = decode_record(args, rec);
        if (!decoded.ok()) {
            return Reply::fail(jsonrpc::kInvalidParams,
                               "failed to deserialize parameters: " + decoded.error().to_string());
        }
    }
    auto start = std::chrono::steady_clock::now();
    const WorkLabel label(op.name);  // whom writers waiting behind this call wait for
    if constexpr (op.access == memory::ops::Access::kWrites) steps::reached(kStepWriteCall);
    std::string text = server.ops().of<R>()(server.memory(), rec);
    return finish_call(server, op.name, start, std::move(text));
}

// What each tool tells the calling agent, by operation name.
constexpr memory::ops::OperationText kDescriptions[] = {
    {"record_decision",
     "Record a decision and its observed outcome as a quorvel. Call this AFTER you've acted on a decision and observed "
     "the result, especially if the outcome was surprising or educational. This builds your experience base for future "
     "similar tasks."},
    {"remember",
     "Extract and store memories from conversation text. The system automatically identifies facts, lessons, and "
     "causal relationships (caused/enabled/prevented) using LLM analysis. Call this after any meaningful conversation "
     "exchange — just paste the conversation text, no need to manually identify decisions or outcomes."},
    {"search_causal",
     "Search past decisions and their outcomes for situations similar to your current task. Call this BEFORE "
     "attempting a non-trivial decision to learn from past experience. Filter by task_tag for domain-specific lessons, "
     "or use query text for broader search."},
    {"record_fact",
     "Record a flat fact for future retrieval: user preferences, tech stack, configuration, project facts. Use this "
     "for stable 'what is' information. Do NOT use it for causal relationships (decision → outcome lessons belong in "
     "record_decision). Re-recording the same fact is idempotent."},
    {"search_facts",
     "Search flat facts: user preferences, tech stack, configuration, project facts. Call this when you need 'what is' "
     "information. For causal lessons (decision → outcome), use search_causal instead. Without a query, lists the most "
     "recently updated facts."},
    {"search_memory",
     "Search ALL memory types at once: flat facts (preferences, tech stack, config) AND causal lessons (decision → "
     "outcome). Use this when you're not sure whether what you need is a fact or a lesson — results from every layer "
     "are fused by Reciprocal Rank Fusion (RRF) into one ranked list. For a deep dive into one layer, use search_facts "
     "or search_causal directly."},
    {"trace_cause",
     "When something went wrong, trace back which past decision could have caused it. Use for post-mortem analysis. "
     "Provide a description of the bad outcome."},
    {"trace_cause_chain",
     "Deep failure analysis: trace multi-hop causal chains backward from a bad outcome. Use when a single-hop trace "
     "doesn't reveal the root cause. E.g., 'service crashed' ← 'OOM' ← 'cache had no TTL' ← 'Redis configured without "
     "expiry'. Parameters: outcome_description, max_depth (default 3), min_confidence (default 0.5), limit (default "
     "5)."},
    {"invalidate_decision",
     "Mark a past causal lesson as wrong (soft-invalidate). The edge is hidden from all future search/trace results "
     "but kept in the database for audit. Use when you or the user discover that a recorded decision→outcome link was "
     "incorrect."},
    {"resolve_updates",
     "Knowledge-update pass: scan past decisions that were re-recorded with a DIFFERENT outcome, let an LLM judge "
     "decide whether the new evidence falsifies the old lesson, and supersede accordingly (the superseded lesson is "
     "annotated with its correction and stays auditable). Use after recording outcomes that contradict earlier "
     "lessons. Preview by default — pass apply=true to write."},
    {"search_patterns",
     "Search mined cross-task patterns (meta-causal edges): decisions that are similar_to each other, repeated across "
     "tasks, contradicts each other, or refines an earlier failed attempt. Use this to recall abstracted lessons that "
     "span multiple task domains."},
    {"invalidate_pattern",
     "Mark a mined cross-task pattern (a meta-causal edge shown by search_patterns) as wrong (soft-invalidate). Hidden "
     "from future search_patterns results and from spreading activation, kept in the database for audit. Use when a "
     "mined similar_to/repeated/contradicts/refines link is spurious."},
    {"causal_directory",
     "L0 directory of your recent decisions and their outcomes — a compact pointer list meant to be pinned in the "
     "agent's system prompt so it always knows what past experience it holds. Entries are one-line pointers; use "
     "trace_cause / search_causal / intervention_query with the decision texts for full details."},
    {"intervention_query",
     "Pearl Rung-2 intervention: BEFORE taking an action, query what outcomes similar past actions caused. Returns "
     "predicted effects with causal paths and confidence, labeled safe/warning/danger."},
    {"counterfactual_query",
     "Contrastive (empirical) counterfactual: compare the recorded outcomes of a decision vs an alternative in similar "
     "past situations, with same-context branch (fork) evidence when available. Call when choosing between two "
     "concrete options BEFORE acting. Every verdict is logged as a falsifiable prediction that resolves automatically "
     "when either option is later recorded (see prediction_report). Reports recorded evidence — this is NOT a Pearl "
     "Rung-3 SCM counterfactual."},
    {"prediction_report",
     "Prediction-ledger calibration dashboard: every counterfactual_query verdict is logged as a falsifiable "
     "prediction and auto-resolves when either option is later recorded. This reports accuracy overall, per method, "
     "and per task_tag, plus pending predictions. Call periodically to check whether the system's counterfactual "
     "advice is actually any good."},
    {"reconstruct_lesson",
     "Reconstructive retrieval (Varnholt 2007): fetch the Markov-blanket causal subgraph around a topic and, when an "
     "LLM is configured, reconstruct a coherent lesson narrative from it instead of returning raw records. Call when "
     "you want the distilled lesson of a past episode rather than individual edges. Optional calibrate=N (>= 2) "
     "generates N independent reconstructions and warns when they disagree — disagreement marks unreliable memories."},
};

static_assert(memory::ops::names_every_operation(kDescriptions), "one description per operation");

struct ToolDef {
    std::string_view name;
    std::string_view description;
    std::shared_ptr<const OJson> (*schema)();
    ToolCall call;
};

template <size_t I>
constexpr ToolDef tool_def() {
    constexpr const auto& op = std::get<I>(memory::ops::kOperations);
    using R = typename std::remove_cvref_t<decltype(op)>::Params;
    constexpr std::string_view description = memory::ops::text_for(kDescriptions, op.name);
    return ToolDef{op.name, description, &input_schema<R>, &call_tool<I>};
}

// The tools in registration order (the order of the operations).
template <size_t... I>
constexpr std::array<ToolDef, sizeof...(I)> tool_defs(std::index_sequence<I...>) {
    return {tool_def<I>()...};
}

constexpr auto kToolDefs = tool_defs(std::make_index_sequence<memory::ops::kOperationCount>());

}  // namespace

Operations::Operations()
    : fns_(std::apply([](const auto&... op) { return decltype(fns_)(op.run...); }, memory::ops::kOperations)) {}

std::shared_ptr<const Operations> default_operations() {
    static const auto* kOps = new std::shared_ptr<const Operations>(std::make_shared<const Operations>());
    return *kOps;
}

Catalogue::Catalogue(std::vector<Tool> tools) : tools_(std::move(tools)) {
    std::sort(tools_.begin(), tools_.end(), [](const Tool& a, const Tool& b) { return a.name < b.name; });
}

const Tool* Catalogue::find(std::string_view name) const {
    auto it = std::lower_bound(tools_.begin(), tools_.end(), name,
                               [](const Tool& t, std::string_view n) { return t.name < n; });
    return it != tools_.end() && it->name == name ? &*it : nullptr;
}

std::shared_ptr<const Catalogue> tool_router() {
    // Built once per thread; its schemas are shared by every request on it.
    thread_local const std::shared_ptr<const Catalogue> catalogue = [] {
        std::vector<Tool> tools;
        for (const auto& d : kToolDefs) tools.push_back(Tool{d.name, d.description, d.schema(), d.call});
        return std::make_shared<const Catalogue>(std::move(tools));
    }();
    return catalogue;
}

}  // namespace qv::server

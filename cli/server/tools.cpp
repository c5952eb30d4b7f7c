#include "cli/server/tools.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "cli/server/memory_server.h"
#include "corelib/observability/metrics.h"
#include "corelib/util/log.h"

namespace qv::server {

using jsonrpc::Json;
using jsonrpc::OJson;
using jsonrpc::Reply;

namespace {

constexpr std::string_view kLogTarget = "quorvel_cli::server";
constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// ---- record descriptions ----

// A field of record R: its name, description and member. The member's type
// gives the value kind and whether the field is required.
template <class R>
using Member = std::variant<std::string R::*,                           // text, required
                            std::optional<std::string> R::*,            // text
                            std::optional<uint64_t> R::*,               // count
                            int64_t R::*,                               // identifier, required
                            std::optional<double> R::*,                 // number
                            std::optional<bool> R::*,                   // flag
                            std::optional<std::vector<int64_t>> R::*>;  // identifier list

template <class R>
struct FieldSpec {
    std::string_view name;
    std::string_view description;
    Member<R> member;
};

template <class R>
struct RecordSpec {
    std::string_view name;
    std::string_view description;  // documentation only, never sent
    std::vector<FieldSpec<R>> fields;
};

template <class R>
const RecordSpec<R>& spec();

template <>
const RecordSpec<RecordDecisionParams>& spec<RecordDecisionParams>() {
    using R = RecordDecisionParams;
    static const RecordSpec<R> s{
        "RecordDecisionParams",
        "Parameters for recording a decision and its outcome",
        {
            {"decision", "What you decided to do", &R::decision},
            {"outcome", "What actually happened as a result", &R::outcome},
            {"relation", "Relationship: caused, enabled, prevented, or no_effect", &R::relation},
            {"task_tag", "Task category for future retrieval", &R::task_tag},
            {"confidence_source", "Confidence source. Use: temporal, rule, llm_inferred, or user_feedback",
             &R::confidence_source},
            {"context",
             "Short description of the situation the decision was made in (environment, constraints, key parameters). Same task_tag + context ⇒ comparable branch (fork)",
             &R::context},
            {"influenced_by",
             "Edge IDs from search results / record responses (the #N values) that influenced this decision — builds the influence chain for error-propagation tracing",
             &R::influenced_by},
        }};
    return s;
}

template <>
const RecordSpec<RememberParams>& spec<RememberParams>() {
    using R = RememberParams;
    static const RecordSpec<R> s{"RememberParams",
                                 "Parameters for remember — auto-extract memories from conversation text",
                                 {
                                     {"messages", "Conversation text to extract memories from", &R::messages},
                                     {"date", "Session date (YYYY-MM-DD), defaults to today", &R::date},
                                 }};
    return s;
}

template <>
const RecordSpec<SearchCausalParams>& spec<SearchCausalParams>() {
    using R = SearchCausalParams;
    static const RecordSpec<R> s{
        "SearchCausalParams",
        "",
        {
            {"task_tag", "Task category to search within", &R::task_tag},
            {"query", "Text to match against past decisions and outcomes", &R::query},
            {"limit", "Maximum results to return (default 5)", &R::limit},
            {"detail_level", "Detail level: l0 (summary), l1 (overview), l2 (full, default)", &R::detail_level},
            {"max_tokens", "Max output tokens (0 = unlimited, default 0)", &R::max_tokens},
            {"explain", "Explain recall provenance per result (default false)", &R::explain},
        }};
    return s;
}

template <>
const RecordSpec<RecordFactParams>& spec<RecordFactParams>() {
    using R = RecordFactParams;
    static const RecordSpec<R> s{
        "RecordFactParams",
        "Parameters for recording a flat fact",
        {
            {"key", "Fact category: 'preference', 'tech_stack', 'config', 'project', ...", &R::key},
            {"value", "The fact itself", &R::value},
            {"scope", "Scope: user (default), session, or agent", &R::scope},
            {"confidence", "Confidence 0.0-1.0 (default 0.8)", &R::confidence},
            {"replace_same_key", "If true, invalidate other valid facts with the same key and scope",
             &R::replace_same_key},
        }};
    return s;
}

template <>
const RecordSpec<SearchFactsParams>& spec<SearchFactsParams>() {
    using R = SearchFactsParams;
    static const RecordSpec<R> s{"SearchFactsParams",
                                 "",
                                 {
                                     {"query", "Text to match against fact keys and values", &R::query},
                                     {"scope", "Only return facts of this scope", &R::scope},
                                     {"limit", "Maximum results to return (default 5)", &R::limit},
                                 }};
    return s;
}

template <>
const RecordSpec<SearchMemoryParams>& spec<SearchMemoryParams>() {
    using R = SearchMemoryParams;
    static const RecordSpec<R> s{
        "SearchMemoryParams",
        "",
        {
            {"query", "Text matched against ALL memory layers at once", &R::query},
            {"task_tag", "Task category filter applied to causal episodes", &R::task_tag},
            {"scope", "Scope filter applied to facts", &R::scope},
            {"limit", "Maximum fused results to return (default 10)", &R::limit},
            {"detail_level", "Detail level: l0 (pointer), l1 (overview), l2 (full, default)", &R::detail_level},
            {"max_tokens", "Max output tokens (0 = unlimited, default 0)", &R::max_tokens},
            {"explain", "Explain recall provenance per result (default false)", &R::explain},
        }};
    return s;
}

template <>
const RecordSpec<TraceCauseParams>& spec<TraceCauseParams>() {
    using R = TraceCauseParams;
    static const RecordSpec<R> s{"TraceCauseParams",
                                 "",
                                 {
                                     {"outcome_description", "Description of what went wrong", &R::outcome_description},
                                 }};
    return s;
}

template <>
const RecordSpec<TraceCauseChainParams>& spec<TraceCauseChainParams>() {
    using R = TraceCauseChainParams;
    static const RecordSpec<R> s{
        "TraceCauseChainParams",
        "",
        {
            {"outcome_description", "Description of what went wrong", &R::outcome_description},
            {"max_depth", "Maximum hops to trace backward (default 3)", &R::max_depth},
            {"min_confidence", "Minimum confidence threshold for each hop (default 0.5)", &R::min_confidence},
            {"limit", "Maximum causal chains to return (default 5)", &R::limit},
        }};
    return s;
}

template <>
const RecordSpec<InvalidateDecisionParams>& spec<InvalidateDecisionParams>() {
    using R = InvalidateDecisionParams;
    static const RecordSpec<R> s{
        "InvalidateDecisionParams",
        "",
        {
            {"edge_id", "ID of the causal edge to invalidate", &R::edge_id},
            {"reason", "Reason for invalidation (optional, for confirmation only)", &R::reason},
        }};
    return s;
}

template <>
const RecordSpec<ResolveUpdatesParams>& spec<ResolveUpdatesParams>() {
    using R = ResolveUpdatesParams;
    static const RecordSpec<R> s{
        "ResolveUpdatesParams",
        "",
        {
            {"limit", "Max candidates to judge this call (default 20)", &R::limit},
            {"apply", "Preview by default; set true to actually write the supersession marks", &R::apply},
        }};
    return s;
}

template <>
const RecordSpec<SearchPatternsParams>& spec<SearchPatternsParams>() {
    using R = SearchPatternsParams;
    static const RecordSpec<R> s{"SearchPatternsParams",
                                 "",
                                 {
                                     {"query", "Text to match against patterns or endpoint decisions", &R::query},
                                     {"task_tag", "Task category filter (matches either endpoint)", &R::task_tag},
                                     {"limit", "Maximum results to return (default 10)", &R::limit},
                                 }};
    return s;
}

template <>
const RecordSpec<InvalidatePatternParams>& spec<InvalidatePatternParams>() {
    using R = InvalidatePatternParams;
    static const RecordSpec<R> s{
        "InvalidatePatternParams",
        "",
        {
            {"edge_id", "ID of the meta-causal (pattern) edge to invalidate", &R::edge_id},
            {"reason", "Reason for invalidation (optional, for confirmation only)", &R::reason},
        }};
    return s;
}

template <>
const RecordSpec<CausalDirectoryParams>& spec<CausalDirectoryParams>() {
    using R = CausalDirectoryParams;
    static const RecordSpec<R> s{"CausalDirectoryParams",
                                 "",
                                 {
                                     {"limit", "Maximum directory entries to return (default 20)", &R::limit},
                                 }};
    return s;
}

template <>
const RecordSpec<InterventionQueryParams>& spec<InterventionQueryParams>() {
    using R = InterventionQueryParams;
    static const RecordSpec<R> s{
        "InterventionQueryParams",
        "",
        {
            {"action", "Description of the action you are about to take", &R::action},
            {"task_tag", "Task category to restrict reported chains to (stratified summary still covers all chains)",
             &R::task_tag},
            {"max_depth", "Maximum hops to trace forward (default 3)", &R::max_depth},
            {"limit", "Maximum predicted-effect chains to return (default 5)", &R::limit},
        }};
    return s;
}

template <>
const RecordSpec<CounterfactualParams>& spec<CounterfactualParams>() {
    using R = CounterfactualParams;
    static const RecordSpec<R> s{"CounterfactualParams",
                                 "Parameters for a contrastive (empirical) counterfactual comparison",
                                 {
                                     {"decision", "The decision that was (or would be) taken", &R::decision},
                                     {"alternative", "The alternative option to compare against", &R::alternative},
                                     {"task_tag", "Task category to restrict both sides to", &R::task_tag},
                                     {"limit", "Maximum recorded episodes per side (default 5)", &R::limit},
                                 }};
    return s;
}

template <>
const RecordSpec<ReconstructLessonParams>& spec<ReconstructLessonParams>() {
    using R = ReconstructLessonParams;
    static const RecordSpec<R> s{
        "ReconstructLessonParams",
        "Parameters for reconstructive lesson retrieval",
        {
            {"query", "Topic or past decision text to reconstruct the lesson for", &R::query},
            {"max_edges", "Maximum edges in the causal subgraph (default 20)", &R::max_edges},
            {"calibrate",
             "Generate N independent reconstructions and report their agreement (default 0 = off; needs >= 2)",
             &R::calibrate},
        }};
    return s;
}

// ---- value texts of decoding errors ----

// Shortest round-trip digits laid out as the float reads in error texts:
// plain decimals with ".0" for whole values, exponent form beyond 1e16 or
// below 1e-5 ("2.5", "5.0", "1e20", "1.8446744073709552e19").
std::string float_text(double v) {
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    std::string out;
    if (sci[0] == '-') {
        out += '-';
        sci.erase(0, 1);
    }
    size_t e = sci.find('e');
    int exp10 = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    for (size_t i = 0; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    int length = static_cast<int>(digits.size());
    int kk = exp10 + 1;  // position of the decimal point from the first digit
    int k = kk - length;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// The string in double quotes with escapes.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

Error invalid_type(const Json& v, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe_found(v), expected));
}
Error invalid_value(const Json& v, std::string_view expected) {
    return Error(fmt::format("invalid value: {}, expected {}", describe_found(v), expected));
}

// ---- decoding ----

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectCount = "usize";
constexpr std::string_view kExpectIdentifier = "i64";
constexpr std::string_view kExpectNumber = "f64";
constexpr std::string_view kExpectFlag = "a boolean";
constexpr std::string_view kExpectSequence = "a sequence";

Result<int64_t> to_identifier(const Json& v) {
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid_value(v, kExpectIdentifier);
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return invalid_type(v, kExpectIdentifier);
}

// Converts one member's value into its field; the error is the reason.
template <class R>
Status assign(R& rec, const Member<R>& member, const Json& v) {
    switch (member.index()) {
        case 0: {
            if (!v.is_string()) return invalid_type(v, kExpectString);
            rec.*std::get<0>(member) = v.get<std::string>();
            return Status::Ok();
        }
        case 1: {
            if (v.is_null()) return Status::Ok();
            if (!v.is_string()) return invalid_type(v, kExpectString);
            rec.*std::get<1>(member) = v.get<std::string>();
            return Status::Ok();
        }
        case 2: {
            if (v.is_null()) return Status::Ok();
            if (v.is_number_unsigned()) {
                rec.*std::get<2>(member) = v.get<uint64_t>();
                return Status::Ok();
            }
            if (v.is_number_integer()) {
                int64_t i = v.get<int64_t>();
                if (i < 0) return invalid_value(v, kExpectCount);
                rec.*std::get<2>(member) = static_cast<uint64_t>(i);
                return Status::Ok();
            }
            return invalid_type(v, kExpectCount);
        }
        case 3: {
            auto id = to_identifier(v);
            if (!id.ok()) return id.error();
            rec.*std::get<3>(member) = *id;
            return Status::Ok();
        }
        case 4: {
            if (v.is_null()) return Status::Ok();
            if (!v.is_number()) return invalid_type(v, kExpectNumber);
            rec.*std::get<4>(member) = v.get<double>();
            return Status::Ok();
        }
        case 5: {
            if (v.is_null()) return Status::Ok();
            if (!v.is_boolean()) return invalid_type(v, kExpectFlag);
            rec.*std::get<5>(member) = v.get<bool>();
            return Status::Ok();
        }
        case 6: {
            if (v.is_null()) return Status::Ok();
            if (!v.is_array()) return invalid_type(v, kExpectSequence);
            std::vector<int64_t> ids;
            ids.reserve(v.size());
            for (const auto& el : v) {
                auto id = to_identifier(el);
                if (!id.ok()) return id.error();
                ids.push_back(*id);
            }
            rec.*std::get<6>(member) = std::move(ids);
            return Status::Ok();
        }
    }
    return Status::Ok();
}

template <class R>
bool is_required(const Member<R>& m) {
    return m.index() == 0 || m.index() == 3;
}

// Members are visited in byte order of their names (the object's own
// order); unknown names are skipped unread; the first failing member wins
// over a missing required field.
template <class R>
Result<R> decode(const Json& args) {
    const auto& fields = spec<R>().fields;
    R rec{};
    std::vector<bool> seen(fields.size(), false);
    for (auto it = args.begin(); it != args.end(); ++it) {
        const std::string& key = it.key();
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != key) continue;
            Status s = assign(rec, fields[i].member, it.value());
            if (!s.ok()) return s.error();
            seen[i] = true;
            break;
        }
    }
    for (size_t i = 0; i < fields.size(); ++i)
        if (is_required(fields[i].member) && !seen[i]) return Error(fmt::format("missing field `{}`", fields[i].name));
    return rec;
}

// ---- schemas ----

template <class R>
Json property_schema(const FieldSpec<R>& f) {
    Json p = Json::object();
    p["description"] = std::string(f.description);
    bool required = is_required(f.member);
    std::string base;
    switch (f.member.index()) {
        case 0:
        case 1: base = "string"; break;
        case 2:
            base = "integer";
            p["format"] = "uint";
            p["minimum"] = 0;
            break;
        case 3:
            base = "integer";
            p["format"] = "int64";
            break;
        case 4:
            base = "number";
            p["format"] = "double";
            break;
        case 5: base = "boolean"; break;
        case 6:
            base = "array";
            p["items"] = Json{{"format", "int64"}, {"type", "integer"}};
            break;
    }
    if (required) p["type"] = base;
    else p["type"] = Json::array({base, "null"});
    return p;
}

template <class R>
std::shared_ptr<const OJson> input_schema() {
    Json props = Json::object();
    Json required = Json::array();
    for (const auto& f : spec<R>().fields) {
        props[std::string(f.name)] = property_schema(f);
        if (is_required(f.member)) required.push_back(std::string(f.name));
    }
    Json root = Json::object();
    root["$schema"] = std::string(kSchemaDialect);
    root["properties"] = std::move(props);
    if (!required.empty()) root["required"] = std::move(required);
    root["type"] = "object";
    // Sorted members carried over into insertion order.
    return std::make_shared<const OJson>(OJson(root));
}

std::shared_ptr<const OJson> empty_input_schema() {
    // Created once and never destroyed: catalogues may outlive static destruction.
    static const auto* schema = new std::shared_ptr<const OJson>(
        std::make_shared<const OJson>(OJson{{"properties", OJson::object()}, {"type", "object"}}));
    return *schema;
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
    if (log::enabled(log::Level::Info, kLogTarget))
        log::info(kLogTarget, "tool call",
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

template <class R, class F>
Reply run_tool(const MemoryServer& server, std::string_view tool, const Json& args, F&& call) {
    auto rec = decode<R>(args);
    if (!rec.ok())
        return Reply::fail(jsonrpc::kInvalidParams, "failed to deserialize parameters: " + rec.error().to_string());
    auto start = std::chrono::steady_clock::now();
    std::string text = call(server.ops(), server.memory(), *rec);
    return finish_call(server, tool, start, std::move(text));
}

// ---- the seventeen tools, in registration order ----

struct ToolDef {
    std::string_view name;
    std::string_view description;
    std::shared_ptr<const OJson> (*schema)();
    ToolCall call;
};

#define QV_TOOL(NAME, RECORD, DESCRIPTION, ...)                                                                 \
    ToolDef {                                                                                                   \
        NAME, DESCRIPTION, &input_schema<RECORD>, [](const MemoryServer& s, const Json& args) -> Reply {        \
            return run_tool<RECORD>(                                                                            \
                s, NAME, args,                                                                                  \
                [](const Operations& ops, const memory::ops::MemoryPtr& m, RECORD& p) { return __VA_ARGS__; }); \
        }                                                                                                       \
    }

const std::vector<ToolDef>& tool_defs() {
    static const std::vector<ToolDef> defs = {
        QV_TOOL("record_decision", RecordDecisionParams,
                "Record a decision and its observed outcome as a quorvel. Call this AFTER you've acted on a decision and observed the result, especially if the outcome was surprising or educational. This builds your experience base for future similar tasks.",
                ops.record_decision(m, p.decision, p.outcome, p.relation, p.task_tag, p.confidence_source, p.context, p.influenced_by)),
        QV_TOOL("remember", RememberParams,
                "Extract and store memories from conversation text. The system automatically identifies facts, lessons, and causal relationships (caused/enabled/prevented) using LLM analysis. Call this after any meaningful conversation exchange — just paste the conversation text, no need to manually identify decisions or outcomes.",
                ops.remember(m, p.messages, p.date)),
        QV_TOOL("search_causal", SearchCausalParams,
                "Search past decisions and their outcomes for situations similar to your current task. Call this BEFORE attempting a non-trivial decision to learn from past experience. Filter by task_tag for domain-specific lessons, or use query text for broader search.",
                ops.search_causal(m, p.task_tag, p.query, p.limit, p.detail_level, p.max_tokens, p.explain)),
        QV_TOOL("record_fact", RecordFactParams,
                "Record a flat fact for future retrieval: user preferences, tech stack, configuration, project facts. Use this for stable 'what is' information. Do NOT use it for causal relationships (decision → outcome lessons belong in record_decision). Re-recording the same fact is idempotent.",
                ops.record_fact(m, p.key, p.value, p.scope, p.confidence, p.replace_same_key)),
        QV_TOOL("search_facts", SearchFactsParams,
                "Search flat facts: user preferences, tech stack, configuration, project facts. Call this when you need 'what is' information. For causal lessons (decision → outcome), use search_causal instead. Without a query, lists the most recently updated facts.",
                ops.search_facts(m, p.query, p.scope, p.limit)),
        QV_TOOL("search_memory", SearchMemoryParams,
                "Search ALL memory types at once: flat facts (preferences, tech stack, config) AND causal lessons (decision → outcome). Use this when you're not sure whether what you need is a fact or a lesson — results from every layer are fused by Reciprocal Rank Fusion (RRF) into one ranked list. For a deep dive into one layer, use search_facts or search_causal directly.",
                ops.search_memory(m, p.query, p.task_tag, p.scope, p.limit, p.detail_level, p.max_tokens, p.explain)),
        QV_TOOL("trace_cause", TraceCauseParams,
                "When something went wrong, trace back which past decision could have caused it. Use for post-mortem analysis. Provide a description of the bad outcome.",
                ops.trace_cause(m, p.outcome_description)),
        QV_TOOL("trace_cause_chain", TraceCauseChainParams,
                "Deep failure analysis: trace multi-hop causal chains backward from a bad outcome. Use when a single-hop trace doesn't reveal the root cause. E.g., 'service crashed' ← 'OOM' ← 'cache had no TTL' ← 'Redis configured without expiry'. Parameters: outcome_description, max_depth (default 3), min_confidence (default 0.5), limit (default 5).",
                ops.trace_cause_chain(m, p.outcome_description, p.max_depth, p.min_confidence, p.limit)),
        QV_TOOL("invalidate_decision", InvalidateDecisionParams,
                "Mark a past causal lesson as wrong (soft-invalidate). The edge is hidden from all future search/trace results but kept in the database for audit. Use when you or the user discover that a recorded decision→outcome link was incorrect.",
                ops.invalidate_decision(m, p.edge_id, p.reason)),
        QV_TOOL("resolve_updates", ResolveUpdatesParams,
                "Knowledge-update pass: scan past decisions that were re-recorded with a DIFFERENT outcome, let an LLM judge decide whether the new evidence falsifies the old lesson, and supersede accordingly (the superseded lesson is annotated with its correction and stays auditable). Use after recording outcomes that contradict earlier lessons. Preview by default — pass apply=true to write.",
                ops.resolve_updates(m, p.limit, p.apply.value_or(false))),
        QV_TOOL("search_patterns", SearchPatternsParams,
                "Search mined cross-task patterns (meta-causal edges): decisions that are similar_to each other, repeated across tasks, contradicts each other, or refines an earlier failed attempt. Use this to recall abstracted lessons that span multiple task domains.",
                ops.search_patterns(m, p.query, p.task_tag, p.limit)),
        QV_TOOL("invalidate_pattern", InvalidatePatternParams,
                "Mark a mined cross-task pattern (a meta-causal edge shown by search_patterns) as wrong (soft-invalidate). Hidden from future search_patterns results and from spreading activation, kept in the database for audit. Use when a mined similar_to/repeated/contradicts/refines link is spurious.",
                ops.invalidate_pattern(m, p.edge_id, p.reason)),
        QV_TOOL("causal_directory", CausalDirectoryParams,
                "L0 directory of your recent decisions and their outcomes — a compact pointer list meant to be pinned in the agent's system prompt so it always knows what past experience it holds. Entries are one-line pointers; use trace_cause / search_causal / intervention_query with the decision texts for full details.",
                ops.causal_directory(m, p.limit)),
        QV_TOOL("intervention_query", InterventionQueryParams,
                "Pearl Rung-2 intervention: BEFORE taking an action, query what outcomes similar past actions caused. Returns predicted effects with causal paths and confidence, labeled safe/warning/danger.",
                ops.intervention_query(m, p.action, p.task_tag, p.max_depth, p.limit)),
        QV_TOOL("counterfactual_query", CounterfactualParams,
                "Contrastive (empirical) counterfactual: compare the recorded outcomes of a decision vs an alternative in similar past situations, with same-context branch (fork) evidence when available. Call when choosing between two concrete options BEFORE acting. Every verdict is logged as a falsifiable prediction that resolves automatically when either option is later recorded (see prediction_report). Reports recorded evidence — this is NOT a Pearl Rung-3 SCM counterfactual.",
                ops.counterfactual_query(m, p.decision, p.alternative, p.task_tag, p.limit.value_or(5))),
        ToolDef{"prediction_report", "Prediction-ledger calibration dashboard: every counterfactual_query verdict is logged as a falsifiable prediction and auto-resolves when either option is later recorded. This reports accuracy overall, per method, and per task_tag, plus pending predictions. Call periodically to check whether the system's counterfactual advice is actually any good.", &empty_input_schema,
                [](const MemoryServer& s, const Json&) -> Reply {
                    // Takes no arguments: whatever was sent is never read.
                    auto start = std::chrono::steady_clock::now();
                    return finish_call(s, "prediction_report", start, s.ops().prediction_report(s.memory()));
                }},
        QV_TOOL("reconstruct_lesson", ReconstructLessonParams,
                "Reconstructive retrieval (Varnholt 2007): fetch the Markov-blanket causal subgraph around a topic and, when an LLM is configured, reconstruct a coherent lesson narrative from it instead of returning raw records. Call when you want the distilled lesson of a past episode rather than individual edges. Optional calibrate=N (>= 2) generates N independent reconstructions and warns when they disagree — disagreement marks unreliable memories.",
                ops.reconstruct_lesson(m, p.query, p.max_edges, p.calibrate)),
    };
    return defs;
}

#undef QV_TOOL

}  // namespace

std::string describe_found(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "unknown";
    }
}

std::shared_ptr<const Operations> default_operations() {
    static const auto* ops = new std::shared_ptr<const Operations>(std::make_shared<const Operations>());
    return *ops;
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
        for (const auto& d : tool_defs()) tools.push_back(Tool{d.name, d.description, d.schema(), d.call});
        return std::make_shared<const Catalogue>(std::move(tools));
    }();
    return catalogue;
}

}  // namespace qv::server

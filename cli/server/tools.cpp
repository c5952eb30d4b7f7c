#include "cli/server/tools.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cli/server/memory_server.h"
#include "corelib/observability/metrics.h"
#include "corelib/util/log.h"

namespace qv::server {

using jsonrpc::Json;
using jsonrpc::OJson;
using jsonrpc::Reply;
using memory::ops::ArgKind;
using memory::ops::Field;
using memory::ops::Presence;

namespace {

constexpr std::string_view kLogTarget = "quorvel_cli::server";
constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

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

// One JSON value as the native value of a field's kind; the error is the reason.
Status read_value(const Json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, kExpectString);
    out = v.get<std::string>();
    return Status::Ok();
}

Status read_value(const Json& v, uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
        return Status::Ok();
    }
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i < 0) return invalid_value(v, kExpectCount);
        out = static_cast<uint64_t>(i);
        return Status::Ok();
    }
    return invalid_type(v, kExpectCount);
}

Status read_value(const Json& v, int64_t& out) {
    auto id = to_identifier(v);
    if (!id.ok()) return id.error();
    out = *id;
    return Status::Ok();
}

Status read_value(const Json& v, double& out) {
    if (!v.is_number()) return invalid_type(v, kExpectNumber);
    out = v.get<double>();
    return Status::Ok();
}

Status read_value(const Json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, kExpectFlag);
    out = v.get<bool>();
    return Status::Ok();
}

Status read_value(const Json& v, std::vector<int64_t>& out) {
    if (!v.is_array()) return invalid_type(v, kExpectSequence);
    std::vector<int64_t> ids;
    ids.reserve(v.size());
    for (const auto& el : v) {
        auto id = to_identifier(el);
        if (!id.ok()) return id.error();
        ids.push_back(*id);
    }
    out = std::move(ids);
    return Status::Ok();
}

// Null reads as left out for every field that is not required.
template <class T>
Status read_member(const Json& v, Presence presence, T& member) {
    if (v.is_null() && presence != Presence::kRequired) return Status::Ok();
    return read_value(v, member);
}

template <class T>
Status read_member(const Json& v, Presence /*always kOptional*/, std::optional<T>& member) {
    if (v.is_null()) return Status::Ok();
    return read_value(v, member.emplace());
}

// Members are visited in byte order of their names (the object's own
// order); unknown names are skipped unread; the first failing member wins
// over a missing required field.
template <class R>
Status decode(const Json& args, R& rec) {
    static constexpr auto kFields = R::fields();
    std::array<bool, kFields.size()> seen{};
    for (auto it = args.begin(); it != args.end(); ++it) {
        const std::string& key = it.key();
        for (size_t i = 0; i < kFields.size(); ++i) {
            const Field<R>& f = kFields[i];
            if (key != f.name) continue;
            Status s =
                std::visit([&](auto member) { return read_member(it.value(), f.presence, rec.*member); }, f.member);
            if (!s.ok()) return s;
            seen[i] = true;
            break;
        }
    }
    for (size_t i = 0; i < kFields.size(); ++i)
        if (kFields[i].presence == Presence::kRequired && !seen[i])
            return Error(fmt::format("missing field `{}`", kFields[i].name));
    return Status::Ok();
}

// ---- schemas ----

Json property_schema(ArgKind kind, Presence presence, std::string_view description) {
    Json p = Json::object();
    p["description"] = std::string(description);
    std::string base;
    switch (kind) {
        case ArgKind::kText: base = "string"; break;
        case ArgKind::kCount:
            base = "integer";
            p["format"] = "uint";
            p["minimum"] = 0;
            break;
        case ArgKind::kIdentifier:
            base = "integer";
            p["format"] = "int64";
            break;
        case ArgKind::kNumber:
            base = "number";
            p["format"] = "double";
            break;
        case ArgKind::kFlag: base = "boolean"; break;
        case ArgKind::kIdentifierList:
            base = "array";
            p["items"] = Json{{"format", "int64"}, {"type", "integer"}};
            break;
    }
    if (presence == Presence::kRequired) p["type"] = base;
    else p["type"] = Json::array({base, "null"});
    return p;
}

std::shared_ptr<const OJson> empty_input_schema() {
    // Created once and never destroyed: catalogues may outlive static destruction.
    static const auto* schema = new std::shared_ptr<const OJson>(
        std::make_shared<const OJson>(OJson{{"properties", OJson::object()}, {"type", "object"}}));
    return *schema;
}

// The schema of a record's field table; the empty-input schema for a
// record without fields.
template <class R>
std::shared_ptr<const OJson> input_schema() {
    if constexpr (R::fields().empty()) {
        return empty_input_schema();
    } else {
        Json props = Json::object();
        Json required = Json::array();
        for (const auto& f : R::fields()) {
            props[f.name] = property_schema(f.kind(), f.presence, f.description);
            if (f.presence == Presence::kRequired) required.push_back(f.name);
        }
        Json root = Json::object();
        root["$schema"] = std::string(kSchemaDialect);
        root["properties"] = std::move(props);
        if (!required.empty()) root["required"] = std::move(required);
        root["type"] = "object";
        // Sorted members carried over into insertion order.
        return std::make_shared<const OJson>(OJson(root));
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

// Operation I of memory::ops::kOperations as a tool.
template <size_t I>
Reply call_tool(const MemoryServer& server, const Json& args) {
    constexpr const auto& op = std::get<I>(memory::ops::kOperations);
    using R = typename std::remove_cvref_t<decltype(op)>::Params;
    R rec{};
    // A record without fields never reads what was sent.
    if constexpr (!R::fields().empty()) {
        Status decoded = decode(args, rec);
        if (!decoded.ok()) {
            return Reply::fail(jsonrpc::kInvalidParams,
                               "failed to deserialize parameters: " + decoded.error().to_string());
        }
    }
    auto start = std::chrono::steady_clock::now();
    std::string text = server.ops().of<R>()(server.memory(), rec);
    return finish_call(server, op.name, start, std::move(text));
}

// What each tool tells the calling agent, by operation name.
constexpr std::pair<std::string_view, std::string_view> kDescriptions[] = {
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

consteval std::string_view description_of(std::string_view name) {
    for (const auto& [n, d] : kDescriptions)
        if (n == name) return d;
    throw "an operation without a tool description";
}
static_assert(std::size(kDescriptions) == memory::ops::kOperationCount, "a tool description names no operation");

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
    constexpr std::string_view description = description_of(op.name);
    return ToolDef{op.name, description, &input_schema<R>, &call_tool<I>};
}

// The tools in registration order (the order of the operations).
template <size_t... I>
constexpr std::array<ToolDef, sizeof...(I)> tool_defs(std::index_sequence<I...>) {
    return {tool_def<I>()...};
}

constexpr auto kToolDefs = tool_defs(std::make_index_sequence<memory::ops::kOperationCount>());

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

Operations::Operations()
    : fns_(std::apply([](const auto&... op) { return decltype(fns_)(op.run...); }, memory::ops::kOperations)) {}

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
        for (const auto& d : kToolDefs) tools.push_back(Tool{d.name, d.description, d.schema(), d.call});
        return std::make_shared<const Catalogue>(std::move(tools));
    }();
    return catalogue;
}

}  // namespace qv::server

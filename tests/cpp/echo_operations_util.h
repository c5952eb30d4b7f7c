// Operations for the MCP server tests that echo their name and arguments
// instead of touching a store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/server/memory_server.h"
#include "corelib/util/numbers.h"

namespace qv::mcp_test {

inline std::string arg(const std::string& s) { return "'" + s + "'"; }
inline std::string arg(const std::optional<std::string>& s) { return s ? arg(*s) : "-"; }
inline std::string arg(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "-"; }
inline std::string arg(uint64_t v) { return std::to_string(v); }
inline std::string arg(int64_t v) { return std::to_string(v); }
inline std::string arg(bool v) { return v ? "true" : "false"; }
inline std::string arg(const std::optional<bool>& v) { return v ? arg(*v) : "-"; }
inline std::string arg(const std::optional<double>& v) { return v ? num::shortest(*v) : "-"; }
inline std::string arg(const std::optional<std::vector<int64_t>>& v) {
    if (!v) return "-";
    std::string s = "[";
    for (size_t i = 0; i < v->size(); ++i) s += (i ? "," : "") + std::to_string((*v)[i]);
    return s + "]";
}

template <class... A>
std::string echo(const char* op, const A&... a) {
    std::string s = std::string(op) + "(";
    bool first = true;
    ((s += (first ? "" : ",") + arg(a), first = false), ...);
    return s + ")";
}

// Every operation answers with its name and the arguments it received.
inline std::shared_ptr<server::Operations> echo_operations() {
    auto ops = std::make_shared<server::Operations>();
    using P = const memory::ops::MemoryPtr&;
    using S = const std::string&;
    using OS = const std::optional<std::string>&;
    using OU = const std::optional<uint64_t>&;
    using OB = const std::optional<bool>&;
    using OD = const std::optional<double>&;
    ops->record_decision = [](P, S d, S o, S r, S t, OS cs, OS c, const std::optional<std::vector<int64_t>>& ib) {
        return echo("record_decision", d, o, r, t, cs, c, ib);
    };
    ops->remember = [](P, S m, OS d) { return echo("remember", m, d); };
    ops->search_causal = [](P, OS t, OS q, OU l, OS dl, OU mt, OB e) {
        return echo("search_causal", t, q, l, dl, mt, e);
    };
    ops->record_fact = [](P, S k, S v, OS s, OD c, OB r) { return echo("record_fact", k, v, s, c, r); };
    ops->search_facts = [](P, OS q, OS s, OU l) { return echo("search_facts", q, s, l); };
    ops->search_memory = [](P, S q, OS t, OS s, OU l, OS dl, OU mt, OB e) {
        return echo("search_memory", q, t, s, l, dl, mt, e);
    };
    ops->trace_cause = [](P, S o) { return echo("trace_cause", o); };
    ops->trace_cause_chain = [](P, S o, OU d, OD c, OU l) { return echo("trace_cause_chain", o, d, c, l); };
    ops->invalidate_decision = [](P, int64_t id, OS r) { return echo("invalidate_decision", id, r); };
    ops->resolve_updates = [](P, OU l, bool a) { return echo("resolve_updates", l, a); };
    ops->search_patterns = [](P, OS q, OS t, OU l) { return echo("search_patterns", q, t, l); };
    ops->invalidate_pattern = [](P, int64_t id, OS r) { return echo("invalidate_pattern", id, r); };
    ops->causal_directory = [](P, OU l) { return echo("causal_directory", l); };
    ops->intervention_query = [](P, S a, OS t, OU d, OU l) { return echo("intervention_query", a, t, d, l); };
    ops->counterfactual_query = [](P, S d, S a, OS t, uint64_t l) { return echo("counterfactual_query", d, a, t, l); };
    ops->prediction_report = [](P) { return std::string("prediction_report()"); };
    ops->reconstruct_lesson = [](P, S q, OU m, OU c) { return echo("reconstruct_lesson", q, m, c); };
    return ops;
}

}  // namespace qv::mcp_test

// Placeholders for operations not built yet. Each block goes away when its
// operation gets a real body in its own file.
#include "corelib/memory/ops.h"

namespace qv::memory::ops {

namespace {
std::string not_available(const char* op) { return std::string("❌ ") + op + " is not available yet"; }
}  // namespace

std::string record_decision(const MemoryPtr&, const std::string&, const std::string&, const std::string&,
                            const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
                            const std::optional<std::vector<int64_t>>&) {
    return not_available("record_decision");
}

std::string remember(const MemoryPtr&, const std::string&, const std::optional<std::string>&) {
    return not_available("remember");
}

std::string search_causal(const MemoryPtr&, const std::optional<std::string>&, const std::optional<std::string>&,
                          const std::optional<uint64_t>&, const std::optional<std::string>&,
                          const std::optional<uint64_t>&, const std::optional<bool>&) {
    return not_available("search_causal");
}

std::string record_fact(const MemoryPtr&, const std::string&, const std::string&, const std::optional<std::string>&,
                        const std::optional<double>&, const std::optional<bool>&) {
    return not_available("record_fact");
}

std::string search_facts(const MemoryPtr&, const std::optional<std::string>&, const std::optional<std::string>&,
                         const std::optional<uint64_t>&) {
    return not_available("search_facts");
}

std::string search_memory(const MemoryPtr&, const std::string&, const std::optional<std::string>&,
                          const std::optional<std::string>&, const std::optional<uint64_t>&,
                          const std::optional<std::string>&, const std::optional<uint64_t>&,
                          const std::optional<bool>&) {
    return not_available("search_memory");
}

std::string trace_cause(const MemoryPtr&, const std::string&) { return not_available("trace_cause"); }

std::string trace_cause_chain(const MemoryPtr&, const std::string&, const std::optional<uint64_t>&,
                              const std::optional<double>&, const std::optional<uint64_t>&) {
    return not_available("trace_cause_chain");
}

std::string invalidate_decision(const MemoryPtr&, int64_t, const std::optional<std::string>&) {
    return not_available("invalidate_decision");
}

std::string resolve_updates(const MemoryPtr&, const std::optional<uint64_t>&, bool) {
    return not_available("resolve_updates");
}

std::string search_patterns(const MemoryPtr&, const std::optional<std::string>&, const std::optional<std::string>&,
                            const std::optional<uint64_t>&) {
    return not_available("search_patterns");
}

std::string invalidate_pattern(const MemoryPtr&, int64_t, const std::optional<std::string>&) {
    return not_available("invalidate_pattern");
}

std::string causal_directory(const MemoryPtr&, const std::optional<uint64_t>&) {
    return not_available("causal_directory");
}

std::string intervention_query(const MemoryPtr&, const std::string&, const std::optional<std::string>&,
                               const std::optional<uint64_t>&, const std::optional<uint64_t>&) {
    return not_available("intervention_query");
}

std::string counterfactual_query(const MemoryPtr&, const std::string&, const std::string&,
                                 const std::optional<std::string>&, uint64_t) {
    return not_available("counterfactual_query");
}

std::string prediction_report(const MemoryPtr&) { return not_available("prediction_report"); }

std::string reconstruct_lesson(const MemoryPtr&, const std::string&, const std::optional<uint64_t>&,
                               const std::optional<uint64_t>&) {
    return not_available("reconstruct_lesson");
}

}  // namespace qv::memory::ops

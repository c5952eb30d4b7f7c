// Placeholders for operations not built yet. Each block goes away when its
// operation gets a real body in its own file.
#include "corelib/memory/ops.h"

namespace qv::memory::ops {

namespace {
std::string not_available(const char* op) { return std::string("❌ ") + op + " is not available yet"; }
}  // namespace

std::string invalidate_decision(const MemoryPtr&, int64_t, const std::optional<std::string>&) {
    return not_available("invalidate_decision");
}

std::string invalidate_pattern(const MemoryPtr&, int64_t, const std::optional<std::string>&) {
    return not_available("invalidate_pattern");
}

std::string intervention_query(const MemoryPtr&, const std::string&, const std::optional<std::string>&,
                               const std::optional<uint64_t>&, const std::optional<uint64_t>&) {
    return not_available("intervention_query");
}

std::string counterfactual_query(const MemoryPtr&, const std::string&, const std::string&,
                                 const std::optional<std::string>&, uint64_t) {
    return not_available("counterfactual_query");
}

std::string reconstruct_lesson(const MemoryPtr&, const std::string&, const std::optional<uint64_t>&,
                               const std::optional<uint64_t>&) {
    return not_available("reconstruct_lesson");
}

}  // namespace qv::memory::ops

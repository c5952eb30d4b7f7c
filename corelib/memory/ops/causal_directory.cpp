// causal_directory: a compact pointer list of the most recent decisions,
// meant to be pinned in an agent's system prompt.
#include <fmt/format.h>

#include <limits>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/edges.h"

namespace qv::memory::ops {

namespace {

constexpr uint64_t kDefaultLimit = 20;

constexpr const char* kEmpty = "📭 No decisions recorded yet — the quorvel directory is empty.";
constexpr const char* kHeading = "# Your recent decisions (quorvel)\n\n";
constexpr const char* kLine = "- [{}] {} →({})→ {}\n";
constexpr const char* kClosing =
    "{}\nUse trace_cause/search_causal/intervention_query with these decision texts for details.\n";
constexpr const char* kNoTag = "?";

}  // namespace

std::string causal_directory(const MemoryPtr& m, const CausalDirectoryParams& args) {
    const uint64_t lim = args.limit.value_or(kDefaultLimit);
    const int64_t bound = lim > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                              ? std::numeric_limits<int64_t>::max()
                              : static_cast<int64_t>(lim);
    // A store error reads as an empty directory: the text is meant for a prompt.
    auto rows = store::recent_decisions(m->store(), bound);
    if (!rows.ok() || rows->empty()) return kEmpty;
    std::string list = kHeading;
    for (const auto& r : *rows)
        list += fmt::format(kLine, r.task_tag.value_or(kNoTag), r.decision, r.relation, r.outcome);
    return fmt::format(kClosing, list);
}

}  // namespace qv::memory::ops

// search_patterns: the cross-task patterns (meta edges) mined between
// decisions, with the stratification warnings the miner attached.
#include <fmt/format.h>

#include <limits>
#include <vector>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/meta_edges.h"
#include "corelib/util/json.h"
#include "corelib/util/numbers.h"

namespace qv::memory::ops {

namespace {

// Fetches mined patterns linking two decisions and prints each as an entry with its relation,
// description and confidence. Filtering and limiting are left to the store query, and the loop
// only formats what comes back. Warning lines follow an entry when its flags are set, and the
// confounded warning also names the strata, decoded from stored JSON.
constexpr uint64_t kDefaultLimit = 10;

constexpr const char* kFailed = "❌ Pattern search failed: {}";
constexpr const char* kEmpty = "📭 No cross-task patterns found matching your query.";
constexpr const char* kHeader = "Found {} cross-task pattern(s):\n\n";
constexpr const char* kEntry = "{}. \"{}\" --[{}]--> \"{}\" (#{})\n   {}\n   confidence: {}%\n";
constexpr const char* kConfounded = "   ⚠️ confounded: 仅见于 task_tag={}，可能是该领域特有\n";
constexpr const char* kSimpson =
    "   ⚠️ Simpson warning: 该模式在不同 task_tag 分层中 outcome 方向相反\n";
constexpr const char* kUnknownStrata = "?";

std::string kind_label(const std::string& relation) {
    if (relation == "similar_to") return "🔗 similar_to";
    if (relation == "repeated") return "🔁 repeated";
    if (relation == "contradicts") return "⚡ contradicts";
    if (relation == "refines") return "🔧 refines";
    // A relation without a label of its own is shown under its stored name, so a new kind still
    // prints.
    return relation;
}

// The strata tags joined by ", ", or "?" when the text is not a JSON array
// of strings.
std::string strata_list(const std::optional<std::string>& strata) {
    if (!strata) return kUnknownStrata;
    auto parsed = json::parse(*strata);
    if (!parsed.ok() || !parsed->is_array()) return kUnknownStrata;
    std::string out;
    for (const auto& tag : *parsed) {
        // One element that is not a string rejects the whole list, so a partial list is never
        // shown as complete. An empty array is accepted and gives empty text, not "?".
        if (!tag.is_string()) return kUnknownStrata;
        if (!out.empty()) out += ", ";
        out += tag.get<std::string>();
    }
    return out;
}

}  // namespace

std::string search_patterns(const MemoryPtr& m, const SearchPatternsParams& args) {
    const uint64_t lim = args.limit.value_or(kDefaultLimit);
    // The store takes a signed bound. Clamping first keeps a huge limit from turning negative in
    // the cast.
    const int64_t bound = lim > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                              ? std::numeric_limits<int64_t>::max()
                              : static_cast<int64_t>(lim);
    // Both views borrow from `args` and stay empty when the caller gave no filter.
    std::optional<std::string_view> q, tag;
    if (args.query) q = *args.query;
    if (args.task_tag) tag = *args.task_tag;
    auto edges = store::meta_edges(m->store(), q, tag, bound);
    if (!edges.ok()) return fmt::format(kFailed, edges.error().message);
    if (edges->empty()) return kEmpty;

    std::string out = fmt::format(kHeader, edges->size());
    size_t n = 0;
    for (const auto& e : *edges) {
        out += fmt::format(kEntry, ++n, e.from_text, kind_label(e.relation), e.to_text, e.id, e.pattern.value_or(""),
                           num::percent(e.confidence));
        // An unset flag counts as false, so a pattern that was never checked prints no warning.
        // The two flags are independent, and one entry can carry both lines.
        if (e.confounded.value_or(false)) out += fmt::format(kConfounded, strata_list(e.strata));
        if (e.simpson.value_or(false)) out += kSimpson;
        out += "\n";
    }
    return out;
}

}  // namespace qv::memory::ops

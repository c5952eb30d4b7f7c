// search_memory: the unified search over facts and causal lessons, narrowed
// to one layer when the wording asks for it, rendered at a detail level under
// an optional token budget.
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "corelib/memory/detail_level.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/unified_recall.h"
#include "corelib/store/facts.h"
#include "corelib/util/text.h"

namespace qv::memory::ops {

namespace {

// Runs one recall that returns facts and causal lessons together, then guesses from the wording of
// the query which of the two the caller wants. The guess may drop the other layer, but only when
// the wanted one has hits. What remains is printed facts first, then lessons, with both sections
// drawing on the same token budget. Arguments are checked before the recall, and the counts in the
// header are taken after the narrowing but before the budget is applied.
constexpr uint64_t kDefaultLimit = 10;
constexpr std::string_view kDefaultDetail = "l2";

constexpr std::string_view kMsgInvalidScope = "❌ Invalid scope '{}' — use one of: user, session, agent";
constexpr std::string_view kMsgInvalidDetail = "❌ Invalid detail_level '{}' — use one of: l0, l1, l2";
constexpr std::string_view kMsgNoHits = "[unified/{}] 📭 No memories found matching your query in any layer.";
constexpr std::string_view kMsgFound = "[unified/{}] Found {} memories across {} layer(s):\n\n";
constexpr std::string_view kMsgFactsHeader = "📊 Facts ({}):\n";
constexpr std::string_view kMsgCausalHeader = "🔗 Causal lessons ({}):\n";
constexpr std::string_view kMsgExplain = "    ↳ {}\n";
constexpr std::string_view kMsgTruncated = "… {} more result(s) truncated (token budget)\n";

constexpr std::string_view kFactL0 = "  #{} [{}] {} = \"{}\"\n";
constexpr std::string_view kFactL1L2 = "  #{} [{}] {} = \"{}\" (confidence: {}%)\n";
constexpr std::string_view kCausalL0 = "  #{} (#{}) [{}] {} →({})→ {}\n";
constexpr std::string_view kCausalL1 = "  #{} (#{}) [{}] \"{}\" →({})→ \"{}\"\n";
constexpr std::string_view kCausalL2 = "  #{} (#{}) [{}] \"{}\" →({})→ \"{}\" (confidence: {}%)\n";
constexpr std::string_view kUntagged = "untagged";

// Rendering level of search results and what a rendered hit costs of the
// max_tokens budget.
enum class Intent { Causal, Fact, Directory, Chain, Unmatched };

// Entries in these tables are matched against the lower-cased query, so Latin words must be
// written in lower case or they can never match.
constexpr std::array<std::string_view, 19> kCausalWords = {
    "为什么", "为何",  "因为",       "导致",   "造成", "引发",     "根因",     "根因是",  "why",     "because",
    "caused", "cause", "root cause", "lesson", "教训", "失败原因", "什么原因", "how did", "怎么回事"};
constexpr std::array<std::string_view, 21> kFactWords = {
    "是什么",   "什么是", "what is", "what's", "what are",   "preference", "偏好",
    "喜欢什么", "配置",   "config",  "技术栈", "tech stack", "用的什么",   "使用什么",
    "哪个版本", "who is", "谁",      "哪台",   "多少",       "how many",   "how much"};
constexpr std::array<std::string_view, 6> kDirectoryWords = {"目录",       "recent decisions", "recent lessons",
                                                             "最近的决定", "decision list",    "list of"};
constexpr std::array<std::string_view, 8> kChainWords = {"链路",      "链条",  "链式",  "连锁反应",
                                                         "multi-hop", "chain", "trace", "连锁"};
constexpr std::array<std::string_view, 16> kTemporalWords = {
    "yesterday", "today", "last week", "last month", "last year", "前天", "昨天",     "上周",
    "上个月",    "去年",  "今年",      "之前",       "以前",      "when", "什么时候", "何时"};

// Matches substrings, not whole words: "chain" is also found in "blockchain". Short entries in the
// tables therefore reach further than they seem to.
template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
    for (auto w : words) {
        if (text.find(w) != std::string_view::npos) return true;
    }
    return false;
}

// `q` is the query lower-cased.
Intent query_intent(std::string_view q) {
    // The order of these tests decides queries that match several tables. "why did the config
    // change" contains both "why" and "config" and is Causal because that table is tried first.
    // The time words come last, so they count only when no other table matched.
    if (contains_any(q, kCausalWords)) return Intent::Causal;
    if (contains_any(q, kFactWords)) return Intent::Fact;
    if (contains_any(q, kDirectoryWords)) return Intent::Directory;
    if (contains_any(q, kChainWords)) return Intent::Chain;
    if (contains_any(q, kTemporalWords)) return Intent::Fact;
    // Last resort for queries that look like a date. "2024-05 outage" has a digit and a dash and
    // becomes Fact; "v2 rollout" has a digit but no separator and stays Unmatched.
    const bool digit = q.find_first_of("0123456789") != std::string::npos;
    // The Chinese character takes several bytes in UTF-8, so it is searched as a whole string; in
    // the `find_first_of` set its single bytes would match parts of other characters.
    const bool sep = q.find_first_of("-/") != std::string::npos || q.find("年") != std::string::npos;
    return digit && sep ? Intent::Fact : Intent::Unmatched;
}

// Confidence as a whole percentage, half away from zero, saturating to u32.
uint32_t percent(double confidence) {
    const double v = std::round(confidence * 100.0);
    if (!(v > 0.0)) return 0;  // negative and NaN
    // Keeps the cast below within range, since converting a double too large for the type is
    // undefined behaviour.
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

// The number printed is the rank carried by the hit, not its position in the section, so dropping
// a layer does not renumber the other.
std::string fact_line(const RankedFact& h, DetailLevel d) {
    const auto& f = h.fact;
    if (d == DetailLevel::L0) return fmt::format(kFactL0, h.rank, f.scope, f.key, truncate_chars(f.value, 40));
    // The two fuller levels share a format and differ only in how much of the value is kept.
    const size_t cut = d == DetailLevel::L1 ? 40 : 60;
    return fmt::format(kFactL1L2, h.rank, f.scope, f.key, truncate_chars(f.value, cut), percent(f.confidence));
}

std::string causal_line(const RankedEdge& h, DetailLevel d) {
    const auto& e = h.edge;
    const std::string_view tag = e.task_tag ? std::string_view(*e.task_tag) : kUntagged;
    switch (d) {
        case DetailLevel::L0:
            return fmt::format(kCausalL0, h.rank, e.id, tag, truncate_chars(e.from_text, 40), e.relation,
                               truncate_chars(e.to_text, 40));
        case DetailLevel::L1:
            return fmt::format(kCausalL1, h.rank, e.id, tag, truncate_chars(e.from_text, 50), e.relation,
                               truncate_chars(e.to_text, 50));
        // Leaves the switch for the return below it, which also gives the function a result on
        // every path.
        case DetailLevel::L2: break;
    }
    return fmt::format(kCausalL2, h.rank, e.id, tag, truncate_chars(e.from_text, 50), e.relation,
                       truncate_chars(e.to_text, 50), percent(e.confidence));
}

}  // namespace

std::string search_memory(const MemoryPtr& m, const SearchMemoryParams& args) {
    const uint64_t lim = args.limit.value_or(kDefaultLimit);
    const std::string level_text = args.detail_level.value_or(std::string(kDefaultDetail));
    const uint64_t budget = args.max_tokens.value_or(0);
    const bool show_notes = args.explain.value_or(false);

    if (args.scope && !store::is_fact_scope(*args.scope)) return fmt::format(kMsgInvalidScope, *args.scope);
    // The level must parse here; an unknown one is reported to the caller and not replaced by a
    // default.
    const auto level = parse_detail_level(level_text);
    if (!level) return fmt::format(kMsgInvalidDetail, level_text);

    retrieval::PreparedQuery prepared(args.query);
    UnifiedRecall recall = unified_recall(*m, prepared, args.task_tag, args.scope, lim);
    // References into `recall`, so clearing a layer below removes it from the counts, the headers
    // and the output alike.
    auto& facts = recall.facts;
    auto& causal = recall.causal;
    if (facts.empty() && causal.empty()) return fmt::format(kMsgNoHits, recall.mode);

    switch (query_intent(prepared.lowered())) {
        case Intent::Causal:
        case Intent::Chain:
            // The guard keeps narrowing from emptying the answer. If a "why" query finds 3 facts
            // and no lessons, the facts are kept.
            if (!causal.empty()) facts.clear();
            break;
        case Intent::Fact:
            if (!facts.empty()) causal.clear();
            break;
        case Intent::Directory:
        case Intent::Unmatched: break;
    }

    const size_t layers = (facts.empty() ? 0 : 1) + (causal.empty() ? 0 : 1);
    std::string out = fmt::format(kMsgFound, recall.mode, facts.size() + causal.size(), layers);

    const uint64_t cost = detail_cost(*level);
    uint64_t remaining = budget;
    uint64_t skipped = 0;
    // Prints one hit if the budget allows. The line is passed as a callable so that a skipped hit
    // is never formatted, and the key finds the hit's note in the recall's explanations.
    auto render = [&](const std::string& key, auto&& line) {
        if (budget != 0) {
            // The cost is the same for every hit, so after the first skip all later ones are
            // skipped too, across both layers. With a budget of 130 and a cost of 60, 130 drops to
            // 70 and then 10, and the third hit is counted as skipped.
            if (remaining < cost) {
                ++skipped;
                return;
            }
            remaining -= cost;
        }
        out += line();
        if (show_notes) {
            // Not every hit needs an explanation; a missing key simply prints no note.
            if (auto it = recall.explanations.find(key); it != recall.explanations.end()) {
                out += fmt::format(kMsgExplain, it->second);
            }
        }
    };

    if (!facts.empty()) {
        out += fmt::format(kMsgFactsHeader, facts.size());
        for (const auto& h : facts) render(fact_key(h.fact.id), [&] { return fact_line(h, *level); });
        out += "\n";
    }
    if (!causal.empty()) {
        // Printed even when the facts have used up the budget, so the section can consist of its
        // header followed by the truncation line.
        out += fmt::format(kMsgCausalHeader, causal.size());
        for (const auto& h : causal) render(causal_key(h.edge.id), [&] { return causal_line(h, *level); });
    }
    if (skipped != 0) out += fmt::format(kMsgTruncated, skipped);
    return out;
}

}  // namespace qv::memory::ops

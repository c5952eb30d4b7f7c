// remember: conversation text turned into facts, lessons, preferences, events
// and causal edges by the memory extractor, or kept raw when no model is
// configured or the extraction fails, so the conversation is never lost.
#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "corelib/llm/extractor.h"
#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/store/decisions.h"
#include "corelib/store/facts.h"
#include "corelib/util/text.h"

namespace qv::memory::ops {
namespace {

constexpr std::string_view kNoMessages = "❌ No messages to remember. Paste conversation text.";
constexpr std::string_view kStoredRaw =
    "✅ Stored raw (no LLM for extraction). Set QUORVEL_LLM_API for auto-extraction.";
constexpr std::string_view kFailed = "❌ Failed: {}";
constexpr std::string_view kExtractionFailed = "❌ Extraction failed: {}";
constexpr std::string_view kStoredRawAfterFailure =
    "\n✅ Stored raw instead, so nothing is lost; remember it again later.";
constexpr std::string_view kRawAfterFailureFailed = "\n❌ Storing it raw failed too: {}";
constexpr std::string_view kNothingWorth = "ℹ️ Nothing worth remembering in this conversation.";
constexpr std::string_view kExtracted = "✅ Extracted {} memories: {} facts, {} causal edges, {} episodes\n{}";
constexpr std::string_view kItemLine = "  [{}] {}";

// The length of YYYY-MM-DD.
constexpr size_t kDateChars = 10;
constexpr size_t kRawChars = 500;
constexpr size_t kItemLineChars = 80;

constexpr std::string_view kTaskTag = "remember";
constexpr std::string_view kRawOutcome = "remember (no LLM available, stored raw)";
constexpr std::string_view kRawRelation = "caused";
// Lower than the 0.8 of an extracted fact, since raw text has not been sorted into memories.
constexpr double kRawConfidence = 0.3;
constexpr std::string_view kRawDiscoveredBy = "temporal";

constexpr std::string_view kFactScope = "user";
constexpr std::string_view kFactSource = "remember";
constexpr double kFactConfidence = 0.8;

constexpr std::string_view kEpisodeOutcome = "(observed)";
constexpr std::string_view kEpisodeRelation = "no_effect";
constexpr double kEpisodeConfidence = 0.3;
constexpr std::string_view kInferred = "llm_inferred";
constexpr std::string_view kDefaultRelation = "caused";

// Counts successful writes by the form they were stored in, which can differ from the kind the
// extractor gave.
struct Counts {
    size_t facts = 0;
    size_t causal = 0;
    size_t episodes = 0;
};

// One turn per non-blank line: "speaker: text" split at the first colon, a
// line without one spoken by "user".
std::vector<llm::ChatMessage> conversation_turns(std::string_view messages) {
    std::vector<llm::ChatMessage> turns;
    size_t pos = 0;
    while (pos < messages.size()) {
        size_t end = messages.find('\n', pos);
        if (end == std::string_view::npos) end = messages.size();
        const std::string_view line = messages.substr(pos, end - pos);
        // Steps past the newline. After a last line without one this lands beyond the end, which
        // stops the loop.
        pos = end + 1;
        if (text::trim(line).empty()) continue;
        // Only the first colon splits, so "assistant: time: 10:30" gives the speaker "assistant"
        // and the text "time: 10:30".
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            turns.push_back({"user", text::trim(line)});
        } else {
            turns.push_back({text::trim(line.substr(0, colon)), text::trim(line.substr(colon + 1))});
        }
    }
    return turns;
}

// Cuts YYYY-MM-DDThh:mm down to YYYY-MM-DD. A missing date or one under 10 characters gives an
// empty string; the characters themselves are not checked to form a date.
std::string session_date(const std::optional<std::string>& date) {
    if (!date || text::char_count(*date) < kDateChars) return {};
    return text::take_chars(*date, kDateChars);
}

// Writes one edge as its own store write, tagged "remember". The new edge's id is not passed on,
// only whether the write succeeded, so a caller storing several items may have some written and
// others not.
Status write_edge(memory::Memory& mem, std::string decision, std::string_view outcome, std::string_view relation,
                  double confidence, std::string_view discovered_by) {
    store::DecisionRecord rec;
    rec.decision = std::move(decision);
    rec.outcome = std::string(outcome);
    rec.relation = std::string(relation);
    rec.task_tag = std::string(kTaskTag);
    rec.confidence = confidence;
    rec.discovered_by = std::string(discovered_by);
    auto written = store::record_decision_now(mem.store(), std::move(rec), mem.graph_follower());
    if (!written.ok()) return written.error();
    return Status::Ok();
}

// Keeps the first 500 characters of the conversation as the decision of a low-confidence edge.
// Used both without a model and after a failed extraction; the fixed outcome text is the same in
// both cases.
Status store_raw(memory::Memory& mem, std::string_view messages) {
    return write_edge(mem, text::take_chars(messages, kRawChars), kRawOutcome, kRawRelation, kRawConfidence,
                      kRawDiscoveredBy);
}

// A flat item as a fact under its kind name; when that fails, as an episode
// of its own. Counted by what was actually written.
void store_flat(memory::Memory& mem, std::string_view key, const std::string& text, Counts& counts) {
    if (store::upsert_fact(mem.store(), key, text, kFactScope, kFactSource, kFactConfidence, mem.graph_follower())
            .ok()) {
        ++counts.facts;
    } else if (write_edge(mem, text, kEpisodeOutcome, kEpisodeRelation, kEpisodeConfidence, kInferred).ok()) {
        ++counts.episodes;
    }
}

void store_item(memory::Memory& mem, const llm::ExtractedMemory& item, Counts& counts) {
    // Only causal items can become edges with a cause; the other kinds have no decision to hang an
    // outcome on and are stored flat.
    if (item.kind != llm::MemoryKind::Causal) {
        store_flat(mem, llm::kind_name(item.kind), item.text, counts);
        return;
    }
    // Without a cause of its own the item would share one decision chunk with
    // every other such item, and a positive outcome would retire them all.
    if (!item.decision || text::trim(*item.decision).empty()) {
        // Stored as a lesson and counted as a fact, although the reply still lists the item under
        // the kind it was extracted with.
        store_flat(mem, llm::kind_name(llm::MemoryKind::Lesson), item.text, counts);
        return;
    }
    // The extractor may leave the relation out; "caused" then stands in, and the confidence is
    // derived from whichever relation was settled on.
    const std::string_view relation =
        item.causal_relation ? llm::relation_name(*item.causal_relation) : kDefaultRelation;
    if (write_edge(mem, *item.decision, item.text, relation, llm::causal_item_confidence(relation), kInferred).ok()) {
        ++counts.causal;
    }
}

// Chooses between three endings: a refusal when there are no turns, raw storage when there is no
// model or the extraction fails, and item by item storage otherwise. The turns are checked first,
// so blank input is never stored raw.
std::string remember_text(memory::Memory& mem, const std::string& messages, const std::optional<std::string>& date) {
    const std::string day = session_date(date);
    const auto turns = conversation_turns(messages);
    if (turns.empty()) return std::string(kNoMessages);

    const auto settings = llm::resolve_llm_settings();
    if (!settings) {
        auto raw = store_raw(mem, messages);
        return raw.ok() ? std::string(kStoredRaw) : fmt::format(kFailed, raw.error().message);
    }

    auto extracted = block_on([&] { return llm::extract_memories(*settings, day, turns); });
    if (!extracted.ok()) {
        // The reply carries the extraction error first and then whether the raw copy was stored,
        // so a double failure shows both messages.
        std::string text = fmt::format(kExtractionFailed, extracted.error().message);
        auto raw = store_raw(mem, messages);
        text +=
            raw.ok() ? std::string(kStoredRawAfterFailure) : fmt::format(kRawAfterFailureFailed, raw.error().message);
        return text;
    }
    const auto& items = *extracted;
    // An extraction that succeeds but finds nothing stores nothing, not even raw text.
    if (items.empty()) return std::string(kNothingWorth);

    Counts counts;
    std::string lines;
    for (const auto& item : items) {
        if (!lines.empty()) lines += '\n';
        // The listing is cut to 80 characters for each item; store_item below receives the whole
        // item.
        lines += fmt::format(kItemLine, llm::kind_name(item.kind), text::take_chars(item.text, kItemLineChars));
        store_item(mem, item, counts);
    }
    // Counted once for the whole conversation, however many items it gave.
    mem.add_pending_writes(1);
    // The first number is what was extracted and the other three are what was written, so they
    // need not add up: 5 items with 3 facts, 1 edge and 1 failed write show 5, 3, 1 and 0.
    return fmt::format(kExtracted, items.size(), counts.facts, counts.causal, counts.episodes, lines);
}

}  // namespace

std::string remember(const MemoryPtr& m, const RememberParams& args) {
    // Items stored before an exception stay stored, since each was its own write; the reply then
    // holds only the failure text.
    try {
        return remember_text(*m, args.messages, args.date);
    } catch (const std::exception& e) {
        return fmt::format(kFailed, e.what());
    }
}

}  // namespace qv::memory::ops

/*
 * Cuts a session's messages into fixed-size runs, asks the language model for memories in each run
 * and writes them to the store straight away. Each run goes through one request, then each item
 * through store_item, which picks a causal edge or a flat fact and raises the matching counter
 * only after the write succeeded. Nothing is rolled back: a failed request costs its own run and a
 * failed write its own item, and the loop carries on with the next.
 */
#include "corelib/extractors/chunk_session_text.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corelib/extractors/decision_writer.h"
#include "corelib/llm/extractor.h"
#include "corelib/store/facts.h"
#include "corelib/util/clock.h"
#include "corelib/util/text.h"

namespace qv::cli::commands::misc {

namespace {

constexpr std::string_view kZeroBatchSize = "chunk size must be non-zero\n";
constexpr std::string_view kBatchFailed = "  batch {} distill failed: {}\n";
constexpr std::string_view kBatchEmpty = "  batch {}: nothing worth remembering\n";
// Has no line feed, because the item labels are appended to the same line and the loop ends it.
constexpr std::string_view kBatchItems = "  batch {}: {} items:";
constexpr std::string_view kItemLabel = " [{}]";
constexpr std::string_view kWriteFailed = "  batch {}: {} write failed: {}\n";
constexpr std::string_view kCausalLabel = "causal({})";

constexpr std::string_view kFactScope = "user";
constexpr std::string_view kFactSource = "reasoning";
constexpr double kFactConfidence = 0.8;
constexpr std::string_view kTaskTag = "reasoning";
constexpr std::string_view kDefaultRelation = "caused";
constexpr std::string_view kDiscoveredBy = "llm_inferred";

// Shortens the name for display only; the store receives the full kind_name.
std::string_view label_of(llm::MemoryKind kind) {
    return kind == llm::MemoryKind::Preference ? "pref" : llm::kind_name(kind);
}

struct Written {
    std::string label;
    Status status;
};

Written store_flat(const store::CausalStore& store, llm::MemoryKind kind, const std::string& text,
                   ExtractCounts& counts) {
    auto written = store::upsert_fact(store, llm::kind_name(kind), text, kFactScope, kFactSource, kFactConfidence);
    if (!written.ok()) return {std::string(label_of(kind)), written.error()};
    // Events count as episodes and every other kind that comes here, lessons included, as a fact.
    ++(kind == llm::MemoryKind::Event ? counts.episodes : counts.facts);
    return {std::string(label_of(kind)), Status::Ok()};
}

Written store_item(const store::CausalStore& store, const llm::ExtractedMemory& item, ExtractCounts& counts) {
    if (item.kind != llm::MemoryKind::Causal) return store_flat(store, item.kind, item.text, counts);
    // Without a cause of its own the item would share one "decision" chunk
    // with every other such item, and a positive outcome would retire them all.
    if (!item.decision || text::trim(*item.decision).empty()) {
        // From here on the item is a lesson in every respect: its stored kind, its printed label
        // and its counter.
        return store_flat(store, llm::MemoryKind::Lesson, item.text, counts);
    }
    // A missing relation is treated as "caused" for the label, the stored edge and the confidence
    // alike.
    const std::string_view relation =
        item.causal_relation ? llm::relation_name(*item.causal_relation) : kDefaultRelation;
    std::string label = fmt::format(kCausalLabel, relation);
    auto written = extractors::write_extracted_pair(store, {.decision = *item.decision,
                                                            .outcome = item.text,
                                                            .relation = relation,
                                                            .task_tag = std::string(kTaskTag),
                                                            .confidence = llm::causal_item_confidence(relation),
                                                            .discovered_by = kDiscoveredBy,
                                                            .event_time = clock::now_secs()});
    if (!written.ok()) return {std::move(label), written.error()};
    ++counts.causal_edges;
    return {std::move(label), Status::Ok()};
}

}  // namespace

void chunk_session_text(std::span<const std::string_view> messages, size_t batch_size, const llm::LlmSettings& settings,
                        std::string_view session_date, const store::CausalStore& store, ExtractCounts& counts,
                        const ExtractStreams& io) {
    if (batch_size == 0) {
        io.err << kZeroBatchSize;
        return;
    }
    for (size_t start = 0; start < messages.size(); start += batch_size) {
        // The batch size is compared with what is left instead of being added to start, where a
        // huge value could wrap. With 35 messages and a size of 15 the runs are 0-14, 15-29 and
        // 30-34.
        const size_t end = start + std::min(batch_size, messages.size() - start);
        std::vector<llm::ChatMessage> turns;
        turns.reserve(end - start);
        for (size_t k = start; k < end; ++k) {
            // The role follows from the position in the run, not from who spoke, and starts over
            // with each run: message 15 of the example is again "assistant", although 15 is odd.
            turns.push_back({(k - start) % 2 == 0 ? "assistant" : "user", std::string(messages[k])});
        }
        // Counted before the request so that failed batches are included. The number printed is
        // this running count, so it continues across calls when the caller passes the same counts
        // again.
        const uint32_t batch = ++counts.batches;
        auto items = llm::extract_memories(settings, session_date, turns);
        if (!items.ok()) {
            io.err << fmt::format(kBatchFailed, batch, items.error().message);
            continue;
        }
        if (items->empty()) {
            io.out << fmt::format(kBatchEmpty, batch);
            continue;
        }
        io.out << fmt::format(kBatchItems, batch, items->size());
        std::string failures;
        for (const auto& item : *items) {
            auto [label, status] = store_item(store, item, counts);
            if (status.ok()) {
                io.out << fmt::format(kItemLabel, label);
            } else {
                // Held back until the batch line is complete, since labels of later items may
                // still be added to it.
                failures += fmt::format(kWriteFailed, batch, label, status.error().to_string());
            }
        }
        io.out << '\n';
        // After the batch line, so the two streams never interleave mid-line.
        if (!failures.empty()) {
            // Flushed first so that the batch line comes out before the failures that refer to it.
            io.out.flush();
            io.err << failures;
        }
    }
}

}  // namespace qv::cli::commands::misc

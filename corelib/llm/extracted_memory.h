// One memory item parsed from the memory extractor's reply, and its kinds.
//
// Lesson, event and causal items are stored as distilled items
// (store::record_distilled); fact and preference items go to the fact store.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qv::llm {

// What an item is, in this order.
enum class MemoryKind { Fact, Preference, Lesson, Event, Causal };

// Relation of a causal item, in this order.
enum class CausalRelation { Caused, Enabled, Prevented, CoOccurrence };

struct ExtractedMemory {
    MemoryKind kind = MemoryKind::Fact;
    std::string text;                               // trimmed, non-empty; the outcome of a causal item
    std::optional<std::string> date;                // "%Y-%m-%d" as written, trimmed
    std::optional<std::string> supersedes;          // keywords of an older memory this one replaces
    std::optional<std::string> decision;            // the cause of a causal item (kept for any kind)
    std::optional<CausalRelation> causal_relation;  // set exactly when the relation word made it causal
};

// "fact", "preference", "lesson", "event", "causal".
inline constexpr std::array<std::string_view, 5> kMemoryKindNames = {"fact", "preference", "lesson", "event", "causal"};
// "caused", "enabled", "prevented", "co_occurrence".
inline constexpr std::array<std::string_view, 4> kCausalRelationNames = {"caused", "enabled", "prevented",
                                                                         "co_occurrence"};

inline std::string_view kind_name(MemoryKind k) { return kMemoryKindNames[static_cast<size_t>(k)]; }
inline std::string_view relation_name(CausalRelation r) { return kCausalRelationNames[static_cast<size_t>(r)]; }

// Confidence of the edge a causal item becomes, by its relation word:
// prevented 0.8, caused 0.7, enabled 0.6, any other 0.5.
inline double causal_item_confidence(std::string_view relation) {
    if (relation == "prevented") return 0.8;
    if (relation == "caused") return 0.7;
    if (relation == "enabled") return 0.6;
    return 0.5;
}

// Exact (case-sensitive) name lookups; nothing for any other text.
inline std::optional<MemoryKind> kind_from_name(std::string_view s) {
    for (size_t i = 0; i < kMemoryKindNames.size(); ++i)
        if (kMemoryKindNames[i] == s) return static_cast<MemoryKind>(i);
    return std::nullopt;
}
inline std::optional<CausalRelation> relation_from_name(std::string_view s) {
    for (size_t i = 0; i < kCausalRelationNames.size(); ++i)
        if (kCausalRelationNames[i] == s) return static_cast<CausalRelation>(i);
    return std::nullopt;
}

}  // namespace qv::llm

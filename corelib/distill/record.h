// Storing what the memory extractor returned for a session, as the `distill`
// command does: facts and preferences as facts of the user (retiring older
// facts an item says it supersedes, and embedding the new ones), lessons,
// events and causal items as distilled items of the store.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "corelib/embed/embed.h"
#include "corelib/llm/extracted_memory.h"
#include "corelib/store/store.h"

// Namespace commands: the `distill` command's name for these, kept where
// every front end reaches them.
namespace qv::cli::commands {

// What one record_distilled call wrote.
struct DistillCounts {
    uint64_t facts = 0;     // facts and preferences written (a refreshed row counts again)
    uint64_t episodes = 0;  // lessons, events and causal items stored
    uint64_t retired = 0;   // older facts retired as superseded

    DistillCounts& operator+=(const DistillCounts& other);
};

// Stores `items` in order, one store call at a time (no transaction across
// items). A fact or preference is upserted under key "fact" / "preference",
// scope "user", source "distill", confidence 0.8; its `supersedes` text (two
// distinct tokens or more) retires the live user facts of the same key among
// the 10 best keyword matches that share at least two of its tokens and half
// of the smaller token set, unless their value reads as a cancellation; with
// an embedder, "{key} {text}" is embedded and stored for the fact. Other
// kinds go to store::record_distilled. An item that cannot be written gives
// one warning on `err` and is not counted; a failed supersession search,
// retirement or embedding is silent (a failed search or retirement counts no
// retired fact for that item). Error: kContentReplaced alone, when `store`
// is pinned (store/content_guard.h) and its content was replaced: the items
// from there on are not written.
Result<DistillCounts> record_distilled(const store::CausalStore& store, const std::vector<llm::ExtractedMemory>& items,
                                       const std::optional<embed::Embedder>& embedder, std::ostream& err);

}  // namespace qv::cli::commands

// Tolerant reading of the memory extractor's reply into ExtractedMemory items.
//
// The reply may be fenced, a bare array, an object wrapping the array under
// "items", "memories" or "memory", a single item object, or prose around
// (possibly cut-off) JSON; complete item objects are salvaged from the rest.
// Pure: nothing is logged and no input makes it fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corelib/llm/extracted_memory.h"

namespace qv::llm {

// The reply trimmed; when it starts with a "```" fence: that fence, a "json"
// tag right after it, the blanks that follow and a closing "```" removed,
// then trimmed again.
std::string strip_reply_fence(std::string_view reply);

// The items of `reply`, in reply order. Texts are trimmed and never empty;
// an item keeps its own valid "%Y-%m-%d" date, else takes the trimmed
// `session_date` when that is a valid date, else has none. A recognised
// causal_relation ("caused", "enabled", "prevented", or "associated",
// "correlated", "co_occurrence", "co-occurrence" for co_occurrence) makes the
// item causal; otherwise the kind word decides (unknown words: fact). Items
// whose lower-cased text was already seen are dropped. An empty list when
// nothing is readable.
std::vector<ExtractedMemory> parse_memories(std::string_view reply, std::string_view session_date);

}  // namespace qv::llm

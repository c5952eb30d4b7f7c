// One extracted cause and its outcome written as a causal edge: what the
// session extractors and the benchmarks' planted memories share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::extractors {

// A decision and its outcome as the extractors find them.
struct ExtractedPair {
    std::string_view decision;
    std::string_view outcome;
    std::string_view relation = "caused";
    std::optional<std::string> task_tag;
    double confidence = 0.5;
    std::string_view discovered_by = "llm_inferred";
    int64_t event_time = 0;  // Unix seconds; also created_at of new chunks
};

// Records `pair` with store::record_decision_full (one transaction).
// Error: the store's.
Status write_extracted_pair(const store::CausalStore& store, const ExtractedPair& pair);

}  // namespace qv::extractors

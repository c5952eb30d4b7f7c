/*
 * Runs a substring search for the entity and keeps only whether it found anything, dropping the
 * hits themselves.
 */
#include "corelib/bench/table_recall.h"

#include <optional>
#include <string>

#include "corelib/store/edge_search.h"

namespace qv::cli::bench {

bool table_recalls(const store::CausalStore& store, std::string_view entity) {
    auto hits = store::search_causal_like(store, std::nullopt, std::string(entity));
    return hits && !hits->empty();
}

}  // namespace qv::cli::bench

// The causal-table side of the compaction benchmark: whether a planted fact
// can still be found in the store by its entity.
#pragma once

#include <string_view>

#include "corelib/store/store.h"

// Namespace bench: the benchmark commands' name, kept where their
// measurements moved.
namespace qv::cli::bench {

// True when some live edge's decision or outcome text holds `entity`
// (store::search_causal_like, which queues the found edges' access marks);
// false on none or on a failed search.
bool table_recalls(const store::CausalStore& store, std::string_view entity);

}  // namespace qv::cli::bench

/*
 * Answers operator queries straight from the store, passing a failed read on as false or an error.
 */
#include "corelib/observability/probes.h"

#include <utility>

#include "corelib/store/audit.h"
#include "corelib/store/edges.h"

namespace qv::observability {

// Only the read's success counts, so a store with 0 chunks is ready.
bool store_ready(const store::CausalStore& store) { return store::count_chunks(store).ok(); }

Result<json::Json> recent_recalls_json(const store::CausalStore& store, int64_t limit) {
    QV_TRY(rows, store::recent_recalls(store, limit));
    json::Json recalls = json::Json::array();
    for (const auto& row : rows) recalls.push_back(row.to_json());
    return json::Json{{"recalls", std::move(recalls)}};
}

}  // namespace qv::observability

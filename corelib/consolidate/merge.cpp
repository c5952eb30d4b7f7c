#include "corelib/consolidate/merge.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "corelib/store/consolidation.h"
#include "corelib/store/edges.h"

namespace qv::consolidate::stages {

namespace {

// Survivor first: higher confidence (NaN last), newer event, higher id.
bool survives_before(const store::CausalEdge& a, const store::CausalEdge& b) {
    const bool na = std::isnan(a.confidence);
    const bool nb = std::isnan(b.confidence);
    if (na != nb) return nb;
    if (!na && a.confidence != b.confidence) return a.confidence > b.confidence;
    if (a.event_time != b.event_time) return a.event_time > b.event_time;
    return a.id > b.id;
}

}  // namespace

Result<uint64_t> merge_duplicates(const store::CausalStore& store, bool dry_run, int64_t now) {
    store::LiveEdgeSnapshot live(store);
    return merge_duplicates(live, dry_run, now);
}

Result<uint64_t> merge_duplicates(store::LiveEdgeSnapshot& live, bool dry_run, int64_t now) {
    const store::CausalStore& store = live.store();
    QV_TRY(held, live.edges());
    const std::vector<store::CausalEdge>& edges = *held;
    std::vector<const store::CausalEdge*> order;
    order.reserve(edges.size());
    for (const auto& e : edges) order.push_back(&e);
    // Sorting by key, survivor first, makes each group one run.
    std::sort(order.begin(), order.end(), [](const store::CausalEdge* a, const store::CausalEdge* b) {
        const auto ka = std::tie(a->from_id, a->to_id, a->relation);
        const auto kb = std::tie(b->from_id, b->to_id, b->relation);
        if (ka != kb) return ka < kb;
        return survives_before(*a, *b);
    });
    std::vector<int64_t> duplicates;
    for (size_t k = 1; k < order.size(); ++k) {
        const auto* prev = order[k - 1];
        const auto* cur = order[k];
        if (std::tie(prev->from_id, prev->to_id, prev->relation) == std::tie(cur->from_id, cur->to_id, cur->relation)) {
            duplicates.push_back(cur->id);
        }
    }
    // Nothing to retire writes nothing, and leaves the held rows to whoever
    // shares them (the decision tokens mining reuses).
    if (!dry_run && !duplicates.empty()) {
        held.reset();  // the copy is patched in place when no one else holds it
        QV_CHECK(live.keep_across(
            [&]() -> Status {
                QV_TRY(changed, store::retire_live_edges(store, duplicates, now));
                (void)changed;
                return Status::Ok();
            },
            [&](std::vector<store::CausalEdge>& rows) {
                store::drop_edge_rows(rows, duplicates);
                return true;
            }));
    }
    return static_cast<uint64_t>(duplicates.size());
}

}  // namespace qv::consolidate::stages

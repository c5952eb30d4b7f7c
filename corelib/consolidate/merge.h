// Stage 2a, merge of exact duplicates: live edges with the same decision,
// outcome and relation keep their strongest member.
#pragma once

#include <cstdint>

#include "corelib/store/live_edge_snapshot.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::consolidate::stages {

// Groups the live edges by (from_id, to_id, relation); in every group the
// edge of highest confidence (then newest event_time, then highest id)
// survives and the others are counted and, unless `dry_run`, retired
// (valid_to = `now`, only while still live). Returns the count. Error: the
// read or a write (retirements committed before it stay).
Result<uint64_t> merge_duplicates(const store::CausalStore& store, bool dry_run, int64_t now);
// The same over the live edges `live` holds, which then lose the retired.
Result<uint64_t> merge_duplicates(store::LiveEdgeSnapshot& live, bool dry_run, int64_t now);

}  // namespace qv::consolidate::stages

// What the operators' HTTP routes read from the store beside the metrics:
// the readiness check and the newest recall audit rows.
#pragma once

#include <cstdint>

#include "corelib/store/store.h"
#include "corelib/util/json.h"
#include "corelib/util/result.h"

namespace qv::observability {

// True when the store answers a read (its chunk count), false on any error.
bool store_ready(const store::CausalStore& store);

// {"recalls":[row objects, highest id first]} of at most `limit` rows of
// recall_audit. Error: the read's.
Result<json::Json> recent_recalls_json(const store::CausalStore& store, int64_t limit);

}  // namespace qv::observability

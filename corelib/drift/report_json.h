// The JSON form of a drift report.
#pragma once

#include "corelib/drift/report.h"
#include "corelib/util/json.h"

namespace qv::drift {

// The report's ten fields in order as keys; `bias` null when absent (else
// all three of its keys), followers as [id, decision, outcome], empty lists
// as []; a float that is not finite is written as null.
json::OJson report_json(const DriftReport& report);

}  // namespace qv::drift

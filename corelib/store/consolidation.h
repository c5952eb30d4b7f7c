// Reads of the offline consolidation cycle and of pattern mining that no
// other code needs.
#pragma once

#include <functional>

#include "corelib/sqlite/sqlite.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::store {

// Steps "SELECT id, key, value, scope FROM agent_facts WHERE valid_to IS
// NULL" on one pooled connection, handing each row to `visit` in database
// order. Error: the database's, or the first error `visit` returns (which
// ends the walk).
Status visit_live_fact_rows(const CausalStore& store, const std::function<Status(const sqlite::Statement&)>& visit);

}  // namespace qv::store

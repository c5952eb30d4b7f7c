// One fact as pattern mining (and the recording of a decision) reads it.
// Namespace qv::patterns, beside the mining that reads it.
#pragma once

#include <cstdint>
#include <string>

#include "corelib/sqlite/sqlite.h"
#include "corelib/util/result.h"

namespace qv::patterns {

struct FactRow {
    int64_t id = 0;
    std::string key;
    std::string value;
    std::string scope;
};

// Reads columns 0..3 of the current row as id, key, value and scope.
// Error: the first column whose type does not fit, as "Query failed: {}".
Result<FactRow> read_fact_row(const sqlite::Statement& row);

}  // namespace qv::patterns
